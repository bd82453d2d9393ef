// One "vandrel seed" and eight "vandrel get", each on a host of its own
// (support/netns.h), that find each other through opentracker on a ninth.
// The leeches leave as soon as they are complete, so the last ones have
// fewer and fewer peers and end with the seed alone: a leech that stops
// asking a peer for a block it still lacks stays short of 100 % for good.
//
// What the test holds the swarm to: every leech completes with the seed's
// bytes and exits with 0, none goes a minute without progress. The data
// is 64 MiB in 1 MiB pieces (16 MiB in the sanitizer build), or the MiB
// of VANDREL_SWARM_MIB (bench/seed_swarm_bench.sh repeats the test at 256
// MiB). The figures line gives each leech's time; on a failure the test
// prints where each leech stood and the tails of the logs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/elapsed.h"
#include "support/log_tail.h"
#include "support/netns.h"
#include "support/opentracker.h"
#include "support/run_program.h"
#include "support/share.h"
#include "support/temp_dir.h"
#include "support/transfer_watch.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int leeches = 8;
constexpr size_t mib = 1024 * 1024;
constexpr uint16_t tracker_port = 6969, peer_port = 6881;
// A leech that shows no progress for this long has stalled.
constexpr double stall_seconds = 60;

// The data size in MiB: VANDREL_SWARM_MIB, else 64 (16 in the sanitizer
// build, whose programs hash many times slower).
size_t
data_mib() {
  const char* text = std::getenv("VANDREL_SWARM_MIB");
  const long value = text != nullptr ? std::atol(text) : 0;
#ifdef VANDREL_SANITIZED
  return value > 0 ? size_t(value) : 16;
#else
  return value > 0 ? size_t(value) : 64;
#endif
}

class SeedSwarmTest : public ::testing::Test {
protected:
  // Hosts: 1 the tracker, 2 the seed, 3 to 10 the leeches.
  const NetnsHost& tracker_host() const { return m_net->host(1); }
  const NetnsHost& seed_host() const { return m_net->host(2); }
  const NetnsHost& leech_host(int i) const { return m_net->host(3 + i); }
  std::string torrent() const { return m_share->torrent; }
  static std::string leech_name(int i) { return "get" + std::to_string(i); }

  void SetUp() override {
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    m_size = data_mib() * mib;
    m_seconds = 120 + int(m_size / mib);
    m_net.reset(new Netns(2 + leeches, m_seconds + 60));

    m_share.reset(new Share(m_dir, m_size, announce_url(tracker_host(), tracker_port)));
    m_tracker = m_share->start_tracker(tracker_host(), tracker_port, m_seconds + 60);
  }

  // "vandrel ARGS" in host, on its own port and state directory, without
  // the DHT, its -v output into log.
  std::unique_ptr<Child> start_vandrel(const NetnsHost& host, std::vector<std::string> args, const std::string& name,
                                       const std::string& log) const {
    const std::string state = m_dir / ("state-" + name);
    ::mkdir(state.c_str(), 0700);
    args.insert(args.begin(), VANDREL_CLI_PATH);
    args.insert(args.end(), {"--port", std::to_string(peer_port) + "-" + std::to_string(peer_port), "--bind",
                             host.address, "--no-dht", "--state", state, "-v"});
    return m_net->start(host, args, log, m_seconds);
  }

  TempDir m_dir;  // seed/ with the data, the torrent, the logs, the leeches' directories
  size_t m_size = 0;
  int m_seconds = 0;  // the limit of every program
  std::unique_ptr<Netns> m_net;
  std::unique_ptr<Share> m_share;
  std::unique_ptr<Opentracker> m_tracker;
};

TEST_F(SeedSwarmTest, eight_leeches_that_leave_when_complete_all_get_the_seeds_bytes) {
  std::unique_ptr<Child> seed =
    start_vandrel(seed_host(), {"seed", torrent(), m_dir / "seed"}, "seed", m_dir / "seed.log");
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<Child>> gets;
  for (int i = 0; i != leeches; ++i)
    gets.push_back(start_vandrel(leech_host(i), {"get", torrent(), "-o", m_dir / leech_name(i)}, leech_name(i),
                                 m_dir / (leech_name(i) + ".log")));

  // Until every leech is complete, or one stalls, or the time is up.
  std::vector<double> done(leeches, -1), progress(leeches, -1);
  Clock::time_point grew = Clock::now();
  std::string why;
  for (int left = leeches; left != 0;) {
    left = 0;
    for (int i = 0; i != leeches; ++i) {
      if (done[i] >= 0)
        continue;
      const std::string log = m_dir.read(leech_name(i) + ".log");
      if (shows_done(log)) {
        done[i] = seconds_since(start);
        continue;
      }
      left++;
      const double now = last_progress(log);
      if (now > progress[i]) {
        progress[i] = now;
        grew = Clock::now();
      }
    }
    if (left == 0)
      break;
    if (seconds_since(grew) >= stall_seconds) {
      why = "no leech made progress for " + std::to_string(int(stall_seconds)) + " s";
      break;
    }
    if (seconds_since(start) >= m_seconds - 10) {
      why = "not complete within " + std::to_string(m_seconds - 10) + " s";
      break;
    }
    ::usleep(200000);
  }

  std::string figures = "[ figures  ] " + std::to_string(m_size / mib) + " MiB, leeches complete at";
  for (int i = 0; i != leeches; ++i) {
    char text[32];
    std::snprintf(text, sizeof(text), done[i] >= 0 ? " %.1f s" : " (%.1f %%)",
                  done[i] >= 0 ? done[i] : 100 * progress[i]);
    figures += text;
  }
  std::printf("%s\n", figures.c_str());

  for (int i = 0; i != leeches; ++i) {
    SCOPED_TRACE("leech " + std::to_string(i) + " at " + leech_host(i).address);
    if (done[i] < 0) {
      gets[i]->signal(SIGINT);
      EXPECT_TRUE(false) << "leech " << i << " stopped at " << 100 * progress[i] << " %: " << why;
      gets[i]->wait(15);
      continue;
    }
    EXPECT_EQ(gets[i]->wait(30), 0) << "the leech did not exit with 0 once complete";
    EXPECT_EQ(file_sha1(m_dir / (leech_name(i) + "/data.bin")), m_share->sha1);
  }
  seed->signal(SIGINT);
  seed->wait(15);

  if (HasFailure()) {
    std::string logs = tail_text("the seed", m_dir.read("seed.log"), 60);
    for (int i = 0; i != leeches; ++i)
      if (done[i] < 0)
        logs += tail_text("leech " + std::to_string(i), m_dir.read(leech_name(i) + ".log"), 60);
    ADD_FAILURE() << logs;
  }
}

}  // namespace
