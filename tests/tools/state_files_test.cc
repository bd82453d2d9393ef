// What "vandrel get" trusts in its state directory: only a directory and
// files that are the user's alone, and files within the cap. A forged,
// foreign, huge or damaged resume file or DHT cache is ignored with a note
// that says why and replaced; a directory that others may write keeps no
// state at all (nor does one that cannot be made), and the download works
// without it. Processes that share a
// state directory save at once without breaking each other, and remove at
// their start only the temporaries of processes that are gone.

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

// A uid that owns nothing here.
constexpr uid_t stranger = 54321;

struct Outcome {
  int status = -1;    // the exit code; -1 when it did not exit in time
  long peak_kib = 0;  // the largest resident size it had
  std::string err;
};

// Runs args for at most 60 s under time(1), which starts it from a process
// of its own: a child forked from this one would count what this one holds.
Outcome
run_measured(const std::vector<std::string>& args, const std::string& err_path) {
  const std::string peak_path = err_path + ".peak";
  std::vector<std::string> measured{"/usr/bin/time", "-f", "%M", "-o", peak_path};
  measured.insert(measured.end(), args.begin(), args.end());
  const RunResult result = run_program(measured, "/dev/null", err_path, 60);
  Outcome outcome;
  outcome.status = result.status;
  outcome.err = result.err;
  std::ifstream(peak_path) >> outcome.peak_kib;
  return outcome;
}

// The pid of a process that has ended and been reaped.
pid_t
gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Pieces hashed by the check, from the line --verbose ends it with; -1
// without it.
int
hashed_pieces(const std::string& err) {
  std::smatch match;
  if (!std::regex_search(err, match, std::regex("hashed ([0-9]+) pieces? ")))
    return -1;
  return std::stoi(match[1]);
}

std::string
file_bytes(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

bool
is_bencoded_map(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  vandrel::Object object;
  input >> object;
  return !input.fail() && object.is_map();
}

class StateFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_files.name = "t.bin";
    m_files.single_size = 40 * 16384;
    vandrel::Object metainfo = m_files.create(m_data);
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write("t.torrent", bytes.str());
    const std::string hash = vandrel::hash_string_to_hex(
      vandrel::HashString::from_c_str(vandrel::object_sha1(&metainfo.get_key("info")).c_str()));
    m_resume = state() + "/resume/" + hash + ".resume";
    m_cache = state() + "/dht.cache";
  }

  std::string state() const { return m_dir / "state"; }

  // A get of the complete data, with the DHT on, so that it reads and
  // saves both state files.
  // It listens on a port the system chooses, its DHT too.
  std::vector<std::string> get_args() const {
    return {VANDREL_CLI_PATH,
            "get",
            m_dir / "t.torrent",
            "-o",
            m_data.path(),
            "--port",
            "0",
            "--state",
            state(),
            "--verbose"};
  }

  Outcome get(const std::string& name) const { return run_measured(get_args(), m_dir / (name + ".err")); }

  TempDir m_dir;
  TempDir m_data;
  TestTorrent m_files;
  std::string m_resume;
  std::string m_cache;
};

