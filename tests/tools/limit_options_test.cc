// The limits of "vandrel get" and "vandrel seed": the RATE and N texts
// they take, the one-line refusal of bad ones, the limits applied to the
// library, and on loopback a seed held to its --max-up and a leech to its
// --max-down, a limited seed that starts without a burst, and a seed asked
// for initial seeding still serving the data.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "limit_options.h"
#include "session.h"
#include "support/child.h"
#include "support/library.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/library.h"
#include "vandrel/object_stream.h"
#include "vandrel/throttle.h"

using namespace vandrel_cli;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t refused = -1;

// What a refusal says, after the option's name.
std::string
refusal(const std::string& text, uint32_t (*parse)(const std::string&)) {
  try {
    parse(text);
  } catch (const command_error& e) {
    EXPECT_EQ(e.exit_code(), exit_usage);
    return e.what();
  }
  return std::string();
}

}  // namespace

TEST(LimitOptions, RateTexts) {
  struct {
    const char* text;
    int64_t rate;         // bytes per second, or refused
    const char* message;  // part of the refusal
  } cases[] = {
    {"0", 0, ""},
    {"000", 0, ""},
    {"0K", 0, ""},
    {"0.0M", 0, ""},
    {"1", 1, ""},
    {"65536", 65536, ""},
    {"500K", 512000, ""},
    {"500k", 512000, ""},
    {"2M", 2097152, ""},
    {"1.5M", 1572864, ""},
    {"0.5K", 512, ""},
    {"0.1K", 102, ""},   // 102.4, rounded
    {"0.0005K", 1, ""},  // 0.512, rounded up to a byte
    {"1.0009765625K", 1025, ""},
    {"1G", 1073741824, ""},
    {"1.0G", 1073741824, ""},
    {"1024M", 1073741824, ""},
    {"1073741824", 1073741824, ""},
    {"0000000000001K", 1024, ""},
    {"1073741825", refused, "too large: at most 1G (1073741824 bytes per second)"},
    {"1025M", refused, "too large"},
    {"1.000001G", refused, "too large"},
    {"2G", refused, "too large"},
    {"99999999999", refused, "too large"},
    {"99999999999999999999999G", refused, "too large"},
    {"0.0001K", refused, "below 1 byte per second; 0 means unlimited"},
    {"0.0000000001G", refused, "below 1 byte per second"},
    {"", refused, "invalid rate ''"},
    {"K", refused, "invalid rate 'K'"},
    {"1.5", refused, "invalid rate '1.5'"},
    {".5M", refused, "invalid rate"},
    {"1.M", refused, "invalid rate"},
    {"1.5.2M", refused, "invalid rate"},
    {"+1M", refused, "invalid rate"},
    {"-1M", refused, "invalid rate"},
    {" 1M", refused, "invalid rate"},
    {"1 M", refused, "invalid rate"},
    {"1MB", refused, "invalid rate"},
    {"1KK", refused, "invalid rate"},
    {"1T", refused, "invalid rate"},
    {"1e6", refused, "invalid rate"},
    {"0x10", refused, "invalid rate"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.rate == refused) {
      EXPECT_NE(refusal(c.text, parse_rate).find(c.message), std::string::npos) << refusal(c.text, parse_rate);
      continue;
    }
    EXPECT_EQ(parse_rate(c.text), c.rate);
  }
}

TEST(LimitOptions, UploadCounts) {
  struct {
    const char* text;
    int64_t count;  // or refused
  } cases[] = {
    {"0", 0},        {"4", 4},      {"0004", 4},     {"65536", 65536}, {"65537", refused},
    {"-1", refused}, {"", refused}, {"4x", refused}, {"+4", refused},  {"99999999999999999999999", refused},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.count == refused) {
      EXPECT_EQ(refusal(c.text, parse_uploads),
                "invalid count '" + std::string(c.text) + "': expected 0 (unlimited) to 65536 peers");
      continue;
    }
    EXPECT_EQ(parse_uploads(c.text), c.count);
  }
}

