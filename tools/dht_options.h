#ifndef VANDREL_TOOLS_DHT_OPTIONS_H
#define VANDREL_TOOLS_DHT_OPTIONS_H

// The DHT of the commands that talk to peers: on by default on the
// listening port, its nodes kept between runs in the state directory's
// DHT cache, bootstrapped from the nodes the cache, the torrents and
// --dht-node name.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace vandrel_cli {

class Console;

struct DhtOptions {
  bool enabled = true;                             // off with --no-dht
  std::vector<std::pair<std::string, int>> nodes;  // --dht-node HOST:PORT
  std::string state;                               // --state DIR; empty for the default
};

// "HOST:PORT" with a host name or IPv4 address of 1 to 253 bytes and a port
// of 1 to 65535. Throws command_error (exit_usage) otherwise.
std::pair<std::string, int> parse_dht_node(const std::string& text);

// Adds --dht-node HOST:PORT (repeatable), --state DIR and, when
// switchable, --no-dht.
void add_dht_options(CLI::App* command, DhtOptions* options, bool switchable = true);

// The library's DHT for the length of a command. The cache file is
// "dht.cache" in the state directory; one that cannot be read, trusted or
// loaded is noted and replaced at the end.
class DhtSession {
public:
  // Initializes the DHT from the cache in the state directory (prepared by
  // usable_state_directory(); empty for none, and then no cache is read or
  // saved) unless it is disabled. Requires an initialized library with its
  // bind address set, before any torrent is added (only then do public
  // torrents get the DHT as a tracker).
  DhtSession(const DhtOptions& options, const std::string& state, Console* console);
  // Stops the DHT and saves its cache, when close() did not, ignoring
  // errors: the command ends through one already.
  ~DhtSession();

  DhtSession(const DhtSession&) = delete;
  DhtSession& operator=(const DhtSession&) = delete;

  bool enabled() const { return m_enabled; }

  // Opens the DHT's UDP socket on port (dht_port() of the network
  // options for the commands that talk to peers; 0 for any) and queues the
  // bootstrap nodes. A port that cannot be bound is reported and the
  // command goes on without the DHT.
  void start(uint16_t port);
  // ", DHT on UDP port N" with the port bound while the DHT runs, for the
  // end of the listening line; empty without it.
  std::string port_note() const;
  // With --verbose, a line on the DHT's nodes when they changed, at most
  // every 30 s.
  void report(std::chrono::steady_clock::time_point now);

  // True once, when the DHT first knows a node: a torrent's first DHT
  // announce, made while it still knew none, has failed and waits for its
  // retry, which can come sooner now.
  bool take_ready();
  // Stops the DHT and writes its cache; a cache that cannot be written is
  // noted, as the command's work is done.
  void close();

private:
  Console* m_console;
  bool m_enabled;
  bool m_open = false;
  bool m_ready = false;
  std::vector<std::pair<std::string, int>> m_nodes;
  std::string m_path;  // of the cache file; empty without one
  std::string m_reported;
  std::chrono::steady_clock::time_point m_nextReport;
};

}  // namespace vandrel_cli

#endif
