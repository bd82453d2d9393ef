#ifndef VANDREL_EVENT_H
#define VANDREL_EVENT_H

#include "vandrel/export.h"

namespace vandrel {

// Something a Poll reports on: a descriptor and the three handlers the poll
// calls when the descriptor can be read, can be written or has an error.
// Subclasses own the descriptor and set m_fd when they open it.
class VANDREL_EXPORT Event {
public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Subclasses check in their destructors that the descriptor is closed and
  // throw internal_error otherwise.
  virtual ~Event() noexcept(false) {}

  // The descriptor; negative while closed.
  int get_file_desc() const { return m_fd; }

  virtual void event_read() = 0;
  virtual void event_write() = 0;
  virtual void event_error() = 0;

protected:
  int m_fd = -1;  // -1 while closed
};

}  // namespace vandrel

#endif
