/*
 * Checks port ranges and bind addresses in three stages: the range parser on its own, the same
 * syntax read by CLI11 into NetworkOptions, and those options applied to the connection manager,
 * which must then listen where they say.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "command.h"
#include "network_options.h"
#include "support/library.h"
#include "support/loopback.h"
#include "vandrel/connection_manager.h"

using namespace vandrel_cli;

TEST(NetworkOptions, PortRanges) {
  struct {
    const char* text;
    int first, last;  // 0 when refused
  } cases[] = {
    {"6881-6889", 6881, 6889},
    {"7000", 7000, 7000},
    {"1-65535", 1, 65535},
    {"0-10", 0, 0},
    {"10-9", 0, 0},
    {"1-65536", 0, 0},
    {"", 0, 0},
    {"-5", 0, 0},
    {"5-", 0, 0},
    {"a-b", 0, 0},
    {"+5", 0, 0},
    {"6881 - 6889", 0, 0},
    {"99999999999", 0, 0},
  };

  for (const auto& c : cases) {
    // Zero can mark a refusal because no accepted range starts there: "0-10" itself must throw.
    if (c.first == 0) {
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

  // CLI11 takes a vector of arguments last first, so this reads as --port 7000-7010 --bind
  // 127.0.0.1.
  app.parse(std::vector<std::string>{"127.0.0.1", "--bind", "7000-7010", "--port"});
  EXPECT_EQ(options.port_first, 7000);
  EXPECT_EQ(options.port_last, 7010);
  EXPECT_EQ(options.bind, "127.0.0.1");

  CLI::App bad;
  NetworkOptions unused;
  add_network_options(&bad, &unused);
  // On the command line a bad value must surface as CLI11's ValidationError, not as
  // parse_port_range's command_error.
  EXPECT_THROW(bad.parse(std::vector<std::string>{"::1", "--bind"}), CLI::ValidationError);
  EXPECT_THROW(bad.parse(std::vector<std::string>{"0-1", "--port"}), CLI::ValidationError);
}

typedef LibraryTest NetworkOptionsApplied;

TEST_F(NetworkOptionsApplied, ListensOnTheFirstFreePortOfTheBindAddress) {
  uint16_t port = loopback::free_ports(1);
  NetworkOptions options;
  // A range of one port makes the expected port exact.
  options.port_first = port;
  options.port_last = port;
  options.bind = "127.0.0.1";

  EXPECT_EQ(apply_network_options(options), "listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(vandrel::connection_manager()->listen_port(), port);

  const sockaddr_in* bound = reinterpret_cast<const sockaddr_in*>(vandrel::connection_manager()->bind_address());
  // INADDR_LOOPBACK is in host byte order, sin_addr in network order.
  EXPECT_EQ(ntohl(bound->sin_addr.s_addr), INADDR_LOOPBACK);
  vandrel::connection_manager()->listen_close();
}