// A run after a clean one, with one state file or the directory forged:
// what it notes, whether it checks all data, and what it leaves.
TEST_F(StateFilesTest, forged_state_is_ignored_with_a_note_and_replaced) {
  // Bytes that old readers took whole: a bencoded map whose one string
  // claims 100 MiB, sparse on disk.
  const auto huge = [](const std::string& path) {
    const std::string head = "d1:x104857600:";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
    ASSERT_EQ(::truncate(path.c_str(), off_t(head.size()) + (100 << 20) + 1), 0);
  };
  const auto garbage = [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not bencode"; };
  const auto owner = [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), stranger, stranger), 0); };
  const auto mode = [](mode_t bits) {
    return [bits](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); };
  };

  const auto file = [](const std::string& path) {
    std::filesystem::remove_all(path);
    std::ofstream(path) << "x";
  };

  enum Target { resume_file, dht_cache, directory };
  struct Case {
    const char* name;
    Target target;
    std::function<void(const std::string&)> forge;
    const char* note;  // PATH for the forged one's
  };
  const Case cases[] = {
    {"resume file of another user", resume_file, owner,
     "t.bin: ignoring resume file PATH: it is owned by uid 54321, not by you"},
    {"group-writable resume file", resume_file, mode(0620),
     "t.bin: ignoring resume file PATH: it is writable by group or others (mode 0620); checking all data"},
    {"world-writable resume file", resume_file, mode(0666),
     "t.bin: ignoring resume file PATH: it is writable by group or others (mode 0666)"},
    {"resume file over the cap", resume_file, huge,
     "t.bin: ignoring resume file PATH: it is larger than 64 MiB, the limit for a state file"},
    {"damaged resume file", resume_file, garbage, "t.bin: resume data PATH is damaged; checking all data"},
    {"DHT cache of another user", dht_cache, owner, "ignoring DHT cache PATH: it is owned by uid 54321, not by you"},
    {"world-writable DHT cache", dht_cache, mode(0602),
     "ignoring DHT cache PATH: it is writable by group or others (mode 0602); starting with no known nodes"},
    {"DHT cache over the cap", dht_cache, huge,
     "ignoring DHT cache PATH: it is larger than 64 MiB, the limit for a state file"},
    {"damaged DHT cache", dht_cache, garbage, "DHT cache PATH is damaged; starting with no known nodes"},
    {"state directory of another user", directory, owner,
     "not keeping state in PATH: it is owned by uid 54321, not by you (uid 0); give --state a directory of your own"},
    {"group-writable state directory", directory, mode(0770),
     "not keeping state in PATH: it is writable by group or others (mode 0770); run chmod go-w PATH"},
    {"state directory that is a file", directory, file, "not keeping state: PATH: Not a directory"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("another user") != std::string::npos && ::geteuid() != 0)
      continue;  // only root gives a file away
    std::filesystem::remove_all(state());
    const Outcome clean = get("clean");
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_TRUE(is_bencoded_map(m_resume) && is_bencoded_map(m_cache)) << clean.err;

    const std::string path = c.target == resume_file ? m_resume : c.target == dht_cache ? m_cache : state();
    const std::string resume = c.target == directory ? file_bytes(m_resume) : std::string();
    const std::string cache = c.target == directory ? file_bytes(m_cache) : std::string();
    ASSERT_NO_FATAL_FAILURE(c.forge(path));
    const Outcome run = get("forged");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::regex_replace(c.note, std::regex("PATH"), path)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("t.bin: complete"), std::string::npos) << run.err;
    // Only a resume file that is not trusted costs a full check.
    EXPECT_EQ(hashed_pieces(run.err), c.target == dht_cache ? 0 : 40) << run.err;
    // The 100 MiB file is never read: at most a few blocks more than a
    // run with good state.
    EXPECT_LT(run.peak_kib, clean.peak_kib + 16 * 1024) << "the refused file was read";

    if (c.target == directory) {
      // Nothing was written there.
      if (std::filesystem::is_directory(path)) {
        EXPECT_EQ(file_bytes(m_resume), resume);
        EXPECT_EQ(file_bytes(m_cache), cache);
      }
      continue;
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "not replaced";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(is_bencoded_map(path));
    const Outcome again = get("again");
    EXPECT_EQ(again.err.find("ignoring"), std::string::npos) << again.err;
    EXPECT_EQ(hashed_pieces(again.err), 0) << again.err;
  }
}

// Gets of one torrent at once on one state directory: each saves its
// resume file and the DHT cache while others start, which remove the
// temporaries of processes that are gone and no other.
TEST_F(StateFilesTest, processes_sharing_a_state_directory_leave_each_others_saves_alone) {
  ASSERT_EQ(get("first").status, 0);
  const std::string dead = std::to_string(gone_pid());
  // pid 1 lives as long as the machine.
  const std::vector<std::string> stale{m_cache + "." + dead + ".Ab3dEf", m_resume + "." + dead + ".x1Y2z3"};
  const std::vector<std::string> alive{m_cache + ".1.Ab3dEf", m_resume + ".1.x1Y2z3",
                                       // Another program's name: no pid of whose to ask.
                                       m_cache + ".Ab3dEf"};
  for (const std::string& path : stale)
    std::ofstream(path) << "d1:xi1ee";
  for (const std::string& path : alive)
    std::ofstream(path) << "d1:xi1ee";

  constexpr int runs = 24;
  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args{"timeout", "60"};
    const std::vector<std::string> get = get_args();
    args.insert(args.end(), get.begin(), get.end());
    pids.push_back(spawn_program(args, "/dev/null", m_dir / ("run" + std::to_string(i) + ".err")));
  }
  for (int i = 0; i < runs; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    const std::string err = m_dir.read("run" + std::to_string(i) + ".err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i << ":\n" << err;
    for (const char* failure : {"cannot save", "No such file", "ignoring", "damaged"})
      EXPECT_EQ(err.find(failure), std::string::npos) << "run " << i << ":\n" << err;
  }

  for (const std::string& path : stale)
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& path : alive)
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(is_bencoded_map(m_resume));
  EXPECT_TRUE(is_bencoded_map(m_cache));
  // The runs left no temporary of their own.
  size_t left = 0;
  for (const std::string& directory : {state(), state() + "/resume"})
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      left += entry.is_regular_file();
  EXPECT_EQ(left, 2 + alive.size());
}

}  // namespace
