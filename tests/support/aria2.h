#ifndef VANDREL_TESTS_SUPPORT_ARIA2_H
#define VANDREL_TESTS_SUPPORT_ARIA2_H

// Debian's aria2c as a peer on 127.0.0.1, for tests against a BitTorrent
// program that no one here wrote.

#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/dht_node.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// How long an aria2c of a test may run at most, in seconds.
constexpr int aria2_seconds = 30;

// What an aria2c of a test does beyond the defaults.
struct Aria2Options {
  Aria2Options(int limit = aria2_seconds, bool announce_often = false) : seconds(limit), reannounce(announce_often) {}

  int seconds;                        // its time limit
  bool reannounce;                    // announce every second, to learn of peers that come later
  std::string address = "127.0.0.1";  // the address it listens on and connects from
  std::vector<std::string> prefix;    // what runs it in a host of its own ("ip netns exec HOST")
  std::string on_complete;            // a program it runs once every piece is verified
  bool dht = false;                   // its DHT on, which it needs to announce to "udp://" trackers
  std::string dht_entry_point;        // with the DHT, the node (HOST:PORT) it bootstraps from
  std::string dht_file;               // with the DHT, its routing table, read at start and written on exit
  bool require_rc4 = false;           // encrypted handshakes only, with RC4 over the whole stream
  bool pex = false;                   // peer exchange (ut_pex) on
  uint16_t rpc_port = 0;              // its JSON-RPC on this port of its host's 127.0.0.1, for progress() and peers()
  std::string log_level;              // with one ("info"), its log at that level, aria2c-LEVEL.log in logs
};

// aria2c on 127.0.0.1 (or the options' address) for one torrent (a torrent
// file, or a magnet link whose metadata it fetches first), stopped (and
// waited for) when it goes out of scope. A seed stays until stopped
// (one given a directory without the data downloads it first); a leech ends
// by itself once it has everything. Its output goes to aria2c.log in logs.
class Aria2 {
public:
  Aria2(const std::string& torrent, const std::string& data_dir, uint16_t port, bool seed, const TempDir& logs,
        Aria2Options options = Aria2Options())
      : m_port(port),
        m_rpcPort(options.rpc_port),
        m_prefix(options.prefix),
        m_logs(logs.path()) {
    const std::string seconds = std::to_string(options.seconds);
    std::vector<std::string> args{"aria2c",
                                  "-d",
                                  data_dir,
                                  torrent,
                                  "--check-integrity=true",
                                  "--bt-hash-check-seed=true",
                                  "--stop=" + seconds,
                                  options.dht ? "--enable-dht=true" : "--enable-dht=false",
                                  "--dht-listen-port=" + std::to_string(port),
                                  "--enable-dht6=false",
                                  "--bt-enable-lpd=false",
                                  options.pex ? "--enable-peer-exchange=true" : "--enable-peer-exchange=false",
                                  "--listen-port=" + std::to_string(port),
                                  "--interface=" + options.address,
                                  "--disable-ipv6=true",
                                  "--file-allocation=none",
                                  "--summary-interval=0",
                                  "--console-log-level=warn",
                                  options.require_rc4 ? "--bt-require-crypto=true" : "--bt-require-crypto=false"};
    if (options.require_rc4)
      args.push_back("--bt-min-crypto-level=arc4");
    args.push_back(seed ? "--seed-ratio=0.0" : "--seed-time=0");
    if (options.reannounce)
      args.push_back("--bt-tracker-interval=1");
    if (!options.dht_entry_point.empty())
      args.push_back("--dht-entry-point=" + options.dht_entry_point);
    if (!options.dht_file.empty())
      args.push_back("--dht-file-path=" + options.dht_file);
    if (!options.on_complete.empty())
      args.push_back("--on-bt-download-complete=" + options.on_complete);
    if (options.rpc_port != 0)
      args.insert(args.end(), {"--enable-rpc=true", "--rpc-listen-all=false",
                               "--rpc-listen-port=" + std::to_string(options.rpc_port)});
    if (!options.log_level.empty())
      args.insert(args.end(),
                  {"--log=" + logs / ("aria2c-" + options.log_level + ".log"), "--log-level=" + options.log_level});
    args.insert(args.begin(), options.prefix.begin(), options.prefix.end());
    // A group of its own under timeout(1), so that both are stopped together.
    args.insert(args.begin(), {"timeout", seconds});
    m_pid = spawn_program(args, logs / "aria2c.log", logs / "aria2c.log", true);
  }

