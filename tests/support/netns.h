#ifndef VANDREL_TESTS_SUPPORT_NETNS_H
#define VANDREL_TESTS_SUPPORT_NETNS_H

// Hosts of their own for tests against other BitTorrent programs: network
// namespaces joined by a bridge in a hub namespace, with addresses that
// exist only inside them (10.77.K.N/24, no default route), so that nothing
// a test sends leaves the machine and no program sees another's loopback.
// A host may instead be joined through a user-space link with a delay:
// Debian's vde2, a vde_switch in the host with a tap as its eth0, one in the
// hub with a tap on the bridge, and wirefilter between the two.
//
// Names carry the test process's pid, so that tests running side by side
// never meet; namespaces left by a test process that died are removed by
// the next Netns. Everything is removed by the destructor: the processes
// still running in the namespaces, the vde2 programs, the namespaces and
// with them their links and the bridge.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// One host: its namespace and its address on the bridge's network.
struct NetnsHost {
  std::string name;     // the namespace
  std::string address;  // 10.77.K.N

  // The prefix that runs a command inside the host.
  std::vector<std::string> exec() const { return {"ip", "netns", "exec", name}; }

  // prefix() + args.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> full = exec();
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
};

// A program started in the background under timeout(1), in a process group
// of its own, whose standard input is a pipe held by the test process: the
// vde2 programs run in the foreground and end on end of input, so they end
// with the test process however it ends. Stopped by the destructor.
class PipedChild {
public:
  PipedChild(std::vector<std::string> args, const std::string& log_path, int seconds) {
    args.insert(args.begin(), {"timeout", std::to_string(seconds)});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    m_pid = spawn_program(args, log_path, log_path, true, fds[0]);
    ::close(fds[0]);
    m_input = fds[1];
  }
  ~PipedChild() { stop(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

  // Closes its input, which ends it; SIGTERM to its group after a second,
  // SIGKILL after two more.
  void stop() {
    if (m_input >= 0)
      ::close(m_input);
    m_input = -1;
    if (m_pid <= 0)
      return;
    if (reap(m_pid, 1, true) == -1 && ::kill(-m_pid, SIGTERM) == 0)
      reap(m_pid, 2, true);
    m_pid = -1;
  }

private:
  pid_t m_pid = -1;
  int m_input = -1;
};

class Netns {
public:
  // Why these tests cannot run here, or empty when they can: they need
  // root, ip(8) with namespaces and, with delay, vde_switch and wirefilter.
  static std::string unavailable(bool delay = false) {
    if (::geteuid() != 0)
      return "network namespaces need root";
    TempDir scratch;
    if (run_program({"ip", "netns", "list"}, scratch / "out", scratch / "err", 10).status != 0)
      return "ip netns is not available: " + scratch.read("err");
    if (delay)
      for (const char* program : {"vde_switch", "wirefilter"})
        if (run_program({"sh", "-c", std::string("command -v ") + program}, scratch / "out", scratch / "err", 10)
              .status != 0)
          return std::string(program) + " (Debian's vde2) is not installed";
    return "";
  }

  // A hub and hosts hosts, 10.77.subnet.1 to 10.77.subnet.hosts, every
  // program started in them ended after seconds at most. subnet 0 picks
  // one from the pid. Throws std::runtime_error when a step fails, with
  // everything made so far removed.
  explicit Netns(int hosts, int seconds = 600, int subnet = 0)
      : m_prefix("vn" + std::to_string(::getpid()) + "-" + std::to_string(next_serial()) + "-"),
        m_subnet(subnet != 0 ? subnet : 1 + ::getpid() % 250),
        m_seconds(seconds) {
    remove_stale();
    m_hub = m_prefix + "hub";
    add_namespace(m_hub);
    ip({"-n", m_hub, "link", "add", "br0", "type", "bridge"});
    ip({"-n", m_hub, "link", "set", "br0", "up"});
    for (int n = 1; n <= hosts; ++n)
      add_host();
  }
  ~Netns() { m_parts.clear(); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Host n, counted from 1.
  const NetnsHost& host(size_t n) const { return m_hosts.at(n - 1); }
  size_t size() const { return m_hosts.size(); }

  // A host joined to the bridge by a veth pair.
  const NetnsHost& add_host() {
    NetnsHost host = next_host();
    add_namespace(host.name);
    const std::string hub_end = "vh" + std::to_string(m_hosts.size() + 1);
    ip({"-n", m_hub, "link", "add", hub_end, "type", "veth", "peer", "name", "eth0", "netns", host.name});
    ip({"-n", m_hub, "link", "set", hub_end, "master", "br0", "up"});
    configure(host);
    m_hosts.push_back(host);
    check_reachable(m_hosts.back());
    return m_hosts.back();
  }

  // A host joined through vde_switch, wirefilter with one_way_ms of delay
  // each way, and vde_switch; checked with ping to have a round trip of
  // about twice that to host 1 (when there is one).
  const NetnsHost& add_delayed_host(int one_way_ms) {
    NetnsHost host = next_host();
    add_namespace(host.name);
    const std::string n = std::to_string(m_hosts.size() + 1);
    const std::string host_switch = m_parts.dir / ("h" + n + ".ctl"), hub_switch = m_parts.dir / ("hub" + n + ".ctl");
    const std::string hub_tap = "vt" + n;
    start_piped(host.command({"vde_switch", "-s", host_switch, "-t", "eth0"}), "vde-h" + n + ".log");
    start_piped({"ip", "netns", "exec", m_hub, "vde_switch", "-s", hub_switch, "-t", hub_tap}, "vde-hub" + n + ".log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(exists(host_switch + "/ctl") && exists(hub_switch + "/ctl") &&
             quiet({"ip", "-n", host.name, "link", "show", "eth0"}) &&
             quiet({"ip", "-n", m_hub, "link", "show", hub_tap}))) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("vde_switch did not start: " + m_parts.dir.read("vde-h" + n + ".log") +
                                 m_parts.dir.read("vde-hub" + n + ".log"));
      ::usleep(20000);
    }
    ip({"-n", m_hub, "link", "set", hub_tap, "master", "br0", "up"});
    configure(host);
    start_piped({"wirefilter", "-v", hub_switch + ":" + host_switch, "-d", std::to_string(one_way_ms)},
                "wirefilter" + n + ".log");
    m_hosts.push_back(host);

    if (m_hosts.size() > 1) {
      check_reachable(m_hosts.back());
      const double rtt = round_trip_ms(m_hosts.back(), m_hosts.front());
      if (rtt < 1.8 * one_way_ms || rtt > 2 * one_way_ms + 25)
        throw std::runtime_error("the delayed link has a round trip of " + std::to_string(rtt) + " ms, not about " +
                                 std::to_string(2 * one_way_ms));
    }
    return m_hosts.back();
  }

  // The mean round trip in ms from host from to host to, from five pings.
  // Throws std::runtime_error when a ping is lost.
  double round_trip_ms(const NetnsHost& from, const NetnsHost& to) const {
    const RunResult result = run(from, {"ping", "-n", "-q", "-c", "5", "-i", "0.2", "-W", "2", to.address}, 30);
    std::smatch match;
    if (result.status != 0 || !std::regex_search(result.out, match, std::regex(R"(= [0-9.]+/([0-9.]+)/)")))
      throw std::runtime_error("ping from " + from.address + " to " + to.address + " failed: " + result.out +
                               result.err);
    return std::stod(match[1]);
  }

  // Runs args in host for at most seconds.
  RunResult run(const NetnsHost& host, const std::vector<std::string>& args, int seconds = 30) const {
    return run_program(host.command(args), m_parts.dir / "run.out", m_parts.dir / "run.err", seconds);
  }

  // Starts args in host in the background, its output into log, ended
  // after seconds (by default the hosts' limit).
  std::unique_ptr<Child> start(const NetnsHost& host, const std::vector<std::string>& args, const std::string& log,
                               int seconds = 0) const {
    return std::make_unique<Child>(host.command(args), log, seconds > 0 ? seconds : m_seconds);
  }

  // What host has sent on its interface, and the TCP segments it sent
  // again, from the kernel's counters.
  struct Sent {
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t retransmitted = 0;  // segments

    // What the host's programs wrote to their TCP sockets, about: the
    // frames less an Ethernet, IPv4 and TCP header (with timestamps) each,
    // less a full segment (MSS 1448) for each one sent again. The kernel
    // counts a segmentation-offloaded packet once, with one header, so this
    // holds for those too.
    uint64_t payload() const {
      const uint64_t overhead = packets * (14 + 20 + 32) + retransmitted * 1448;
      return bytes > overhead ? bytes - overhead : 0;
    }
    Sent operator-(const Sent& before) const {
      return {bytes - before.bytes, packets - before.packets, retransmitted - before.retransmitted};
    }
  };
  Sent sent(const NetnsHost& host) const {
    const RunResult result = run_program({"ip", "-j", "-s", "-n", host.name, "link", "show", "dev", "eth0"},
                                         m_parts.dir / "stats.out", m_parts.dir / "stats.err", 10);
    const nlohmann::json links = nlohmann::json::parse(result.out, nullptr, false);
    if (result.status != 0 || links.is_discarded() || links.empty())
      throw std::runtime_error("no counters for " + host.name + ": " + result.err);
    const nlohmann::json& tx = links[0]["stats64"]["tx"];
    return {tx["bytes"].get<uint64_t>(), tx["packets"].get<uint64_t>(), tcp_counter(host, "RetransSegs")};
  }

  // The counter name of the "Tcp:" lines of /proc/net/snmp in host.
  uint64_t tcp_counter(const NetnsHost& host, const std::string& name) const {
    const RunResult snmp = run(host, {"cat", "/proc/net/snmp"}, 10);
    std::istringstream lines(snmp.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 4, "Tcp:") != 0)
        continue;
      std::istringstream fields(line.substr(4));
      std::vector<std::string> words;
      for (std::string word; fields >> word;)
        words.push_back(word);
      if (names.empty()) {
        names = words;
        continue;
      }
      for (size_t i = 0; i < names.size() && i < words.size(); ++i)
        if (names[i] == name)
          return std::stoull(words[i]);
    }
    throw std::runtime_error("no Tcp " + name + " in /proc/net/snmp of " + host.name);
  }

  const std::string& hub() const { return m_hub; }