typedef LibraryTest LimitOptionsApplied;

// The options given reach the global throttles and the download and are
// told in one line; those not given leave the library as it was.
TEST_F(LimitOptionsApplied, GivenLimitsReachTheLibraryAndTheNote) {
  TempDir dir;
  TestTorrent files;
  files.name = "one.bin";
  files.single_size = 50000;
  std::ostringstream metainfo;
  metainfo << files.create(dir);
  dir.write("one.torrent", metainfo.str());
  vandrel::Download download = add_torrent(dir / "one.torrent");
  const uint32_t default_uploads = download.uploads_max();

  struct {
    std::vector<std::string> args;  // in CLI11's order: the last first
    uint32_t up, down, uploads;
    std::string note;
  } cases[] = {
    {{}, 0, 0, default_uploads, ""},
    {{"1M", "--max-up"}, 1048576, 0, default_uploads, "limits: up 1.0 MiB/s"},
    {{"4", "--max-uploads", "500K", "--max-down", "1.5M", "--max-up"},
     1572864,
     512000,
     4,
     "limits: up 1.5 MiB/s, down 500.0 KiB/s, 4 unchoked peers per torrent"},
    {{"1", "--max-uploads", "0", "--max-down"}, 0, 0, 1, "limits: down unlimited, 1 unchoked peer per torrent"},
    {{"0", "--max-uploads", "0", "--max-up"}, 0, 0, 0, "limits: up unlimited, unlimited unchoked peers per torrent"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    vandrel::up_throttle_global()->set_max_rate(0);
    vandrel::down_throttle_global()->set_max_rate(0);
    download.set_uploads_max(default_uploads == ~uint32_t() ? 0 : default_uploads);

    CLI::App app;
    LimitOptions options;
    add_limit_options(&app, &options);
    std::vector<std::string> args = c.args;
    app.parse(args);
    EXPECT_EQ(apply_global_limits(options), c.note);
    apply_download_limits(options, download);

    EXPECT_EQ(vandrel::up_throttle_global()->max_rate(), c.up);
    EXPECT_EQ(vandrel::down_throttle_global()->max_rate(), c.down);
    // 0 is unlimited, which the download reports as its largest count.
    EXPECT_EQ(download.uploads_max(), c.uploads == 0 ? ~uint32_t() : c.uploads);
  }
  vandrel::up_throttle_global()->set_max_rate(0);
  vandrel::down_throttle_global()->set_max_rate(0);
  vandrel::download_remove(download);
}

namespace {

class LimitRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestTorrent files;
    files.name = "one.bin";
    files.single_size = 10 << 20;
    files.piece_length = 256 << 10;
    vandrel::Object metainfo = files.create(m_data);
    metainfo.insert_key("announce", std::string("http://127.0.0.1:1/announce"));
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write("one.bin.torrent", bytes.str());
  }

  std::string torrent() const { return m_dir / "one.bin.torrent"; }

  RunResult vandrel(std::vector<std::string> args) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    return run_program(args, m_dir / "out.txt", m_dir / "err.txt", 60);
  }

  TempDir m_dir;
  TempDir m_data;
};

// "1.2 MiB" -> bytes.
double
shown_bytes(const std::string& text) {
  std::istringstream in(text);
  double value = 0;
  std::string unit;
  in >> value >> unit;
  const double scale = unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : unit == "GiB" ? 1073741824.0 : 1.0;
  return value * scale;
}

// The up rates, in bytes per second, of the status lines in text.
std::vector<double>
shown_up_rates(const std::string& text) {
  std::vector<double> ups;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t up = line.find("  up ");
    if (up != std::string::npos)
      ups.push_back(shown_bytes(line.substr(up + 5)));
  }
  return ups;
}

}  // namespace

