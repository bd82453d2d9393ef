#ifndef VANDREL_TESTS_SUPPORT_TRANSMISSION_H
#define VANDREL_TESTS_SUPPORT_TRANSMISSION_H

// Debian's transmission-daemon as a peer on 127.0.0.1 (or the address
// given, such as one of the test's own, loopback::OwnHost), driven with
// transmission-remote, for tests against a BitTorrent program that no one
// here wrote. It never connects out to a peer on 127.0.0.1, so it only
// exchanges data with peers that connect to it; and once a peer from
// 127.0.0.1 has finished with a torrent it seeds, it ignores that address:
// a test starts a daemon of its own. Given an address and a command prefix
// ("ip netns exec HOST") it runs there instead, its peers on that address
// and its RPC on the host's own 127.0.0.1.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/dht_node.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// The DHT of a daemon, off by default. On, it runs over UDP on the peer
// port and address and bootstraps from the nodes of dht.dat in its
// configuration directory and from the nodes given here (its
// dht.bootstrap); the one bootstrap node built into it is a host name,
// which no host of a test can resolve. It writes dht.dat on exit only when
// its DHT is well connected (it logs "Not saving nodes, DHT not ready"
// otherwise), which a DHT of a few dozen nodes never is.
struct TransmissionDht {
  bool enabled = false;
  std::vector<std::string> nodes;  // ADDRESS:PORT of its bootstrap nodes
};

class Transmission {
public:
  // A daemon with its own configuration directory, its peers on peer_port
  // and its RPC on rpc_port, ended after seconds. Throws
  // std::runtime_error when it does not listen on both within 10 seconds
  // (a daemon on taken ports keeps running without them).
  // encryption is its setting: 0 prefers plaintext, 1 prefers encryption,
  // 2 requires it. With pex, peer exchange (ut_pex) is on. With the DHT
  // on, its log shows its DHT's state (debug messages).
  Transmission(uint16_t peer_port, uint16_t rpc_port, int seconds, const std::string& address = "127.0.0.1",
               const std::vector<std::string>& prefix = {}, int encryption = 0, bool pex = false,
               const TransmissionDht& dht = TransmissionDht())
      : m_peerPort(peer_port),
        m_rpc(rpc_address(address, prefix) + ":" + std::to_string(rpc_port)),
        m_prefix(prefix),
        m_process(command_line(m_dir, peer_port, rpc_port, address, prefix, encryption, pex, dht), "/dev/null",
                  seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(listens(peer_port, address, prefix) && remote({"-l"}, 1).status == 0)) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("transmission-daemon (Debian's package of that name) did not start: " + log());
      ::usleep(100000);
    }
  }
  Transmission(const Transmission&) = delete;
  Transmission& operator=(const Transmission&) = delete;

  uint16_t peer_port() const { return m_peerPort; }

  // Adds the torrent file with its data in data_dir, which the daemon
  // checks and then seeds or fills. Throws std::runtime_error when refused.
  void add(const std::string& torrent, const std::string& data_dir) {
    const RunResult result = remote({"-a", torrent, "-w", data_dir});
    if (result.status != 0 || result.out.find("success") == std::string::npos)
      throw std::runtime_error("transmission-remote -a failed: " + result.out + result.err);
  }

  // transmission-remote's details of the torrent of the info hash (hex).
  std::string info(const std::string& hex_hash) const { return remote({"-t", hex_hash, "-i"}).out; }

  // Whether the torrent's data is checked and the torrent running: only
  // then does the daemon take connections for it.
  bool is_running(const std::string& hex_hash) const {
    const std::string details = info(hex_hash);
    for (const char* state : {"State: Idle", "State: Downloading", "State: Seeding", "State: Up & Down"})
      if (details.find(state) != std::string::npos)
        return true;
    return false;
  }

  bool is_complete(const std::string& hex_hash) const {
    return info(hex_hash).find("Percent Done: 100%") != std::string::npos;
  }

  // The share done of the torrent, 0 to 1, -1 when the details show none.
  double progress(const std::string& hex_hash) const {
    const std::string details = info(hex_hash);
    const size_t at = details.find("Percent Done: ");
    return at == std::string::npos ? -1 : std::atof(details.c_str() + at + 14) / 100;
  }

  // The torrent's piece data sent and received, in bytes, as precise as
  // the details show them: four digits in powers of 1000 ("268.6 MB"); 0
  // for "None", -1 when the field is missing.
  double uploaded(const std::string& hex_hash) const { return size_field(info(hex_hash), "Uploaded: "); }
  double downloaded(const std::string& hex_hash) const { return size_field(info(hex_hash), "Downloaded: "); }

  // The IPv4 addresses of the peers of the torrent that it is connected to
  // now, from transmission-remote's peer list.
  std::set<std::string> peers(const std::string& hex_hash) const {
    const std::string list = remote({"-t", hex_hash, "-ip"}).out;
    const std::regex address(R"((?:^|\n)(\d+\.\d+\.\d+\.\d+)\s)");
    std::set<std::string> found;
    for (std::sregex_iterator it(list.begin(), list.end(), address), end; it != end; ++it)
      found.insert((*it)[1]);
    return found;
  }

  // Ends the daemon, which writes out what it holds; its exit status, -1
  // when it had to be killed.
  int stop() {
    m_process.signal(SIGTERM);
    return m_process.wait(15);
  }

  std::string log() const { return m_dir.read("daemon.log"); }

  // The nodes (ADDRESS:PORT) of dht.dat in its configuration directory,
  // which it writes on exit (see TransmissionDht); empty when it wrote none.
  std::vector<std::string> dht_file_nodes() const {
    std::vector<std::string> nodes;
    const vandrel::Object state = decode_bencode(m_dir.read("dht.dat"));
    if (!state.is_map() || !state.has_key_string("nodes"))
      return nodes;
    const std::string& compact = state.get_key_string("nodes");
    for (size_t at = 0; at + 6 <= compact.size(); at += 6)
      nodes.push_back(compact_endpoint(compact.data() + at));
    return nodes;
  }

  // The nodes its DHT knew when its log last told ("IPv4 DHT not ready
  // (broken, 8 nodes)", "Starting IPv4 DHT announce (poor, 11 nodes)"),
  // -1 before it told.
  int dht_log_nodes() const {
    const std::string text = log();
    const std::regex count(R"(IPv4 DHT [^\n]*\(\w+, (\d+) nodes\))");
    int nodes = -1;
    for (std::sregex_iterator it(text.begin(), text.end(), count), end; it != end; ++it)
      nodes = std::stoi((*it)[1]);
    return nodes;
  }