  // SIGTERM, then SIGKILL after 3 seconds, to the group of the two.
  ~Aria2() {
    if (m_pid <= 0)
      return;
    ::kill(-m_pid, SIGTERM);
    reap(m_pid, 3, true);
  }
  Aria2(const Aria2&) = delete;
  Aria2& operator=(const Aria2&) = delete;

  uint16_t port() const { return m_port; }

  // Waits up to seconds for a leech to end by itself, which it does once
  // its files are written; its exit status, -1 when it had to be killed.
  int wait(double seconds) {
    const int status = reap(m_pid, seconds, true);
    m_pid = -1;
    return status;
  }

  // SIGINT, which timeout(1) passes on and which ends aria2c gracefully,
  // its files written out; then waits up to seconds. Its exit status, -1
  // when it had to be killed.
  int stop(double seconds = 15) {
    if (m_pid > 0)
      ::kill(m_pid, SIGINT);
    return wait(seconds);
  }

  // With the RPC on: the share done, -1 before it tells.
  double progress() const {
    const nlohmann::json active =
      call("aria2.tellActive", nlohmann::json::array({nlohmann::json::array({"completedLength", "totalLength"})}));
    if (!active.is_array() || active.empty())
      return -1;
    const double total = std::stod(active[0].value("totalLength", "0"));
    return total > 0 ? std::stod(active[0].value("completedLength", "0")) / total : -1;
  }

  // With the RPC on: the addresses of the peers it is connected to now.
  std::set<std::string> peers() const {
    std::set<std::string> found;
    const nlohmann::json active = call("aria2.tellActive", nlohmann::json::array({nlohmann::json::array({"gid"})}));
    if (!active.is_array() || active.empty())
      return found;
    const nlohmann::json list = call("aria2.getPeers", nlohmann::json::array({active[0].value("gid", "")}));
    if (list.is_array())
      for (const nlohmann::json& peer : list)
        found.insert(peer.value("ip", ""));
    return found;
  }

  // The nodes (ADDRESS:PORT) of an aria2c DHT file, the routing table that
  // its --dht-file-path names and that it writes on exit; empty when there
  // is none. The file: a 56-byte header with the node count (big-endian)
  // at byte 48, then 56 bytes a node: the length of its compact address at
  // byte 0, the compact address (IPv4 and port, network order) at byte 8,
  // the id at byte 32.
  static std::vector<std::string> dht_file_nodes(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::vector<std::string> nodes;
    if (bytes.size() < 56 || uint8_t(bytes[0]) != 0xa1 || uint8_t(bytes[1]) != 0xa2)
      return nodes;
    const uint32_t count = uint32_t(uint8_t(bytes[48])) << 24 | uint32_t(uint8_t(bytes[49])) << 16 |
                           uint32_t(uint8_t(bytes[50])) << 8 | uint8_t(bytes[51]);
    for (size_t at = 56; nodes.size() < count && at + 56 <= bytes.size(); at += 56)
      if (bytes[at] == 6)
        nodes.push_back(compact_endpoint(bytes.data() + at + 8));
    return nodes;
  }

private:
  // The result of the JSON-RPC method with params, from curl in its host;
  // null without one.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) const {
    if (m_rpcPort == 0)
      return nlohmann::json();
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", "t"}, {"method", method}, {"params", params}};
    std::vector<std::string> args = m_prefix;
    args.insert(args.end(), {"curl", "-s", "--max-time", "5", "-d", request.dump(),
                             "http://127.0.0.1:" + std::to_string(m_rpcPort) + "/jsonrpc"});
    const RunResult result = run_program(args, m_logs + "/aria2c-rpc.out", m_logs + "/aria2c-rpc.err", 10);
    const nlohmann::json answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() && answer.contains("result") ? answer["result"] : nlohmann::json();
  }

  pid_t m_pid;
  uint16_t m_port;
  uint16_t m_rpcPort;
  std::vector<std::string> m_prefix;  // what runs a command in its host
  std::string m_logs;                 // the directory of its logs
};

#endif