private:
  // What the Netns made, removed in its destructor, or when its
  // constructor throws, in the order that works: processes first, then
  // the namespaces (which take their links with them).
  struct Parts {
    TempDir dir;  // the vde2 sockets and logs, the output of commands
    std::vector<std::unique_ptr<PipedChild>> piped;
    std::vector<std::string> namespaces;

    ~Parts() { clear(); }
    void clear() {
      for (const std::string& name : namespaces)
        kill_inside(name, SIGTERM);
      piped.clear();
      if (!namespaces.empty())
        ::usleep(200000);
      for (auto name = namespaces.rbegin(); name != namespaces.rend(); ++name) {
        kill_inside(*name, SIGKILL);
        run_program({"ip", "netns", "del", *name}, dir / "del.out", dir / "del.err", 10);
      }
      namespaces.clear();
    }
  };

  // Sends signal to every process in the namespace name.
  static void kill_inside(const std::string& name, int signal) {
    TempDir scratch;
    const RunResult pids = run_program({"ip", "netns", "pids", name}, scratch / "out", scratch / "err", 10);
    std::istringstream lines(pids.out);
    for (pid_t pid; lines >> pid;)
      if (pid > 1 && pid != ::getpid())
        ::kill(pid, signal);
  }

  static int next_serial() {
    static int serial = 0;
    return ++serial;
  }

  // Deletes the namespaces of test processes that are gone.
  static void remove_stale() {
    TempDir scratch;
    const RunResult list = run_program({"ip", "netns", "list"}, scratch / "out", scratch / "err", 10);
    std::istringstream lines(list.out);
    const std::regex ours(R"(^vn([0-9]+)-[0-9]+-\S+)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, ours))
        continue;
      const pid_t pid = std::stoi(match[1]);
      const std::string name = match[0];
      if (::kill(pid, 0) != 0 && errno == ESRCH) {
        kill_inside(name, SIGKILL);
        run_program({"ip", "netns", "del", name}, scratch / "out", scratch / "err", 10);
      }
    }
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  NetnsHost next_host() const {
    const std::string n = std::to_string(m_hosts.size() + 1);
    NetnsHost host;
    host.name = m_prefix + "h" + n;
    host.address = "10.77." + std::to_string(m_subnet) + "." + n;
    return host;
  }

  void add_namespace(const std::string& name) {
    ip({"netns", "add", name});
    m_parts.namespaces.push_back(name);
    ip({"-n", name, "link", "set", "lo", "up"});
  }

  // Gives the host's eth0 its address and brings it up.
  void configure(const NetnsHost& host) {
    ip({"-n", host.name, "addr", "add", host.address + "/24", "dev", "eth0"});
    ip({"-n", host.name, "link", "set", "eth0", "up"});
  }

  // Waits up to 10 seconds for host to answer a ping from host 1 (or the
  // first host to answer its own).
  void check_reachable(const NetnsHost& host) const {
    const NetnsHost& from = m_hosts.front();
    for (int tries = 0; tries < 10; ++tries)
      if (run(from, {"ping", "-n", "-q", "-c", "1", "-W", "1", host.address}, 5).status == 0)
        return;
    throw std::runtime_error(host.address + " does not answer a ping from " + from.address);
  }

  void start_piped(const std::vector<std::string>& args, const std::string& log) {
    m_parts.piped.push_back(std::make_unique<PipedChild>(args, m_parts.dir / log, m_seconds + 60));
  }

  bool quiet(const std::vector<std::string>& args) const {
    return run_program(args, m_parts.dir / "quiet.out", m_parts.dir / "quiet.err", 10).status == 0;
  }

  // Runs ip(8) with args; throws std::runtime_error when it fails.
  void ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    const RunResult result = run_program(args, m_parts.dir / "ip.out", m_parts.dir / "ip.err", 10);
    if (result.status != 0) {
      std::string line;
      for (const std::string& arg : args)
        line += arg + " ";
      throw std::runtime_error(line + "failed: " + result.err);
    }
  }

  Parts m_parts;
  std::string m_prefix;
  int m_subnet;
  int m_seconds;
  std::string m_hub;
  std::vector<NetnsHost> m_hosts;
};

#endif
