#ifndef VANDREL_POLL_KQUEUE_H
#define VANDREL_POLL_KQUEUE_H

// A kqueue Poll, built disabled: create() returns null, so a client trying
// it first falls back to PollSelect.

#include <cstdint>

#include "vandrel/export.h"
#include "vandrel/poll.h"

namespace vandrel {

class VANDREL_EXPORT PollKQueue : public Poll {
public:
  // Always null: this poll is disabled.
  static PollKQueue* create(int max_open_sockets);

  // Throws internal_error: this poll is disabled.
  PollKQueue(int fd, int max_events, int max_open_sockets);
  ~PollKQueue() noexcept(false) override = default;

  // Throw internal_error: this poll is disabled.
  int poll(int msec);
  void perform();
  uint32_t open_max() const override;
  bool in_read(Event* event) override;
  bool in_write(Event* event) override;
  bool in_error(Event* event) override;

  // Do nothing.
  void open(Event* event) override;
  void close(Event* event) override;
  void closed(Event* event) override;
  void insert_read(Event* event) override;
  void insert_write(Event* event) override;
  void insert_error(Event* event) override;
  void remove_read(Event* event) override;
  void remove_write(Event* event) override;
  void remove_error(Event* event) override;
};

}  // namespace vandrel

#endif