TEST_F(LimitRunTest, bad_limits_end_with_one_line_before_anything_runs) {
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
    {{"get", torrent(), "--max-up", "2G"},
     "--max-up: rate '2G' is too large: at most 1G (1073741824 bytes per second)"},
    {{"seed", torrent(), m_data.path(), "--max-up", "1025M"},
     "--max-up: rate '1025M' is too large: at most 1G (1073741824 bytes per second)"},
    {{"get", torrent(), "--max-down", "1.5"},
     "--max-down: invalid rate '1.5': expected bytes per second such as 65536, 500K, 2M or 1.5M, or 0 for unlimited"},
    {{"seed", torrent(), m_data.path(), "--max-down", "2MB"},
     "--max-down: invalid rate '2MB': expected bytes per second such as 65536, 500K, 2M or 1.5M, or 0 for unlimited"},
    {{"get", torrent(), "--max-up", "0.0001K"},
     "--max-up: rate '0.0001K' is below 1 byte per second; 0 means unlimited"},
    {{"seed", torrent(), m_data.path(), "--max-uploads", "65537"},
     "--max-uploads: invalid count '65537': expected 0 (unlimited) to 65536 peers"},
    {{"get", torrent(), "--max-uploads", "-1"},
     "--max-uploads: invalid count '-1': expected 0 (unlimited) to 65536 peers"},
    {{"get", torrent(), "--max-down"}, "--max-down: 1 required RATE missing"},
    {{"get", torrent(), "--initial"}, "The following argument was not expected: --initial"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult result = vandrel(c.args);
    EXPECT_EQ(result.status, 2);
    // Refused while parsing: nothing listened, nothing was checked.
    EXPECT_EQ(result.err, "vandrel: " + c.line + "\n");
  }
}

