/*
 * Parses the options for the listening port, bind address, encryption and peer exchange, and
 * applies them to the library. The callbacks of add_network_options() check the values and fill a
 * NetworkOptions; apply_network_options() later passes them to the global connection manager and
 * opens the port. dht_port() reads the port opened there, so it has to come after. A port_first of
 * 0 means any free port throughout.
 */
#include "network_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command.h"
#include "vandrel/connection_manager.h"
#include "vandrel/library.h"

namespace vandrel_cli {
namespace {

// A decimal port of 1 to 65535, the whole text and nothing else.
bool
parse_port(const std::string& text, uint16_t* port) {
  // The length limit keeps strtoul() from overflowing, and the digit test refuses the signs and
  // blanks it would accept. *port is written only on success.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;

  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);

  if (value < 1 || value > 65535)
    return false;

  *port = static_cast<uint16_t>(value);
  return true;
}

bool
parse_address(const std::string& text, sockaddr_in* address) {
  *address = sockaddr_in();
  address->sin_family = AF_INET;

  // inet_pton() returns 1 for a full dotted quad only, so host names and short forms such as
  // "127.1" fail. The port stays 0 from the clearing above.
  return inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

// Whether address can be bound here: false (errno EADDRNOTAVAIL) for an
// address that is not one of this machine's.
bool
is_local_address(const sockaddr_in& address) {
  // Tries the address on a throwaway socket. Without a socket nothing can be told, so the address
  // passes and opening the listening port decides.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return true;
  // Port 0 lets the system pick a free one, so a busy port cannot spoil the test of the address.
  sockaddr_in any_port = address;
  any_port.sin_port = 0;
  // errno is read before close(), which could change it. Any bind error other than EADDRNOTAVAIL
  // still counts as local.
  const bool bound =
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(any_port)) == 0 || errno != EADDRNOTAVAIL;
  ::close(fd);
  return bound;
}

}  // namespace

std::pair<uint16_t, uint16_t>
parse_port_range(const std::string& text) {
  // Handled first because parse_port() refuses 0, which also rules out ranges such as "0-6999".
  if (text == "0")
    return {0, 0};
  // Without a dash substr() takes the whole text, so "6881" becomes (6881, 6881). "6881-" leaves
  // the last port empty and is refused.
  size_t dash = text.find('-');
  std::string first = text.substr(0, dash);
  std::string last = dash == std::string::npos ? first : text.substr(dash + 1);
  std::pair<uint16_t, uint16_t> range;

  if (!parse_port(first, &range.first) || !parse_port(last, &range.second) || range.first > range.second)
    throw_usage("invalid port range '" + text + "': expected FIRST-LAST with ports from 1 to 65535, or 0 for any");

  return range;
}

// These names must match the comparisons in encryption_mode_options(): a name added here alone
// would pass the option's check and then be refused when applied.
const char* const encryption_modes[4] = {"plaintext", "prefer", "require", "require-rc4"};

uint32_t
encryption_mode_options(const std::string& mode) {
  using CM = vandrel::ConnectionManager;
  if (mode == "plaintext")
    return CM::encryption_none;
  if (mode == "prefer")
    return CM::encryption_allow_incoming | CM::encryption_try_outgoing | CM::encryption_enable_retry;
  if (mode == "require")
    return CM::encryption_allow_incoming | CM::encryption_try_outgoing | CM::encryption_require;
  if (mode == "require-rc4")
    return CM::encryption_allow_incoming | CM::encryption_try_outgoing | CM::encryption_require |
           CM::encryption_require_RC4;
  throw_usage("unknown encryption mode '" + mode + "': expected plaintext, prefer, require or require-rc4");
}

void
add_network_options(CLI::App* command, NetworkOptions* options) {
  command
    ->add_option_function<std::string>(
      "--port",
      [options](const std::string& text) {
        try {
          // The pair is assigned after parse_port_range() has returned, so a refused text leaves
          // the earlier ports in place.
          std::tie(options->port_first, options->port_last) = parse_port_range(text);
        } catch (const command_error& e) {
          throw CLI::ValidationError("--port", e.what());
        }
      },
      "Ports to listen on, the first free one is taken (default 6881-6999); 0 for any free port")
    ->type_name("FIRST-LAST");

  command
    ->add_option_function<std::string>(
      "--bind",
      [options](const std::string& text) {
        sockaddr_in address;
        // Only the form is checked during parsing. The text is stored, and apply_network_options()
        // parses it again and tests whether this machine has the address.
        if (!parse_address(text, &address))
          throw CLI::ValidationError("--bind", "'" + text + "' is not an IPv4 address");
        options->bind = text;
      },
      "Local IPv4 address to listen on and connect from")
    ->type_name("ADDRESS");

  command
    ->add_option("--encryption", options->encryption,
                 "Peer connections: plaintext; prefer (default: try encrypted, fall back to plaintext, accept "
                 "both); require (encrypted handshakes only); require-rc4 (RC4 over the whole connection)")
    ->check(CLI::IsMember({encryption_modes[0], encryption_modes[1], encryption_modes[2], encryption_modes[3]}))
    ->type_name("MODE");

  command->add_flag_callback(
    "--no-pex", [options] { options->pex = false; },
    "Do not exchange peer addresses with peers (peer exchange is never used for private torrents)");
}

void
apply_download_network_options(const NetworkOptions& options, vandrel::Download download) {
  download.set_pex_enabled(options.pex);
}

std::string
apply_network_options(const NetworkOptions& options) {
  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  // Encryption and bind address are set before the port is opened, so that the listening socket is
  // bound to the chosen address and the policy stands before the first peer can connect.
  connections->set_encryption_options(encryption_mode_options(options.encryption));
  sockaddr_in address;

  if (!options.bind.empty()) {
    if (!parse_address(options.bind, &address))
      throw_usage("'" + options.bind + "' is not an IPv4 address");
    // Tested separately so that a foreign address is reported as a usage error and not as a lack
    // of free ports.
    if (!is_local_address(address))
      throw_usage("--bind " + options.bind + ": not an address of this machine");

    connections->set_bind_address(reinterpret_cast<const sockaddr*>(&address));
  }

  const bool any = options.port_first == 0;
  if (any && !connections->listen_open_any())
    throw command_error(exit_failure, "no free port to listen on");
  if (!any && !connections->listen_open(options.port_first, options.port_last))
    throw command_error(exit_failure, "no free port to listen on in " + std::to_string(options.port_first) + "-" +
                                        std::to_string(options.port_last));

  // Asked of the manager after opening, since with a range or with 0 the options do not tell which
  // port was taken.
  const std::string port = std::to_string(connections->listen_port());
  return "listening on " + (options.bind.empty() ? "port " + port : options.bind + ":" + port);
}

uint16_t
dht_port(const NetworkOptions& options) {
  // With a range this is the port actually opened: 6883, say, when 6881 and 6882 were busy.
  return options.port_first == 0 ? 0 : vandrel::connection_manager()->listen_port();
}

}  // namespace vandrel_cli
