// What a hostile tracker says reaches the terminal of "vandrel get" escaped
// and cut short: an HTTP tracker whose failure reason is a megabyte of
// escape sequences (a window title set, a clear screen) and a UDP tracker
// whose error text is as long as a datagram, both on loopback threads of
// the test.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/child.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

// The sequences a terminal acts on, repeated to size bytes after a title
// set and a clear screen.
std::string
hostile_text(size_t size) {
  std::string text = "\x1b]0;owned\x07\x1b[2J\x1b[H";
  while (text.size() < size)
    text += "\x1b[31mred\x1b[0m\r\n\a\u009b2J";
  return text;
}

// A UDP tracker on 127.0.0.1 that answers every request with an error
// carrying text, from a thread of its own.
class ErrorUdpTracker {
public:
  explicit ErrorUdpTracker(std::string text)
      : m_text(std::move(text)),
        m_fd(loopback::bound_socket(SOCK_DGRAM, 0)),
        m_thread([this] { run(); }) {}
  ~ErrorUdpTracker() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }

  std::string url() const {
    return "udp://127.0.0.1:" + std::to_string(loopback::local_address(m_fd).port()) + "/announce";
  }

private:
  void run() {
    while (!m_stop) {
      if (!loopback::wait_for(m_fd, POLLIN, 20))
        continue;
      char request[256];
      sockaddr_in from;
      socklen_t length = sizeof(from);
      const ssize_t size = ::recvfrom(m_fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 16)
        continue;
      // The error action, the request's transaction id, the text.
      const uint32_t action = htonl(3);
      std::string reply(reinterpret_cast<const char*>(&action), 4);
      reply.append(request + 12, 4);
      reply += m_text;
      ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::string m_text;
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: it starts once the rest is built
};

class TrackerTextTest : public ::testing::Test {
protected:
  // A torrent of a small file announced to url.
  std::string make_torrent(const std::string& url) const {
    m_dir.write("data.bin", std::string(16384, 'x'));
    const std::string torrent = m_dir / "data.torrent";
    const RunResult made = run_program({VANDREL_CLI_PATH, "make", m_dir / "data.bin", "-o", torrent, "-t", url},
                                       m_dir / "make.txt", m_dir / "make.txt");
    if (made.status != 0)
      throw std::runtime_error("vandrel make failed: " + made.err);
    return torrent;
  }

  // What "vandrel get" printed once it noted the tracker's failure that
  // holds said, or after 30 s.
  std::string get_until_noted(const std::string& torrent, const std::string& said) const {
    Child get({VANDREL_CLI_PATH, "get", torrent, "-o", m_dir / "out", "--no-dht", "--bind", "127.0.0.1", "--port", "0"},
              m_dir / "get.txt", 60);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (m_dir.read("get.txt").find(said) == std::string::npos && Clock::now() < deadline)
      ::usleep(20000);
    get.signal(SIGTERM);
    get.wait(10);
    return m_dir.read("get.txt");
  }

  // A note that shows the text's start escaped, ends the text with how
  // much was cut, and holds no byte a terminal would act on.
  static void expect_escaped_and_cut(const std::string& output) {
    EXPECT_NE(output.find("\\e]0;owned\\a\\e[2J\\e[H\\e[31mred\\e[0m\\r\\n\\a\\u009b2J"), std::string::npos) << output;
    EXPECT_NE(output.find(" bytes cut)"), std::string::npos) << output;
    for (const char c : output) {
      const bool control = c != '\n' && ((c >= 0 && c < 0x20) || c == 0x7f);
      ASSERT_FALSE(control) << "control byte " << int(c) << " in " << output;
    }
    EXPECT_LT(output.size(), 4096u) << output;
  }

  TempDir m_dir;
};

TEST_F(TrackerTextTest, an_http_failure_reason_is_shown_escaped_and_cut) {
  const std::string reason = hostile_text(1 << 20);
  const std::string body = "d14:failure reason" + std::to_string(reason.size()) + ":" + reason + "e";
  http_server::TestServer tracker([&body](const std::string&) { return http_server::answer("200 OK", body); });

  const std::string output = get_until_noted(make_torrent(tracker.url("/announce")), "Failure reason");
  EXPECT_NE(output.find("data.bin: tracker " + tracker.url("/announce") + ": Failure reason \"\\e]0;owned"),
            std::string::npos)
    << output;
  expect_escaped_and_cut(output);
}

TEST_F(TrackerTextTest, a_udp_error_text_is_shown_escaped_and_cut) {
  const ErrorUdpTracker tracker(hostile_text(60000));

  const std::string output = get_until_noted(make_torrent(tracker.url()), "Received error message");
  EXPECT_NE(output.find("data.bin: tracker " + tracker.url() + ": Received error message: \\e]0;owned"),
            std::string::npos)
    << output;
  expect_escaped_and_cut(output);
}

}  // namespace
