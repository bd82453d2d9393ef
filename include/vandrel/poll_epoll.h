#ifndef VANDREL_POLL_EPOLL_H
#define VANDREL_POLL_EPOLL_H

// An epoll Poll, built disabled: create() returns null, so a client trying
// it first falls back to PollSelect.

#include <cstdint>

#include "vandrel/export.h"
#include "vandrel/poll.h"

namespace vandrel {

class VANDREL_EXPORT PollEPoll : public Poll {
public:
  // Always null: this poll is disabled.
  static PollEPoll* create(int max_open_sockets);

  // Throws internal_error: this poll is disabled.
  PollEPoll(int fd, int max_events, int max_open_sockets);
  ~PollEPoll() noexcept(false) override = default;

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
