/*
 * Checks how SocketStream turns the results of send and recv into counts or exceptions, and how
 * SocketBase treats urgent data, destruction and polling. Each case prepares a descriptor in one
 * state, such as empty, full, closed or reset, wraps it in a TestStream and compares one call's
 * outcome as text. The descriptors belong to the socket pairs, so a stream normally lets go of its
 * own before it is destroyed. The last test uses the library fixture because throttle activation
 * needs a poll object.
 */
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_stream.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/loopback.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// A stream socket over a descriptor the test owns; it forgets the
// descriptor before it is destroyed unless told to keep it.
class TestStream : public SocketStream {
public:
  explicit TestStream(int fd, bool forget = true) : m_forget(forget) { m_fd = fd; }
  // This body runs before the base destructor, which raises if m_fd is still valid. With forget
  // set to false that error is let through on purpose, hence noexcept(false).
  ~TestStream() noexcept(false) override {
    if (m_forget)
      m_fd = -1;
  }

  void event_read() override {}
  void event_write() override {}
  void event_error() override {}

private:
  bool m_forget;
};

// What one read_stream_throws or write_stream_throws call does: the count,
// or the exception with its error number.
std::string
outcome(const std::function<unsigned int()>& call) {
  // Turning the result into text lets one table column hold both counts and exceptions: "3" and
  // "close_connection" are compared alike.
  try {
    return std::to_string(call());
  } catch (const close_connection&) {
    return "close_connection";
  } catch (const blocked_connection&) {
    return "blocked_connection";
  } catch (const connection_error& e) {
    return "connection_error " + std::to_string(e.get_errno());
  }
}

