#ifndef VANDREL_TESTS_SUPPORT_POLL_CASES_H
#define VANDREL_TESTS_SUPPORT_POLL_CASES_H

// The cases every Poll must pass, on real sockets: which handlers a pass
// calls, and what handlers that change the sets during a pass see. A test
// file instantiates them for its poll with a driver:
//
//   struct Driver {
//     static constexpr uint32_t open_max = ...;  // the poll's limit
//     vandrel::Poll* poll();                      // made by the constructor
//     void run_pass();                            // one pass, no waiting
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, PollCases, Driver);

#include <algorithm>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/error_text.h"
#include "vandrel/event.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"

namespace poll_cases {

typedef std::vector<std::string> Log;

// Records each handler call as "name.handler", drains what there is to read,
// then runs the test's action for that handler.
class TestEvent : public vandrel::Event {
public:
  TestEvent(std::string name, int fd, Log* log) : m_name(std::move(name)), m_log(log) { m_fd = fd; }

  void set_file_desc(int fd) { m_fd = fd; }

  void event_read() override {
    char buffer[256];
    while (::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
    handle("read", on_read);
  }
  void event_write() override { handle("write", on_write); }
  void event_error() override { handle("error", on_error); }

  std::function<void()> on_read, on_write, on_error;

private:
  void handle(const char* what, const std::function<void()>& action) {
    m_log->push_back(m_name + "." + what);
    if (action)
      action();
  }

  std::string m_name;
  Log* m_log;
};

// A connected AF_UNIX pair: first is watched, second is the far end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    close_far_end();
  }
  void send_to_first() { ASSERT_EQ(::send(fd[1], "x", 1, 0), 1); }
  void close_far_end() {
    if (fd[1] >= 0)
      ::close(fd[1]);
    fd[1] = -1;
  }

  int fd[2] = {-1, -1};
};

// A loopback TCP connection, for out-of-band data, which select() reports
// in the error set.
struct TcpPair {
  TcpPair() {
    sockaddr_in addr = {};
    socklen_t length = sizeof(addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    remote = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(remote, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    local = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(local, 0);
  }
  ~TcpPair() {
    ::close(local);
    ::close(remote);
    ::close(listener);
  }

  // Sends a data byte and an urgent one, and waits until the urgent one
  // has arrived.
  void send_urgent() {
    ASSERT_EQ(::send(remote, "d", 1, 0), 1);
    ASSERT_EQ(::send(remote, "!", 1, MSG_OOB), 1);
    fd_set error_set;
    FD_ZERO(&error_set);
    FD_SET(local, &error_set);
    timeval wait = {2, 0};
    ASSERT_EQ(::select(local + 1, nullptr, nullptr, &error_set, &wait), 1);
  }

  int listener = -1;
  int local = -1;
  int remote = -1;
};

}  // namespace poll_cases

template <typename Driver>
class PollCases : public ::testing::Test {
protected:
  // Whatever a failing test left inserted is dropped first, so that the
  // poll's destructor sees no event and none is freed while inserted.
  void TearDown() override {
    for (auto& event : m_events)
      if (event->get_file_desc() >= 0 && static_cast<uint32_t>(event->get_file_desc()) < poll()->open_max())
        poll()->closed(event.get());
    m_driver.reset();
  }

  vandrel::Poll* poll() { return m_driver->poll(); }
  void run_pass() { m_driver->run_pass(); }

  poll_cases::TestEvent* make_event(const std::string& name, int fd) {
    m_events.emplace_back(new poll_cases::TestEvent(name, fd, &m_log));
    return m_events.back().get();
  }

  // The log sorted, for the passes whose order between descriptors is the
  // poll's own.
  poll_cases::Log sorted_log() const {
    poll_cases::Log log = m_log;
    std::sort(log.begin(), log.end());
    return log;
  }

