#ifndef VANDREL_TOOLS_POLL_EPOLL_H
#define VANDREL_TOOLS_POLL_EPOLL_H

// The client's Poll: Linux's epoll, level-triggered, for every descriptor
// the process may open, where select() stops at FD_SETSIZE.

#include <cstdint>
#include <sys/epoll.h>
#include <vector>

#include "vandrel/poll.h"

namespace vandrel_cli {

// Each pass of the client's loop: wait until descriptor() is readable (or
// a time-out), then perform(0). The read set is reported when the
// descriptor can be read, has hung up or has an error; the write set when
// it can be written, has hung up or has an error; the error set on urgent
// data, as select() reports them. An event with only error interest is
// called on a hang-up or an error too, so that the level-triggered report
// reaches a handler rather than waking every pass.
class EpollPoll : public vandrel::Poll {
public:
  // A poll for descriptors below open_max. Throws internal_error when
  // open_max < 1, and resource_error when epoll cannot be set up.
  explicit EpollPoll(uint32_t open_max);
  // Throws internal_error when an event still has an interest; the epoll
  // descriptor is closed all the same.
  ~EpollPoll() noexcept(false) override;

  // The epoll descriptor, readable while an event is ready.
  int descriptor() const { return m_fd; }

  uint32_t open_max() const override { return m_openMax; }

  // Waits at most timeout_ms milliseconds (0: not at all, -1: no limit)
  // for ready events, then calls event_error(), then event_read(), then
  // event_write() of each ready event with that interest. Handlers may
  // insert and remove events: an event removed is not called again in
  // this pass, an interest inserted waits for the next, even on a
  // descriptor that was ready. A signal ends the wait with nothing called.
  // Throws internal_error when epoll_wait() fails otherwise.
  void perform(int timeout_ms);

  // Check only: throw internal_error "EpollPoll::open(...) ..." or
  // "EpollPoll::close(...) ..." when the descriptor is not below
  // open_max() or the event still has an interest.
  void open(vandrel::Event* event) override;
  void close(vandrel::Event* event) override;
  // Forgets the event's interests without a system call: the descriptor is
  // gone, and epoll with it. Throws internal_error for a descriptor
  // outside 0 to open_max() - 1.
  void closed(vandrel::Event* event) override;

  // False for a descriptor outside 0 to open_max() - 1, or one that holds
  // another event's interests.
  bool in_read(vandrel::Event* event) override { return has(event, interest_read); }
  bool in_write(vandrel::Event* event) override { return has(event, interest_write); }
  bool in_error(vandrel::Event* event) override { return has(event, interest_error); }

  // Throw internal_error when the descriptor is not below open_max() or
  // holds another event's interests, and resource_error when epoll refuses
  // the descriptor (its watch limit).
  void insert_read(vandrel::Event* event) override { insert(event, interest_read); }
  void insert_write(vandrel::Event* event) override { insert(event, interest_write); }
  void insert_error(vandrel::Event* event) override { insert(event, interest_error); }

  // Throw internal_error when the descriptor is not below open_max().
  void remove_read(vandrel::Event* event) override { remove(event, interest_read); }
  void remove_write(vandrel::Event* event) override { remove(event, interest_write); }
  void remove_error(vandrel::Event* event) override { remove(event, interest_error); }

private:
  static constexpr uint32_t interest_read = 0x1;
  static constexpr uint32_t interest_write = 0x2;
  static constexpr uint32_t interest_error = 0x4;

  // What the poll holds for one descriptor.
  struct Entry {
    vandrel::Event* event = nullptr;  // meaningful while interest != 0
    uint32_t interest = 0;            // interest_* bits
    uint32_t fresh = 0;               // bits inserted during the current pass
  };

  // The descriptor's entry; throws internal_error with the text when it is
  // not below open_max().
  Entry& entry(vandrel::Event* event, const char* text);
  bool has(vandrel::Event* event, uint32_t bit) const;
  void insert(vandrel::Event* event, uint32_t bit);
  void remove(vandrel::Event* event, uint32_t bit);
  // Tells epoll the entry's interests, from those it had before.
  void update(int fd, const Entry& entry, uint32_t before);
  // Calls handler for each ready event that has the interest bit and one
  // of the flags.
  void dispatch(int ready, uint32_t bit, uint32_t flags, void (vandrel::Event::*handler)());

  int m_fd;
  uint32_t m_openMax;
  std::vector<Entry> m_entries;         // by descriptor, grown on demand
  std::vector<epoll_event> m_ready;     // what the last epoll_wait() returned
  std::vector<int> m_freshDescriptors;  // entries with fresh bits
  bool m_inPass = false;
};

}  // namespace vandrel_cli

#endif
