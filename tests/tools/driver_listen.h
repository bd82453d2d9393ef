#ifndef VANDREL_TESTS_TOOLS_DRIVER_LISTEN_H
#define VANDREL_TESTS_TOOLS_DRIVER_LISTEN_H

// The listening socket of a test driver: on 127.0.0.1, at exactly port, or
// at one the system chooses for port 0.

#include <arpa/inet.h>
#include <cstdint>
#include <iostream>
#include <netinet/in.h>

#include "vandrel/connection_manager.h"
#include "vandrel/library.h"

// Binds the library's sockets to 127.0.0.1 and listens on port (0: any);
// false, after a line naming program on stderr, when the port is taken.
inline bool
listen_on_loopback(uint16_t port, const char* program) {
  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  sockaddr_in bind = {};
  bind.sin_family = AF_INET;
  bind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connections->set_bind_address(reinterpret_cast<const sockaddr*>(&bind));

  if (port == 0 ? connections->listen_open_any() : connections->listen_open(port, port))
    return true;

  std::cerr << program << ": port " << port << " is taken\n";
  return false;
}

#endif
