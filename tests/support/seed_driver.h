#ifndef VANDREL_TESTS_SUPPORT_SEED_DRIVER_H
#define VANDREL_TESTS_SUPPORT_SEED_DRIVER_H

// The seed driver (tests/tools/seed_driver.cc), a second instance of the
// library in a child process that seeds a torrent on 127.0.0.1, for the
// peer-to-peer tests.

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_program.h"

// The seed driver on the torrent file with its data in dir, listening on
// port (0: one the system chooses), its output in the file out; it prints
// "ready PORT complete=N/M" once it seeds. It ends by itself after 30
// seconds, and is killed (and waited for) when it goes out of scope.
class SeedDriver {
public:
  SeedDriver(const std::string& torrent, const std::string& dir, const std::string& out, uint16_t port = 0) {
    m_pid = spawn_program({VANDREL_SEED_DRIVER_PATH, torrent, dir, std::to_string(port), "--seconds", "30"}, out, out);
  }
  ~SeedDriver() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  SeedDriver(const SeedDriver&) = delete;
  SeedDriver& operator=(const SeedDriver&) = delete;

  // The PORT of the driver's "ready PORT ..." line in its output, 0
  // before it.
  static uint16_t ready_port(const std::string& output) {
    const size_t at = output.rfind("ready ", 0) == 0 ? 0 : output.find("\nready ");
    return at == std::string::npos ? 0 : uint16_t(std::stoul(output.substr(output.find(' ', at) + 1)));
  }

private:
  pid_t m_pid;
};

#endif
