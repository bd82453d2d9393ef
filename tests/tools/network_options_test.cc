/*
 * Follows the network options from text to a listening socket: port ranges are parsed or refused,
 * the options are read through a CLI11 parser, and then they are applied to the library's
 * connection manager. The first two tests stop at the parsed values. The last two run on the
 * library fixture and open real sockets, so they apply the options before reading the port from
 * the connection manager, and close the listener at the end.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "command.h"
#include "network_options.h"
#include "support/child.h"
#include "support/library.h"
#include "support/loopback.h"
#include "vandrel/connection_manager.h"

using namespace vandrel_cli;

TEST(NetworkOptions, PortRanges) {
  struct {
    const char* text;
    int first, last;  // -1 when refused
  } cases[] = {
    {"6881-6889", 6881, 6889},
    {"7000", 7000, 7000},
    {"1-65535", 1, 65535},
    {"0", 0, 0},  // any free port
    {"00", -1, -1},
    {"0-0", -1, -1},
    {"0-10", -1, -1},
    {"10-9", -1, -1},
    {"1-65536", -1, -1},
    {"", -1, -1},
    {"-5", -1, -1},
    {"5-", -1, -1},
    {"a-b", -1, -1},
    {"+5", -1, -1},
    {"6881 - 6889", -1, -1},
    {"99999999999", -1, -1},
  };

  for (const auto& c : cases) {
    if (c.first == -1) {
      EXPECT_THROW(parse_port_range(c.text), command_error) << c.text;
      continue;
    }
    auto range = parse_port_range(c.text);
    EXPECT_EQ(range.first, c.first) << c.text;
    EXPECT_EQ(range.second, c.last) << c.text;
  }
}

TEST(NetworkOptions, ParsedFromTheCommandLine) {
  CLI::App app;
  NetworkOptions options;
  add_network_options(&app, &options);

  // CLI11 takes a vector's arguments from the back, so this reads as --port 7000-7010 --bind
  // 127.0.0.1.
  app.parse(std::vector<std::string>{"127.0.0.1", "--bind", "7000-7010", "--port"});
  EXPECT_EQ(options.port_first, 7000);
  EXPECT_EQ(options.port_last, 7010);
  EXPECT_EQ(options.bind, "127.0.0.1");

  CLI::App bad;
  NetworkOptions unused;
  add_network_options(&bad, &unused);
  // Reversed here too: an IPv6 bind address is refused, and so is a range starting at 0, both as
  // the parser's own error type rather than command_error.
  EXPECT_THROW(bad.parse(std::vector<std::string>{"::1", "--bind"}), CLI::ValidationError);
  EXPECT_THROW(bad.parse(std::vector<std::string>{"0-1", "--port"}), CLI::ValidationError);
}

typedef LibraryTest NetworkOptionsApplied;

TEST_F(NetworkOptionsApplied, ListensOnTheFirstFreePortOfTheBindAddress) {
  const loopback::OwnHost own;
  const uint16_t port = own.port(0);
  // Occupies the first port of the range, so that listening has to move on to the second.
  const loopback::Listener taken(port, own.host);
  NetworkOptions options;
  options.port_first = port;
  options.port_last = own.port(1);
  options.bind = own.address;

  EXPECT_EQ(apply_network_options(options), "listening on " + own.endpoint(1));
  EXPECT_EQ(vandrel::connection_manager()->listen_port(), own.port(1));
  // The DHT port follows the TCP port actually bound, not port_first.
  EXPECT_EQ(dht_port(options), own.port(1));

  const sockaddr_in* bound = reinterpret_cast<const sockaddr_in*>(vandrel::connection_manager()->bind_address());
  // sin_addr is in network byte order, own.host in host order.
  EXPECT_EQ(ntohl(bound->sin_addr.s_addr), own.host);
  vandrel::connection_manager()->listen_close();
}

// Port 0 listens where the system lets it and names the port; the DHT then
// takes any UDP port too, the TCP port's number being no more likely free.
TEST_F(NetworkOptionsApplied, PortZeroListensOnAPortTheSystemChooses) {
  NetworkOptions options;
  options.port_first = options.port_last = 0;
  options.bind = "127.0.0.1";

  const std::string line = apply_network_options(options);
  const uint16_t port = vandrel::connection_manager()->listen_port();
  EXPECT_NE(port, 0u);
  EXPECT_EQ(line, "listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(accepts_connections(port, 5));
  EXPECT_EQ(dht_port(options), 0u);
  vandrel::connection_manager()->listen_close();
}
