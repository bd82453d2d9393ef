#ifndef VANDREL_TESTS_SUPPORT_LISTENING_PORT_H
#define VANDREL_TESTS_SUPPORT_LISTENING_PORT_H

// The port a client started in the background took: it is given a range
// of ports, takes the first one free, and says which on the first line of
// its standard error, so that no test depends on one port staying free.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/loopback.h"

// "--port" ranges of 64 ports from a port free just now: one of them is
// still free when the client starts.
inline std::string
port_range() {
  const uint16_t first = loopback::free_ports(1);
  const uint16_t last = first > 65535 - 63 ? 65535 : uint16_t(first + 63);
  return std::to_string(first) + "-" + std::to_string(last);
}

// The N of the "listening on port N" line that begins the file at path,
// once it is there; 0 when it is not there within seconds.
inline uint16_t
listening_port(const std::string& path, double seconds = 10) {
  const std::string prefix = "listening on port ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    std::string line;
    if (std::getline(file, line) && !file.eof() && line.rfind(prefix, 0) == 0)
      return uint16_t(std::strtoul(line.c_str() + prefix.size(), nullptr, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

#endif