private:
  // Its RPC is on the peers' address, or on the host's own 127.0.0.1 in a
  // host of its own.
  static std::string rpc_address(const std::string& address, const std::vector<std::string>& prefix) {
    return prefix.empty() ? address : "127.0.0.1";
  }

  static bool listens(uint16_t port, const std::string& address, const std::vector<std::string>& prefix) {
    if (!prefix.empty())
      return is_listening(port, prefix);
    in_addr host = {};
    ::inet_pton(AF_INET, address.c_str(), &host);
    return is_listening(port, ntohl(host.s_addr));
  }

  static double size_field(const std::string& details, const std::string& name) {
    const size_t at = details.find(name);
    if (at == std::string::npos)
      return -1;
    const char* text = details.c_str() + at + name.size();
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    if (end == text)
      return 0;
    while (*end == ' ')
      ++end;
    const std::string unit(end, std::strcspn(end, " \n"));
    const double scale = unit == "kB" ? 1e3 : unit == "MB" ? 1e6 : unit == "GB" ? 1e9 : unit == "TB" ? 1e12 : 1;
    return number * scale;
  }

  // Writes the settings into dir and returns the daemon's command line.
  static std::vector<std::string> command_line(const TempDir& dir, uint16_t peer_port, uint16_t rpc_port,
                                               const std::string& address, std::vector<std::string> prefix,
                                               int encryption, bool pex, const TransmissionDht& dht) {
    const std::string peer = std::to_string(peer_port), rpc = std::to_string(rpc_port);
    const std::string rpc_host = rpc_address(address, prefix);
    std::string bootstrap;
    for (const std::string& node : dht.nodes)
      bootstrap += node.substr(0, node.rfind(':')) + " " + node.substr(node.rfind(':') + 1) + "\n";
    if (dht.enabled)
      dir.write("dht.bootstrap", bootstrap);
    dir.write("settings.json",
              "{\"bind-address-ipv4\": \"" + address + "\", \"rpc-bind-address\": \"" + rpc_host +
                "\",\n"
                " \"rpc-whitelist\": \"127.*.*.*\", \"rpc-authentication-required\": false,\n"
                " \"dht-enabled\": " +
                std::string(dht.enabled ? "true" : "false") +
                ", \"lpd-enabled\": false, \"pex-enabled\": " + std::string(pex ? "true" : "false") +
                ", \"utp-enabled\": false,\n"
                " \"port-forwarding-enabled\": false, \"speed-limit-up-enabled\": false,\n"
                " \"speed-limit-down-enabled\": false, \"ratio-limit-enabled\": false, \"encryption\": " +
                std::to_string(encryption) + ",\n \"message-level\": " + (dht.enabled ? "3" : "2") +
                ", \"peer-port\": " + peer + ", \"rpc-port\": " + rpc + "}\n");
    prefix.insert(prefix.end(), {"transmission-daemon", "-f", "-g", dir.path(), "-e", dir / "daemon.log", "-x",
                                 dir / "daemon.pid", "-P", peer, "-p", rpc, "-i", address, "-r", rpc_host});
    return prefix;
  }

  // transmission-remote with args, for at most seconds.
  RunResult remote(std::vector<std::string> args, int seconds = 10) const {
    args.insert(args.begin(), {"transmission-remote", m_rpc});
    args.insert(args.begin(), m_prefix.begin(), m_prefix.end());
    return run_program(args, m_dir / "remote.out", m_dir / "remote.err", seconds);
  }

  TempDir m_dir;  // its configuration, log and the output of transmission-remote
  uint16_t m_peerPort;
  std::string m_rpc;                  // the RPC's address
  std::vector<std::string> m_prefix;  // what runs a command in the daemon's host
  Child m_process;
};

#endif
