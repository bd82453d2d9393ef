// The client's epoll poll: the cases every poll passes, and what select()
// cannot do, descriptors above FD_SETSIZE and a descriptor to wait on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "poll_epoll.h"
#include "support/error_text.h"
#include "support/poll_cases.h"
#include "vandrel/exceptions.h"

using vandrel_cli::EpollPoll;

namespace {

struct EpollDriver {
  static constexpr uint32_t open_max = 65536;

  EpollDriver() : m_poll(open_max) {}
  vandrel::Poll* poll() { return &m_poll; }
  void run_pass() { m_poll.perform(0); }

  EpollPoll m_poll;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Epoll, PollCases, EpollDriver);

// A descriptor far above FD_SETSIZE is watched like any other, and the
// poll's own descriptor tells a waiting loop that an event is ready.
TEST(EpollPollTest, HighDescriptorsAndTheWaitDescriptor) {
  rlimit limit = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4 * FD_SETSIZE)
    GTEST_SKIP() << "the descriptor limit is " << limit.rlim_cur;

  poll_cases::SocketPair pair;
  const int high = ::fcntl(pair.fd[0], F_DUPFD_CLOEXEC, 3 * FD_SETSIZE);
  ASSERT_GE(high, 3 * FD_SETSIZE);

  poll_cases::Log log;
  poll_cases::TestEvent event("high", high, &log);
  EpollPoll poll(static_cast<uint32_t>(limit.rlim_cur));
  poll.open(&event);
  poll.insert_read(&event);

  pollfd wait = {poll.descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 0), 0);
  pair.send_to_first();
  EXPECT_EQ(::poll(&wait, 1, 5000), 1);

  poll.perform(0);
  EXPECT_EQ(log, poll_cases::Log{"high.read"});

  poll.remove_read(&event);
  poll.close(&event);
  ::close(high);
}

TEST(EpollPollTest, DestroyRaisesWhileAnEventIsInserted) {
  poll_cases::SocketPair pair;
  poll_cases::Log log;
  poll_cases::TestEvent event("a", pair.fd[0], &log);

  auto* poll = new EpollPoll(1024);
  poll->insert_error(&event);
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { delete poll; }),
            "EpollPoll::~EpollPoll() called but an event is still inserted");

  poll = new EpollPoll(1024);
  poll->insert_read(&event);
  poll->remove_read(&event);
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { delete poll; }), "(no error)");
  EXPECT_EQ(error_text<vandrel::internal_error>([] { EpollPoll poll(0); }),
            "EpollPoll::EpollPoll(...) received an invalid descriptor limit");
}