  poll_cases::Log m_log;
  std::deque<std::unique_ptr<poll_cases::TestEvent>> m_events;
  std::unique_ptr<Driver> m_driver{new Driver};  // released in TearDown(), before the events
};

TYPED_TEST_SUITE_P(PollCases);

TYPED_TEST_P(PollCases, InsertTwiceKeepsOneEntryAndClosedDropsAll) {
  poll_cases::SocketPair pair;
  poll_cases::TestEvent* event = this->make_event("a", pair.fd[0]);
  vandrel::Poll* poll = this->poll();

  poll->open(event);
  poll->remove_read(event);
  EXPECT_FALSE(poll->in_read(event));

  poll->insert_read(event);
  poll->insert_read(event);
  poll->remove_read(event);
  EXPECT_FALSE(poll->in_read(event));

  poll->insert_read(event);
  poll->insert_write(event);
  poll->insert_error(event);
  EXPECT_TRUE(poll->in_read(event) && poll->in_write(event) && poll->in_error(event));
  poll->closed(event);
  EXPECT_FALSE(poll->in_read(event) || poll->in_write(event) || poll->in_error(event));
  poll->close(event);

  pair.send_to_first();
  this->run_pass();
  EXPECT_TRUE(this->m_log.empty());
}

TYPED_TEST_P(PollCases, DescriptorsOutsideTheLimitRaise) {
  poll_cases::TestEvent* closed_event = this->make_event("closed", -1);
  poll_cases::TestEvent* high = this->make_event("high", int(TypeParam::open_max));
  vandrel::Poll* poll = this->poll();

  for (poll_cases::TestEvent* outside : {closed_event, high}) {
    const std::function<void()> calls[] = {
      [&] { poll->open(outside); },         [&] { poll->close(outside); },        [&] { poll->insert_read(outside); },
      [&] { poll->insert_error(outside); }, [&] { poll->remove_write(outside); }, [&] { poll->closed(outside); },
    };
    for (const auto& call : calls)
      EXPECT_NE(error_text<vandrel::internal_error>(call), "(no error)");
    EXPECT_FALSE(poll->in_read(outside) || poll->in_write(outside) || poll->in_error(outside));
  }
}

TYPED_TEST_P(PollCases, DispatchesErrorThenReadThenWrite) {
  poll_cases::TcpPair tcp;
  poll_cases::SocketPair idle;
  poll_cases::TestEvent* urgent = this->make_event("urgent", tcp.local);
  poll_cases::TestEvent* quiet = this->make_event("quiet", idle.fd[0]);

  for (poll_cases::TestEvent* event : {urgent, quiet}) {
    this->poll()->open(event);
    this->poll()->insert_read(event);
    this->poll()->insert_write(event);
    this->poll()->insert_error(event);
  }
  tcp.send_urgent();

  this->run_pass();
  ASSERT_EQ(this->m_log.size(), 4u) << ::testing::PrintToString(this->m_log);
  EXPECT_EQ(poll_cases::Log(this->m_log.begin(), this->m_log.begin() + 2),
            (poll_cases::Log{"urgent.error", "urgent.read"}));
  EXPECT_EQ(this->sorted_log(), (poll_cases::Log{"quiet.write", "urgent.error", "urgent.read", "urgent.write"}));
}

TYPED_TEST_P(PollCases, ReadyEventsOnlyAndNoneRemoved) {
  poll_cases::SocketPair pairs[3];
  poll_cases::TestEvent* a = this->make_event("a", pairs[0].fd[0]);
  poll_cases::TestEvent* b = this->make_event("b", pairs[1].fd[0]);
  poll_cases::TestEvent* c = this->make_event("c", pairs[2].fd[0]);

  for (poll_cases::TestEvent* event : {a, b, c})
    this->poll()->insert_read(event);
  pairs[0].send_to_first();
  pairs[2].send_to_first();

  this->run_pass();
  EXPECT_EQ(this->sorted_log(), (poll_cases::Log{"a.read", "c.read"}));

  this->m_log.clear();
  this->poll()->remove_read(a);
  for (poll_cases::SocketPair& pair : pairs)
    pair.send_to_first();
  this->run_pass();
  EXPECT_EQ(this->sorted_log(), (poll_cases::Log{"b.read", "c.read"}));

  // Nothing readable: nothing dispatched.
  this->m_log.clear();
  this->run_pass();
  EXPECT_TRUE(this->m_log.empty());
}

// A far end that closed makes the socket readable, as select() says: the
// reader finds the end of the stream.
TYPED_TEST_P(PollCases, HangUpIsReadable) {
  poll_cases::SocketPair pair;
  poll_cases::TestEvent* event = this->make_event("a", pair.fd[0]);
  this->poll()->insert_read(event);
  this->poll()->insert_error(event);

  pair.close_far_end();
  this->run_pass();
  EXPECT_EQ(this->m_log, (poll_cases::Log{"a.read"}));
}

TYPED_TEST_P(PollCases, HandlersChangingTheSetsDuringAPass) {
  poll_cases::SocketPair pairs[2];
  poll_cases::TestEvent* a = this->make_event("a", pairs[0].fd[0]);
  poll_cases::TestEvent* b = this->make_event("b", pairs[1].fd[0]);
  // Each takes over the descriptor of a or b, as a socket opened after
  // theirs was closed would, so it is ready already in the pass that
  // inserts it.
  poll_cases::TestEvent* late_a = this->make_event("late", pairs[0].fd[0]);
  poll_cases::TestEvent* late_b = this->make_event("late", pairs[1].fd[0]);
  vandrel::Poll* poll = this->poll();

  // Whichever of a and b is called first leaves the poll inside its own
  // event_read, takes the other's read interest with it and puts a late
  // event on the other's descriptor, which is still to come in this pass.
  const auto leave = [&](poll_cases::TestEvent* late) {
    poll->remove_read(a);
    poll->remove_write(a);
    poll->remove_read(b);
    poll->insert_read(late);
  };
  a->on_read = [&] { leave(late_b); };
  b->on_read = [&] { leave(late_a); };
  poll->insert_read(a);
  poll->insert_write(a);
  poll->insert_read(b);
  for (poll_cases::SocketPair& pair : pairs)
    pair.send_to_first();

  this->run_pass();
  ASSERT_EQ(this->m_log.size(), 1u) << ::testing::PrintToString(this->m_log);
  EXPECT_TRUE(this->m_log[0] == "a.read" || this->m_log[0] == "b.read") << this->m_log[0];

  this->m_log.clear();
  this->run_pass();
  EXPECT_EQ(this->m_log, (poll_cases::Log{"late.read"}));
  for (poll_cases::TestEvent* late : {late_a, late_b})
    poll->remove_read(late);
}

REGISTER_TYPED_TEST_SUITE_P(PollCases, InsertTwiceKeepsOneEntryAndClosedDropsAll, DescriptorsOutsideTheLimitRaise,
                            DispatchesErrorThenReadThenWrite, ReadyEventsOnlyAndNoneRemoved, HangUpIsReadable,
                            HandlersChangingTheSetsDuringAPass);

#endif
