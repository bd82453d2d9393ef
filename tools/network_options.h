#ifndef VANDREL_TOOLS_NETWORK_OPTIONS_H
#define VANDREL_TOOLS_NETWORK_OPTIONS_H

// The options of the commands that talk to peers: the range of ports to
// listen on, the local address to bind to, the encryption policy and
// whether peers are exchanged with peers.

#include <cstdint>
#include <string>
#include <utility>

#include "vandrel/download.h"

namespace CLI {
class App;
}

namespace vandrel_cli {

// The --encryption modes as the connection manager's encryption bits:
// plaintext only; prefer (try encrypted outgoing, with one plaintext retry,
// and accept both kinds incoming); require (encrypted handshakes only);
// require-rc4 (and RC4 over the whole stream).
uint32_t encryption_mode_options(const std::string& mode);
extern const char* const encryption_modes[4];

struct NetworkOptions {
  uint16_t port_first = 6881;  // both 0 for any free port (--port 0)
  uint16_t port_last = 6999;
  std::string bind;                   // dotted quad; empty for any address
  std::string encryption = "prefer";  // one of encryption_modes
  bool pex = true;                    // exchange peers with peers (ut_pex), off with --no-pex
};

// "FIRST-LAST" or a single "PORT", ports 1 to 65535 with FIRST <= LAST;
// or "0" alone, any free port, as (0, 0). Throws command_error
// (exit_usage) otherwise.
std::pair<uint16_t, uint16_t> parse_port_range(const std::string& text);

// Adds --port FIRST-LAST (or 0), --bind ADDRESS, --encryption MODE and --no-pex
// to the command; all are checked while the arguments are parsed.
void add_network_options(CLI::App* command, NetworkOptions* options);

// Sets the encryption policy, binds the library's sockets to the address,
// opens the listening port and
// returns "listening on ADDRESS:PORT" ("listening on port PORT" for any
// address) for the user, with the port the system chose for --port 0.
// Requires an initialized library. Throws command_error (exit_usage) when
// the address is not one of this machine's, and (exit_failure) when no
// port of the range is free.
std::string apply_network_options(const NetworkOptions& options);

// The UDP port for the DHT once listening: the listening port's number,
// or 0 (any) with --port 0, as the number the system chose for TCP is no
// more likely free for UDP than any other.
uint16_t dht_port(const NetworkOptions& options);

// Turns peer exchange off for the download with --no-pex (private torrents
// never have it).
void apply_download_network_options(const NetworkOptions& options, vandrel::Download download);

}  // namespace vandrel_cli

#endif
