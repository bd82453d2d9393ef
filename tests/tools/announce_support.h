#ifndef VANDREL_TESTS_TOOLS_ANNOUNCE_SUPPORT_H
#define VANDREL_TESTS_TOOLS_ANNOUNCE_SUPPORT_H

// The announce driver (announce_driver.cc) as the peers of tracker tests,
// its output read line by line: what its download saw of each answer's
// peers, the tracker list's focus and next announce, the pool of addresses
// and the trackers' counts.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace announce_test {

using Clock = std::chrono::steady_clock;

// The announce URL of the tracker at endpoint (ADDRESS:PORT), "http" or
// "udp".
inline std::string
announce_url(const std::string& endpoint, const std::string& scheme = "http") {
  return scheme + "://" + endpoint + "/announce";
}

// A small torrent over random data in a directory of its own, announced to
// the tracker groups given.
struct Torrent {
  explicit Torrent(const std::vector<std::vector<std::string>>& groups) {
    TestTorrent files;
    files.name = "data.bin";
    files.single_size = 100000;
    vandrel::Object metainfo = files.create(dir);

    metainfo.insert_key("announce", groups.front().front());
    vandrel::Object list = vandrel::Object::create_list();
    for (const auto& group : groups) {
      vandrel::Object urls = vandrel::Object::create_list();
      for (const std::string& url : group)
        urls.as_list().push_back(vandrel::Object(url));
      list.as_list().push_back(urls);
    }
    metainfo.insert_key("announce-list", list);

    std::ostringstream bytes;
    bytes << metainfo;
    dir.write("t.torrent", bytes.str());
    info_hash = vandrel::hash_string_to_hex(
      vandrel::HashString::from_c_str(vandrel::object_sha1(&metainfo.get_key("info")).c_str()));
  }

  std::string path() const { return dir / "t.torrent"; }

  TempDir dir;
  std::string info_hash;  // hex
};

// The announce driver as a child process, its output read line by line,
// listening on a port of 127.0.0.1 that the system chooses. Throws
// std::runtime_error when it does not say which within 10 seconds.
class Driver {
public:
  Driver(const Torrent& torrent, std::vector<std::string> options = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> args{VANDREL_ANNOUNCE_DRIVER_PATH, torrent.path(), torrent.dir.path(), "0"};
    args.insert(args.end(), options.begin(), options.end());

    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      std::vector<char*> argv;
      for (std::string& arg : args)
        argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    m_fd = pipe_fds[0];
    // Its first line, before any announce is answered.
    const std::string ready = next("ready ");
    if (ready.empty())
      throw std::runtime_error("the announce driver did not start");
    m_port = uint16_t(std::stoul(ready.substr(6)));
  }
  ~Driver() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_fd);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The next line that starts with prefix, skipping the others; empty when
  // none comes within seconds.
  std::string next(const std::string& prefix, double seconds = 10) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (size_t end; (end = m_buffer.find('\n')) != std::string::npos;) {
        const std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (line.rfind(prefix, 0) == 0)
          return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      char data[4096];
      ssize_t n;
      if (left <= 0 || !loopback::wait_for(m_fd, POLLIN, static_cast<int>(left)) ||
          (n = ::read(m_fd, data, sizeof(data))) <= 0)
        return std::string();
      m_buffer.append(data, n);
    }
  }

  // The port it listens on.
  uint16_t port() const { return m_port; }

  void signal(int number) { ::kill(m_pid, number); }

  // Stops the download (with the stopped announce) and waits for the
  // program's exit status, -1 when it had to be killed.
  int stop() {
    ::kill(m_pid, SIGTERM);
    const int status = reap(m_pid, 10);
    m_pid = -1;
    return status;
  }

private:
  pid_t m_pid;
  int m_fd;
  uint16_t m_port = 0;
  std::string m_buffer;
};

// The value of "name=" in a driver line, up to the next blank; the rest of
// the line for the message, which comes last.
inline std::string
field(const std::string& line, const std::string& name) {
  const size_t start = line.find(" " + name + "=");
  if (start == std::string::npos)
    return "<none>";
  const size_t value = start + name.size() + 2;
  if (name == "message")
    return line.substr(value);
  return line.substr(value, line.find(' ', value) - value);
}

// The peers field the driver prints for these loopback ports.
inline std::string
peers(std::vector<uint16_t> ports) {
  std::vector<std::string> addresses;
  for (uint16_t port : ports)
    addresses.push_back("127.0.0.1:" + std::to_string(port));
  std::sort(addresses.begin(), addresses.end());
  std::string text;
  for (const std::string& address : addresses)
    text += (text.empty() ? "" : ",") + address;
  return text;
}

}  // namespace announce_test

#endif
