#ifndef VANDREL_TESTS_SUPPORT_ARIA2_H
#define VANDREL_TESTS_SUPPORT_ARIA2_H

// Debian's aria2c as a peer on 127.0.0.1, for tests against a BitTorrent
// program that no one here wrote.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

// How long an aria2c of a test may run at most, in seconds.
constexpr int aria2_seconds = 30;

// Whether something listens on 127.0.0.1:port, from the kernel's table.
inline bool
is_listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  return false;
}

// aria2c on 127.0.0.1 for one torrent, stopped (and waited for) when it
// goes out of scope.
class Aria2 {
public:
  Aria2(const std::string& torrent, const std::string& data_dir, uint16_t port, bool seed, const TempDir& logs)
      : m_port(port) {
    std::vector<std::string> args{"aria2c", "-d", data_dir, torrent, "--check-integrity=true",
                                  "--bt-hash-check-seed=true", "--stop=" + std::to_string(aria2_seconds),
                                  "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                                  "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port),
                                  "--interface=127.0.0.1", "--disable-ipv6=true", "--file-allocation=none",
                                  "--summary-interval=0", "--console-log-level=warn", "--bt-require-crypto=false"};
    args.push_back(seed ? "--seed-ratio=0.0" : "--seed-time=0");
    // A group of its own under timeout(1), so that both are stopped together.
    args.insert(args.begin(), {"timeout", std::to_string(aria2_seconds)});
    m_pid = spawn_program(args, logs / "aria2c.log", logs / "aria2c.log", true);
  }

  // SIGTERM, then SIGKILL after 3 seconds, to the group of the two.
  ~Aria2() {
    ::kill(-m_pid, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
      ::usleep(10000);
    if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Aria2(const Aria2&) = delete;
  Aria2& operator=(const Aria2&) = delete;

  uint16_t port() const { return m_port; }

private:
  pid_t m_pid;
  uint16_t m_port;
};

#endif