// A connected non-blocking AF_UNIX pair.
struct UnixPair {
  // Both ends are non-blocking, so reading from an empty pair or writing to a full one returns at
  // once. If socketpair fails, the -1 defaults remain and the destructor closes nothing.
  UnixPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~UnixPair() {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  void close_far_end() {
    ::close(fd[1]);
    // Marks the end as closed so that the destructor does not close the same number again.
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

}  // namespace

TEST(SocketStream, ReadResultsBecomeCountsOrExceptions) {
  char buffer[16];

  UnixPair waiting;
  ASSERT_EQ(::send(waiting.fd[1], "abc", 3, 0), 3);

  UnixPair empty;

  UnixPair closed;
  closed.close_far_end();

  // A peer that closes with a zero linger time resets the connection.
  loopback::TcpPair reset;
  linger abort = {1, 0};
  ASSERT_EQ(::setsockopt(reset.remote, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  ::close(reset.remote);
  reset.remote = -1;
  // The reset has to arrive first; a read before that would find no data and count as 0.
  ASSERT_TRUE(loopback::wait_for(reset.local, POLLIN | POLLERR));

  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);

  // The two empty results must stay apart: no data yet is a count of 0, while the end of the
  // stream is an exception. A reset is treated like an orderly close, and other errors keep their
  // number.
  struct Case {
    const char* name;
    int fd;
    std::string expected;
  } cases[] = {
    {"data waiting", waiting.fd[0], "3"},
    {"nothing yet", empty.fd[0], "0"},
    {"peer closed", closed.fd[0], "close_connection"},
    {"peer reset", reset.local, "close_connection"},
    {"not connected", unconnected, "connection_error " + std::to_string(ENOTCONN)},
  };
  for (const Case& c : cases) {
    TestStream stream(c.fd);
    EXPECT_EQ(outcome([&] { return stream.read_stream_throws(buffer, sizeof(buffer)); }), c.expected) << c.name;
  }
  // The first case filled the buffer, and none of the later ones delivered data to overwrite it.
  EXPECT_EQ(std::string(buffer, 3), "abc");

  TestStream stream(empty.fd[0]);
  EXPECT_EQ(error_text<internal_error>([&] { stream.read_stream_throws(buffer, 0); }),
            "Tried to read to buffer length 0.");
  ::close(unconnected);
}

TEST(SocketStream, WriteResultsBecomeCountsOrExceptions) {
  UnixPair open;

  UnixPair full;
  char block[4096] = {};
  // Sends until the system takes no more, so the next write would block. The limit of 10000
  // blocks, about 40 MB, keeps the loop from running forever.
  for (int i = 0; i < 10000 && ::send(full.fd[0], block, sizeof(block), 0) > 0; ++i) {
  }

  // Writing to a peer that is gone fails with EPIPE, without a signal that
  // would end the process.
  UnixPair closed;
  closed.close_far_end();

  // A full buffer is a count of 0, so the caller can try again later. Unlike on the read side, a
  // vanished peer shows up as connection_error with EPIPE.
  struct Case {
    const char* name;
    int fd;
    std::string expected;
  } cases[] = {
    {"room", open.fd[0], "5"},
    {"buffer full", full.fd[0], "0"},
    {"peer closed", closed.fd[0], "connection_error " + std::to_string(EPIPE)},
  };
  for (const Case& c : cases) {
    TestStream stream(c.fd);
    EXPECT_EQ(outcome([&] { return stream.write_stream_throws("hello", 5); }), c.expected) << c.name;
  }

  char received[8];
  // Confirms that the count of 5 was real: all the bytes are at the other end.
  EXPECT_EQ(::recv(open.fd[1], received, sizeof(received), 0), 5);

  TestStream stream(open.fd[0]);
  EXPECT_EQ(error_text<internal_error>([&] { stream.write_stream_throws("x", 0); }),
            "Tried to write to buffer length 0.");
}

TEST(SocketBase, UrgentByteMovesAlone) {
  loopback::TcpPair tcp;
  TestStream sender(tcp.remote);
  TestStream receiver(tcp.local);

  char byte = 0;
  // With no urgent byte sent yet, the read reports false instead of waiting.
  EXPECT_FALSE(receiver.read_oob(&byte));

  ASSERT_TRUE(sender.write_oob("!"));
  // POLLPRI announces urgent data, so the read below cannot run before the byte has arrived.
  ASSERT_TRUE(loopback::wait_for(tcp.local, POLLPRI));
  EXPECT_TRUE(receiver.read_oob(&byte));
  EXPECT_EQ(byte, '!');
}

TEST(SocketBase, DestroyedWithAnOpenDescriptorRaises) {
  UnixPair pair;
  // Passing false keeps m_fd set, so the base destructor throws as the lambda's scope ends, inside
  // error_text.
  EXPECT_EQ(error_text<internal_error>([&] { TestStream stream(pair.fd[0], false); }),
            "SocketBase::~SocketBase() called but m_fd is still valid");
  // The descriptor is still the test's to close.
  EXPECT_EQ(::send(pair.fd[1], "x", 1, 0), 1);
  // Here too nothing is forgotten, but -1 already counts as no descriptor, so destruction passes
  // without an error.
  EXPECT_EQ(error_text<internal_error>([] { TestStream stream(-1, false); }), "(no error)");
}

// Gives the fixture a second name so that these tests form a suite of their own while using its
// m_poll.
typedef LibraryTest SocketBaseInPoll;

TEST_F(SocketBaseInPoll, ThrottleActivationWatchesTheSocketAgain) {
  UnixPair pair;
  TestStream stream(pair.fd[0]);

  // The two directions are independent: download activation watches for reading only, and upload
  // activation then adds writing.
  stream.receive_throttle_down_activate();
  EXPECT_TRUE(m_poll->in_read(&stream));
  EXPECT_FALSE(m_poll->in_write(&stream));

  stream.receive_throttle_up_activate();
  EXPECT_TRUE(m_poll->in_write(&stream));

  // Tells the poll that the stream is finished while the object still exists; it is destroyed at
  // the end of this test.
  m_poll->closed(&stream);
}
