#ifndef VANDREL_TESTS_SUPPORT_ARIA2_H
#define VANDREL_TESTS_SUPPORT_ARIA2_H

// Debian's aria2c as a peer on 127.0.0.1, for tests against a BitTorrent
// program that no one here wrote.

#include <csignal>
#include <string>
#include <vector>

#include "support/child.h"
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
  bool require_rc4 = false;           // encrypted handshakes only, with RC4 over the whole stream
};

// aria2c on 127.0.0.1 (or the options' address) for one torrent, stopped
// (and waited for) when it goes out of scope. A seed stays until stopped; a
// leech ends by itself once it has everything. Its output goes to
// aria2c.log in logs.
class Aria2 {
public:
  Aria2(const std::string& torrent, const std::string& data_dir, uint16_t port, bool seed, const TempDir& logs,
        Aria2Options options = Aria2Options())
      : m_port(port) {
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
                                  "--enable-peer-exchange=false",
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
    if (!options.on_complete.empty())
      args.push_back("--on-bt-download-complete=" + options.on_complete);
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

private:
  pid_t m_pid;
  uint16_t m_port;
};

#endif
