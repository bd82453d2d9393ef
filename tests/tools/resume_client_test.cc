// "vandrel get" and "vandrel seed" keep each torrent's state in a resume
// file of the state directory: a restart after a clean stop hashes nothing,
// continues where it stopped and finds its peers again; a file changed
// behind its back is checked again alone; damaged, foreign and ignored
// resume data make a full check.

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

struct CheckLine {
  int hashed = -1;  // pieces the check hashed; -1 without the line
  int complete = -1;
  int total = -1;
};

// The numbers of "NAME: hashed N pieces (SIZE) in T; C of M pieces
// complete", which --verbose prints at the end of the check.
CheckLine
check_line(const std::string& err) {
  static const std::regex line("hashed ([0-9]+) pieces? \\([^)]*\\) in [^;]*; ([0-9]+) of ([0-9]+) pieces complete");
  std::smatch match;
  CheckLine result;
  if (std::regex_search(err, match, line)) {
    result.hashed = std::stoi(match[1]);
    result.complete = std::stoi(match[2]);
    result.total = std::stoi(match[3]);
  }
  return result;
}

std::string
file_bytes(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The bytes of the file's allocated blocks; 0 when it is missing.
uint64_t
blocks_bytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

vandrel::Object
read_object(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  vandrel::Object object;
  input >> object;
  return input.fail() ? vandrel::Object() : object;
}

class ResumeClientTest : public ::testing::Test {
protected:
  // A torrent over random data in m_data, its file in m_dir; returns its
  // info hash in hex.
  std::string make_torrent(TestTorrent files) {
    vandrel::Object metainfo = files.create(m_data);
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write(files.name + ".torrent", bytes.str());
    m_torrent = m_dir / (files.name + ".torrent");
    return sha1_hex_of_info(metainfo);
  }

  static std::string sha1_hex_of_info(const vandrel::Object& metainfo) {
    return vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(
      vandrel::object_sha1(&metainfo.get_key("info")).c_str()));
  }

  std::vector<std::string> get_args(const std::string& out, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{VANDREL_CLI_PATH, "get",     m_torrent,      "-o",       out, "--port", "0",
                                  "--no-dht",       "--state", m_state.path(), "--verbose"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  RunResult run(const std::vector<std::string>& args) const {
    return run_program(args, m_dir / "out.txt", m_dir / "err.txt", 60);
  }

  std::string resume_path(const std::string& hash) const { return m_state / ("resume/" + hash + ".resume"); }

  TempDir m_dir;
  TempDir m_data;
  TempDir m_state;
  std::string m_torrent;
};

// Stopped half-way, get saves its state; the next run hashes nothing,
// finds the seed it knew without being told and fetches only the rest; a
// run after that, and a restarted seed, hash nothing either.
TEST_F(ResumeClientTest, a_stopped_get_resumes_without_hashing_and_finds_its_peer_again) {
  TestTorrent files;
  files.name = "one.bin";
  files.single_size = 24 << 20;
  files.piece_length = 1 << 16;
  const std::string hash = make_torrent(files);

  TempDir seed_state;
  const std::vector<std::string> seed_args{VANDREL_CLI_PATH, "seed",    m_torrent,         m_data.path(), "--port", "0",
                                           "--no-dht",       "--state", seed_state.path(), "--verbose"};
  auto seed = std::make_unique<Child>(seed_args, m_dir / "seed.txt", 120);
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");

  const std::string out = m_dir / "out";
  {
    Child get(get_args(out, {"--peer", "127.0.0.1:" + std::to_string(seed_port), "--max-down", "4M"}),
              m_dir / "first.txt");
    // Stopped once a quarter of the data is on disk, which at this rate is
    // seconds before the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocks_bytes(out + "/one.bin") < files.single_size / 4 && std::chrono::steady_clock::now() < deadline)
      ::usleep(50000);
    get.signal(SIGINT);
    ASSERT_EQ(get.wait(10), 130) << m_dir.read("first.txt");
  }
  EXPECT_NE(m_dir.read("first.txt").find("stopped; run the same command again to resume"), std::string::npos);

  const vandrel::Object saved = read_object(resume_path(hash));
  ASSERT_TRUE(saved.is_map()) << "no resume file after the stop";
  struct stat st;
  ASSERT_EQ(::stat(resume_path(hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "resume data holds tracker passkeys";
  EXPECT_EQ(saved.get_key_value("clean"), 1);
  ASSERT_TRUE(saved.has_key_string("bitfield")) << "some but not all pieces were expected";

  // No --peer: the seed comes from the resume data.
  const RunResult second = run(get_args(out));
  ASSERT_EQ(second.status, 0) << second.err;
  const CheckLine check = check_line(second.err);
  EXPECT_EQ(check.hashed, 0) << second.err;
  EXPECT_GT(check.complete, 0) << second.err;
  EXPECT_LT(check.complete, check.total) << second.err;
  EXPECT_NE(second.err.find("peer 127.0.0.1:" + std::to_string(seed_port) + " connected"), std::string::npos)
    << second.err;
  EXPECT_TRUE(m_data.read("one.bin") == file_bytes(out + "/one.bin"));

  const RunResult third = run(get_args(out));
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(check_line(third.err).hashed, 0) << third.err;
  EXPECT_EQ(check_line(third.err).complete, check.total) << third.err;

  seed->signal(SIGINT);
  EXPECT_EQ(seed->wait(10), 130);
  seed = std::make_unique<Child>(seed_args, m_dir / "again.txt", 120);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (check_line(m_dir.read("again.txt")).hashed < 0 && std::chrono::steady_clock::now() < deadline)
    ::usleep(20000);
  seed->signal(SIGINT);
  EXPECT_EQ(seed->wait(10), 130);
  EXPECT_EQ(check_line(m_dir.read("again.txt")).hashed, 0) << m_dir.read("again.txt");
}

// A seed killed with SIGKILL once it serves, which is right after its
// check, hashes nothing when it starts again: it saved what the check found
// before it served.
TEST_F(ResumeClientTest, a_seed_killed_after_its_check_restarts_without_hashing) {
  TestTorrent files;
  files.name = "kill.bin";
  files.single_size = 4 << 20;
  files.piece_length = 1 << 16;
  make_torrent(files);

  const std::vector<std::string> seed_args{VANDREL_CLI_PATH, "seed",    m_torrent,      m_data.path(), "--port", "0",
                                           "--no-dht",       "--state", m_state.path(), "--verbose"};
  const auto run_until_serving = [&](const std::string& err) {
    Child seed(seed_args, m_dir / err, 60);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_dir.read(err).find("100.0%") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      ::usleep(20000);
    // No wait: the whole process group is killed at once.
    seed.wait(0);
    return m_dir.read(err);
  };

  const std::string first = run_until_serving("first.txt");
  ASSERT_EQ(check_line(first).hashed, 64) << first;
  ASSERT_NE(first.find("100.0%"), std::string::npos) << first;
  const std::string second = run_until_serving("second.txt");
  EXPECT_EQ(check_line(second).hashed, 0) << second;
  EXPECT_EQ(check_line(second).complete, 64) << second;
}

// After a clean run of complete data, what the next run checks.
TEST_F(ResumeClientTest, only_what_the_resume_data_cannot_vouch_for_is_checked) {
  TestTorrent files;
  files.name = "tree";
  files.files = {{"a", 30000}, {"sub/b", 20001}};  // pieces 0-1 and 1-3 of 16 KiB
  const std::string hash = make_torrent(files);
  const std::string out = m_data.path();
  const std::string b = m_data / "tree/sub/b";

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> options;
    int hashed;
    const char* note;  // expected in the output, or null
  };
  const auto set_mtime = [](const std::string& path, time_t seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), times);
  };
  const Case cases[] = {
    {"first run", [] {}, {}, 4, nullptr},
    {"nothing changed", [] {}, {}, 0, nullptr},
    {"b touched", [&] { set_mtime(b, 1000000000); }, {}, 3, nullptr},
    {"recheck", [] {}, {"--recheck"}, 4, nullptr},
    {"damaged", [&] { ::truncate(resume_path(hash).c_str(), 40); }, {}, 4, "is damaged; checking all data"},
    {"another torrent's",
     [&] {
       vandrel::Object other = read_object(resume_path(hash));
       other.insert_key("info hash", std::string(20, 'x'));
       std::ostringstream bytes;
       bytes << other;
       m_state.write("resume/" + hash + ".resume", bytes.str());
     },
     {},
     4,
     "(it is another torrent's); checking all data"},
    {"an entry past the last file",
     [&] {
       vandrel::Object extra = read_object(resume_path(hash));
       extra.get_key("files").as_list().push_back(vandrel::Object::create_map());
       std::ostringstream bytes;
       bytes << extra;
       m_state.write("resume/" + hash + ".resume", bytes.str());
     },
     {},
     4,
     "(its file list is not the torrent's); checking all data"},
    {"left as it was", [] {}, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const RunResult result = run(get_args(out, c.options));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(check_line(result.err).hashed, c.hashed) << result.err;
    EXPECT_EQ(check_line(result.err).complete, 4) << result.err;
    if (c.note != nullptr) {
      EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
    }
    EXPECT_TRUE(read_object(resume_path(hash)).is_map()) << "the resume file is rewritten whole";
  }
}

}  // namespace