// The limit is the seed's upload over everything and the leech's download:
// either way 10 MiB at 1 MiB/s cannot arrive in less than about 9 seconds
// (at most a second's worth ahead of the rate), while without
// a limit it takes a fraction of one on loopback. Only a lower bound is
// asserted, which a loaded machine cannot break: it only makes the run
// longer. The limited seed's shown up rate, over its windows of about 5 s,
// stays below 1.5 MiB/s, where without the limit it would show 2 MiB/s or
// more.
TEST_F(LimitRunTest, a_rate_limit_holds_back_a_transfer_on_loopback) {
  struct {
    std::vector<std::string> seed_extra, get_extra;
    std::string seed_note, get_note;  // the line after "listening on ..."
  } cases[] = {
    {{"--max-up", "1M"}, {}, "limits: up 1.0 MiB/s", ""},
    {{}, {"--max-down", "1M"}, "", "limits: down 1.0 MiB/s"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed_note + c.get_note);
    std::vector<std::string> seed_args{VANDREL_CLI_PATH, "seed", torrent(), m_data.path(), "--port", "0"};
    seed_args.insert(seed_args.end(), c.seed_extra.begin(), c.seed_extra.end());
    Child seed(seed_args, m_dir / "seed.txt", 60);
    const uint16_t seed_port = listening_port(m_dir / "seed.txt");
    ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");

    std::vector<std::string> get_args{
      "get", torrent(), "-o", m_dir / "out", "--peer", "127.0.0.1:" + std::to_string(seed_port), "--port", "0"};
    get_args.insert(get_args.end(), c.get_extra.begin(), c.get_extra.end());
    const auto start = Clock::now();
    const RunResult got = vandrel(get_args);
    const auto took = Clock::now() - start;
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(m_dir.read("out/one.bin") == m_data.read("one.bin"));
    EXPECT_GE(took, std::chrono::seconds(6)) << got.err;

    std::istringstream get_lines(got.err);
    std::string line;
    std::getline(get_lines, line);
    EXPECT_EQ(line.rfind("listening on port ", 0), 0u) << got.err;
    if (!c.get_note.empty()) {
      std::getline(get_lines, line);
      EXPECT_EQ(line, c.get_note) << got.err;
    }

    if (!c.seed_note.empty()) {
      // Status lines come every 5 seconds; wait for the last one with the
      // upload, after the transfer.
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      std::vector<double> ups;
      while (Clock::now() < deadline) {
        ups = shown_up_rates(m_dir.read("seed.txt"));
        if (std::any_of(ups.begin(), ups.end(), [](double up) { return up > 0; }) && ups.back() == 0)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      const std::string seed_err = m_dir.read("seed.txt");
      std::istringstream seed_lines(seed_err);
      std::getline(seed_lines, line);
      std::getline(seed_lines, line);
      EXPECT_EQ(line, c.seed_note) << seed_err;
      EXPECT_TRUE(std::any_of(ups.begin(), ups.end(), [](double up) { return up > 0; })) << seed_err;
      for (double up : ups)
        EXPECT_LE(up, 1.5 * 1048576) << seed_err;
    }

    seed.signal(SIGINT);
    EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
    std::filesystem::remove_all(m_dir / "out");
  }
}

// Initial seeding is asked of the library before the download starts; the
// seed says whether it got it, and serves the data either way.
TEST_F(LimitRunTest, a_seed_asked_for_initial_seeding_serves_the_data) {
  Child seed({VANDREL_CLI_PATH, "seed", torrent(), m_data.path(), "--port", "0", "--initial"}, m_dir / "seed.txt");
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");

  const RunResult got =
    vandrel({"get", torrent(), "-o", m_dir / "out", "--peer", "127.0.0.1:" + std::to_string(seed_port), "--port", "0"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(m_dir.read("out/one.bin") == m_data.read("one.bin"));

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130);
  const std::string err = m_dir.read("seed.txt");
  const bool initial = err.find("\none.bin: initial seeding\n") != std::string::npos;
  const bool usual = err.find("\none.bin: initial seeding is not available; seeding as usual\n") != std::string::npos;
  EXPECT_TRUE(initial != usual) << err;
}

namespace {

// The bytes done that the first status line with any shows, in bytes, and
// the seconds the caller saw pass from start until it read it; 0 bytes
// when none showed up in 30 seconds.
std::pair<double, double>
first_progress(const TempDir& dir, const std::string& name, Clock::time_point start) {
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::istringstream lines(dir.read(name));
    for (std::string line; std::getline(lines, line);) {
      const size_t done = line.find("%  ");
      if (line.find(" peers ") == std::string::npos || done == std::string::npos)
        continue;
      const double bytes = shown_bytes(line.substr(done + 3));
      if (bytes > 0)
        return {bytes, std::chrono::duration<double>(Clock::now() - start).count()};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {0, 0};
}

}  // namespace

// A seed held to 1 MiB/s that idled for a while starts a transfer with at
// most about a second's worth of data ahead of its rate. The bytes the
// leech's first status line shows are measured against the time the test
// saw pass since it started the leech, which is longer than the transfer
// took: the bound allows a second's worth, half a second's more for ticks
// that a loaded machine runs late, and the rounding of the line.
TEST_F(LimitRunTest, a_limited_seed_starts_without_a_burst) {
  constexpr double rate = 1 << 20;
  Child seed({VANDREL_CLI_PATH, "seed", torrent(), m_data.path(), "--port", "0", "--no-dht", "--max-up", "1M"},
             m_dir / "seed.txt", 60);
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_NE(seed_port, 0) << m_dir.read("seed.txt");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto start = Clock::now();
  Child get({VANDREL_CLI_PATH, "get", torrent(), "-o", m_dir / "out", "--peer",
             "127.0.0.1:" + std::to_string(seed_port), "--port", "0", "--no-dht"},
            m_dir / "get.txt", 60);
  const auto [bytes, seconds] = first_progress(m_dir, "get.txt", start);
  ASSERT_GT(bytes, 0) << m_dir.read("get.txt");
  EXPECT_LE(bytes, rate * (seconds + 1.5) + 0.05 * rate) << seconds << " s\n" << m_dir.read("get.txt");

  get.signal(SIGINT);
  EXPECT_EQ(get.wait(10), 130) << m_dir.read("get.txt");
  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
}
