// Drives the library's main loop with PollSelect and select() for a few
// seconds: the library's tick runs, and an event of our own (one end of a
// socket pair) is dispatched each time the other end writes to it.

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vandrel/vandrel.h>

namespace {

class PingReader : public vandrel::Event {
public:
  explicit PingReader(int fd) { m_fd = fd; }

  void event_read() override {
    char buffer[64];
    if (::read(m_fd, buffer, sizeof(buffer)) > 0)
      m_reads++;
  }
  void event_write() override {}
  void event_error() override {}

  int reads() const { return m_reads; }

private:
  int m_reads = 0;
};

int
descriptor_limit() {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// One pass of the loop: wait on the poll, dispatch, run due tasks.
void
run_once(vandrel::PollSelect* poll, int64_t max_wait) {
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);

  unsigned int highest = poll->fdset(&read_set, &write_set, &error_set);
  int64_t wait = std::min(vandrel::next_timeout(), max_wait);
  timeval timeout = {static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};

  if (select(highest + 1, &read_set, &write_set, &error_set, &timeout) >= 0)
    poll->perform(&read_set, &write_set, &error_set);

  vandrel::perform();
}

}  // namespace

int
main() {
  vandrel::PollSelect* poll = vandrel::PollSelect::create(descriptor_limit());
  vandrel::initialize(poll);
  std::printf("vandrel %s initialized: poll handles %u descriptors\n", vandrel::version(), poll->open_max());
  std::printf("before the first perform(): next task due in %lld us\n",
              static_cast<long long>(vandrel::next_timeout()));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    return 1;

  PingReader reader(pair[0]);
  poll->open(&reader);
  poll->insert_read(&reader);

  for (int second = 1; second <= 3; ++second) {
    // Nothing to read: select waits out its second.
    run_once(poll, 1000000);

    if (::write(pair[1], "ping", 4) != 4)
      return 1;

    run_once(poll, 1000000);
    std::printf("%d s: %d events dispatched, next tick in %.1f s\n", second, reader.reads(),
                vandrel::next_timeout() / 1e6);
  }

  bool tick_ran = vandrel::next_timeout() > 25000000;

  poll->remove_read(&reader);
  poll->close(&reader);
  ::close(pair[0]);
  ::close(pair[1]);

  vandrel::cleanup();
  delete poll;

  std::printf(tick_ran ? "the tick ran and rescheduled itself 30 s ahead\n" : "the tick did not run\n");
  return tick_ran && reader.reads() == 3 ? 0 : 1;
}
