#ifndef VANDREL_POLL_SELECT_H
#define VANDREL_POLL_SELECT_H

// A Poll around the client's own select() call. Each pass of the client's
// loop: clear three fd_sets, m = fdset(...), select(m + 1, ...) on them,
// perform(...) with the sets as select() left them, then vandrel::perform().

#include <cstdint>
#include <sys/select.h>

#include "vandrel/export.h"
#include "vandrel/poll.h"

namespace vandrel {

class SocketSet;

class VANDREL_EXPORT PollSelect : public Poll {
public:
  // A new poll for descriptors below max_open_sockets, owned by the caller.
  // Values above FD_SETSIZE are lowered to it, as select() cannot watch
  // higher descriptors. Throws internal_error when max_open_sockets < 1.
  static PollSelect* create(int max_open_sockets);

  // Throws internal_error when an event is still in a set; the poll is
  // released all the same.
  ~PollSelect() noexcept(false) override;

  // The descriptor limit given to create(), at most FD_SETSIZE.
  uint32_t open_max() const override;

  // Marks the descriptor of every event in the read, write and error set in
  // the matching fd_set; it only sets bits. Returns the highest descriptor
  // marked, or 0 when none. Throws internal_error when an event's descriptor
  // changed since its insert to one outside 0 to open_max() - 1.
  unsigned int fdset(fd_set* read_set, fd_set* write_set, fd_set* error_set);

  // Calls event_error(), then event_read(), then event_write() of the events
  // whose bits select() left set. Handlers may insert and remove events: an
  // event removed is not called again in this pass, one inserted waits for
  // the next. Throws internal_error as fdset() does for an event's changed
  // descriptor.
  void perform(fd_set* read_set, fd_set* write_set, fd_set* error_set);

  // Checks only: throws internal_error when the descriptor is not below
  // open_max() or the event is in a set.
  void open(Event* event) override;
  void close(Event* event) override;

  // Removes the event from all three sets. Throws internal_error when the
  // descriptor is not below open_max().
  void closed(Event* event) override;

  // False for a descriptor outside 0 to open_max() - 1.
  bool in_read(Event* event) override;
  bool in_write(Event* event) override;
  bool in_error(Event* event) override;

  // Throw internal_error when the descriptor is not below open_max().
  void insert_read(Event* event) override;
  void insert_write(Event* event) override;
  void insert_error(Event* event) override;

  // Throw internal_error when the descriptor is not below open_max().
  void remove_read(Event* event) override;
  void remove_write(Event* event) override;
  void remove_error(Event* event) override;

private:
  explicit PollSelect(uint32_t open_max);

  bool is_inserted(Event* event) const;

  SocketSet* m_readSet;
  SocketSet* m_writeSet;
  SocketSet* m_errorSet;
};

}  // namespace vandrel

#endif
