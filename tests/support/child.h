#ifndef VANDREL_TESTS_SUPPORT_CHILD_H
#define VANDREL_TESTS_SUPPORT_CHILD_H

// Programs that a test starts in the background and must stop itself: a
// bounded wait for their exit, a time limit on their whole life, and checks
// that they listen on loopback.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"
#include "support/run_program.h"

// Waits up to seconds for the child pid to end, then kills it (with group,
// its whole process group) and reaps it. Its exit status, or -1 when it had
// to be killed or did not exit normally; -1 at once for a pid that is not
// one (what is left of a child already reaped).
inline int
reap(pid_t pid, double seconds, bool group = false) {
  if (pid <= 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(group ? -pid : pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program started in the background under timeout(1), which ends it after
// seconds and passes the signals it gets on to the program once
// (--foreground: not to its process group as well). The two lead a process
// group of their own, which is killed whole when a wait runs out: killing
// timeout alone would leave the program running. Terminated when the test
// ends first.
class Child {
public:
  Child(std::vector<std::string> args, const std::string& err_path, int seconds = 30) {
    args.insert(args.begin(), {"timeout", "--foreground", std::to_string(seconds)});
    m_pid = spawn_program(args, "/dev/null", err_path, true);
  }
  ~Child() {
    if (m_pid > 0) {
      signal(SIGTERM);
      wait(10);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends the signal while it has not been waited for.
  void signal(int number) {
    if (m_pid > 0)
      ::kill(m_pid, number);
  }

  // Whether it has ended; it stays unreaped, for wait() to tell how.
  bool ended() const {
    siginfo_t info = {};
    return m_pid > 0 && ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid;
  }

  // Waits up to seconds for the exit; its status, or -1 when it had to be
  // killed, did not exit normally or was waited for already.
  int wait(double seconds) {
    const int status = reap(m_pid, seconds, true);
    m_pid = -1;
    return status;
  }

private:
  pid_t m_pid;
};

// True once a TCP connection to 127.0.0.1:port (or host:port) succeeds
// within seconds.
inline bool
accepts_connections(uint16_t port, double seconds = 10, uint32_t host = INADDR_LOOPBACK) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      ::close(loopback::connect_to(port, host));
      return true;
    } catch (const std::runtime_error&) {
      ::usleep(20000);
    }
  }
  return false;
}

// Whether something listens on 127.0.0.1:port (or host:port), from the
// kernel's table: unlike a connection, seen by no peer program.
inline bool
is_listening(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof(local), "%08X:%04X", htonl(host), port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  return false;
}

// The ports a vandrel command took, as its listening line says them.
struct ListeningPorts {
  uint16_t tcp = 0;  // 0 when it said none
  uint16_t udp = 0;  // its DHT's, 0 without one
};

// The ports of a vandrel command whose standard error goes to the file at
// path, from its line "listening on port N" or "listening on ADDRESS:N"
// (with ", DHT on UDP port M" when its DHT runs; the dht command's line is
// "DHT node on UDP port M"), waited for up to seconds: zeros when none
// comes. What a test reads of a command it ran with --port 0.
inline ListeningPorts
listening_ports(const std::string& path, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string dht = "DHT on UDP port ", node = "DHT node on UDP port ";
  for (;;) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      ListeningPorts ports;
      if (line.rfind(node, 0) == 0) {
        ports.udp = uint16_t(std::stoul(line.substr(node.size())));
        return ports;
      }
      if (line.rfind("listening on ", 0) != 0)
        continue;
      const size_t end = line.find(',');
      const std::string tcp = line.substr(0, end);
      ports.tcp = uint16_t(std::stoul(tcp.substr(tcp.find_last_of(" :") + 1)));
      const size_t udp = line.find(dht);
      if (udp != std::string::npos)
        ports.udp = uint16_t(std::stoul(line.substr(udp + dht.size())));
      return ports;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return ListeningPorts();
    ::usleep(20000);
  }
}

// The TCP port of listening_ports(), 0 when none was said within seconds.
inline uint16_t
listening_port(const std::string& path, double seconds = 10) {
  return listening_ports(path, seconds).tcp;
}

// Whether something listens on TCP port, on any address, where the command
// prefix runs its commands ("ip netns exec NAME": in that network
// namespace); on 127.0.0.1 here for an empty prefix.
inline bool
is_listening(uint16_t port, std::vector<std::string> prefix) {
  if (prefix.empty())
    return is_listening(port);
  prefix.insert(prefix.end(), {"sh", "-c", "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q ."});
  return run_program(prefix, "/dev/null", "/dev/null", 10).status == 0;
}

#endif
