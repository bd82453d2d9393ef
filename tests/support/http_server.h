#ifndef VANDREL_TESTS_SUPPORT_HTTP_SERVER_H
#define VANDREL_TESTS_SUPPORT_HTTP_SERVER_H

// A small HTTP server on loopback for tests of HTTP clients: the client's
// libcurl Http in-process, or a tracker that the client program announces
// to.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"

namespace http_server {

// An HTTP/1.1 answer that closes the connection; without a length the body
// ends where the connection does.
inline std::string
answer(const std::string& status, const std::string& body, bool with_length = true, const std::string& headers = "") {
  std::string text = "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers;
  if (with_length)
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// A loopback HTTP server on a thread of its own. Each request's target
// (path and query) goes to the responder; its answer is sent and the
// connection closed, while no answer leaves the connection open and silent
// until the server stops.
class TestServer {
public:
  typedef std::function<std::optional<std::string>(const std::string& target)> responder;

  explicit TestServer(responder respond) : m_respond(std::move(respond)), m_thread([this] { run(); }) {}
  ~TestServer() {
    m_stop = true;
    m_thread.join();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(m_listener.port()) + target;
  }
  int requests() const { return m_requests; }
  std::string last_target() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTarget;
  }

private:
  void run() {
    std::vector<int> silent;
    while (!m_stop) {
      if (!loopback::wait_for(m_listener.fd, POLLIN, 20))
        continue;
      const int fd = ::accept(m_listener.fd, nullptr, nullptr);
      if (fd >= 0 && !serve(fd))
        silent.push_back(fd);
    }
    for (int fd : silent)
      ::close(fd);
  }

  // False when the connection is to stay open and silent.
  bool serve(int fd) {
    const timeval limit = {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));

    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      head.append(buffer, n);
    }
    const size_t start = head.find(' ') + 1;
    const std::string target = head.substr(start, head.find(' ', start) - start);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lastTarget = target;
    }
    m_requests++;

    const std::optional<std::string> reply = m_respond(target);
    if (!reply)
      return false;
    for (size_t sent = 0; sent < reply->size();) {
      const ssize_t n = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += n;
    }
    ::close(fd);
    return true;
  }

  responder m_respond;
  loopback::Listener m_listener;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  mutable std::mutex m_mutex;
  std::string m_lastTarget;
  std::thread m_thread;  // last: it starts once the rest is built
};

}  // namespace http_server

#endif
