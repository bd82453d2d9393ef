// "vandrel get" of 1 GiB from a "vandrel seed" on loopback, killed with
// SIGKILL again and again: at set shares of the data, while it writes its
// resume file and just after. After each kill the resume file is whole and
// every piece it records is on disk; the next run finds all of them
// complete after its check and fetches only what is missing; stale
// temporary files are removed, and the last run ends with the seed's bytes.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/log_tail.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t data_size = uint64_t(1) << 30;
constexpr uint32_t piece_size = 1 << 20;
constexpr uint32_t piece_count = data_size / piece_size;
// A run that fetches everything lasts about 10 s at this rate.
const char max_down[] = "100M";
constexpr size_t buffer_size = 1 << 20;

// Writes size bytes of a xorshift generator to path, a buffer at a time.
void
write_random_file(const std::string& path, uint64_t size, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::vector<uint64_t> buffer(buffer_size / sizeof(uint64_t));
  uint64_t state = seed | 1;
  for (uint64_t done = 0; done < size; done += buffer_size) {
    for (uint64_t& word : buffer) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545F4914F6CDD1DULL;
    }
    ASSERT_EQ(::write(fd, buffer.data(), buffer_size), ssize_t(buffer_size));
  }
  ::close(fd);
}

std::string
file_text(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Whether length bytes at offset are the same in both files.
bool
same_range(int a, int b, uint64_t offset, uint64_t length) {
  static std::vector<char> first(buffer_size), second(buffer_size);
  while (length != 0) {
    const size_t n = std::min<uint64_t>(length, buffer_size);
    if (::pread(a, first.data(), n, off_t(offset)) != ssize_t(n) ||
        ::pread(b, second.data(), n, off_t(offset)) != ssize_t(n) || std::memcmp(first.data(), second.data(), n) != 0)
      return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Whether a process of the group runs still: one that has ended but is not
// reaped yet (a zombie, which the client takes as gone) does not count.
bool
group_lives(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream input(entry.path() / "stat");
    std::string line;
    std::getline(input, line);
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
      continue;
    // After the name: the state (3rd field), the parent (4th), the group (5th).
    std::istringstream fields(line.substr(name_end + 1));
    char state = 0;
    long parent = 0, process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z' && state != 'X')
      return true;
  }
  return false;
}

// A run of "vandrel get" under timeout(1), leading a process group of its
// own, so that one SIGKILL to the group ends timeout and the client at the
// same moment; killed the same way when the test ends first.
class GetRun {
public:
  GetRun(std::vector<std::string> args, const std::string& err_path) {
    args.insert(args.begin(), {"timeout", "--foreground", "120"});
    m_pid = spawn_program(args, "/dev/null", err_path, true);
  }
  ~GetRun() {
    if (m_pid > 0)
      kill();
  }
  GetRun(const GetRun&) = delete;
  GetRun& operator=(const GetRun&) = delete;

  // Whether it ended by itself; its status then in status().
  bool exited() {
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      m_pid = -1;
    }
    return m_pid <= 0;
  }
  int status() const { return m_status; }

  // Kills the group and waits, up to 30 s, until the client has ended too:
  // timeout(1) is reaped at once, but a client killed inside a system call
  // that waits on the disk (a save's fsync) lives on until it returns, and
  // the next run rightly keeps the temporaries of a live process.
  void kill() {
    ::kill(-m_pid, SIGKILL);
    reap(m_pid, 10, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (group_lives(m_pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_pid = -1;
  }

  int wait(double seconds) {
    m_status = reap(m_pid, seconds, true);
    m_pid = -1;
    return m_status;
  }

private:
  pid_t m_pid;
  int m_status = -1;
};

// The files created in a directory and renamed into it, as they happen.
class DirectoryWatch {
public:
  explicit DirectoryWatch(const std::string& directory) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify on " + directory + ": " + std::strerror(errno));
  }
  ~DirectoryWatch() { ::close(m_fd); }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // The events that arrived, waiting up to timeout_ms for the first: the
  // mask and the name of each.
  std::vector<std::pair<uint32_t, std::string>> take(int timeout_ms) {
    std::vector<std::pair<uint32_t, std::string>> events;
    if (!loopback::wait_for(m_fd, POLLIN, timeout_ms))
      return events;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(m_fd, buffer, sizeof(buffer))) > 0)
      for (const char* p = buffer; p < buffer + n;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
        events.emplace_back(event->mask, event->len != 0 ? std::string(event->name) : std::string());
        p += sizeof(inotify_event) + event->len;
      }
    return events;
  }

private:
  int m_fd;
};

// When a run is killed, once it has checked its data and the data on disk
// (of all runs together) reached share: at once, once it saved its state;
// on the creation of the next temporary file of a save; or a moment after
// the next save. A resume file has a bitfield by then: the kills that wait
// for a save come after one that waited.
struct Kill {
  enum Moment { at_share, during_save, after_save } moment;
  double share;
};

// What a resume file records.
struct Recorded {
  std::vector<bool> complete;
  uint32_t count = 0;
};

// The numbers of the verbose line that ends the check.
struct CheckLine {
  uint32_t hashed, complete, total;
};

class ResumeCrashTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef VANDREL_SANITIZED
    GTEST_SKIP() << "1 GiB through the sanitizers' build takes too long";
#endif
    for (const char* name : {"seed", "out", "seed-state", "state", "state/resume"})
      ASSERT_EQ(::mkdir((m_dir / name).c_str(), 0700), 0) << name;
    ASSERT_NO_FATAL_FAILURE(write_random_file(m_dir / "seed/f.bin", data_size, std::random_device()()));
    const RunResult made =
      run_program({VANDREL_CLI_PATH, "make", m_dir / "seed/f.bin", "-o", m_dir / "f.torrent", "--piece-size", "1M"},
                  m_dir / "make.out", m_dir / "make.err", 60);
    ASSERT_EQ(made.status, 0) << made.err;

    std::istringstream torrent(m_dir.read("f.torrent"));
    vandrel::Object metainfo;
    torrent >> metainfo;
    ASSERT_FALSE(torrent.fail());
    m_info_hash = vandrel::object_sha1(&metainfo.get_key("info"));
    const std::string hex = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(m_info_hash.c_str()));
    m_resume_name = hex + ".resume";

    m_seed =
      std::make_unique<Child>(std::vector<std::string>{VANDREL_CLI_PATH, "seed", m_dir / "f.torrent", m_dir / "seed",
                                                       "--port", "0", "--no-dht", "--state", m_dir / "seed-state"},
                              m_dir / "seed.err", 300);
    m_seed_port = listening_port(m_dir / "seed.err");
    ASSERT_NE(m_seed_port, 0) << m_dir.read("seed.err");
    // It serves once it has checked its data.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (m_dir.read("seed.err").find("100.0%") == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(m_dir.read("seed.err").find("100.0%"), std::string::npos) << m_dir.read("seed.err");
  }

  void TearDown() override {
    if (HasFailure())
      std::cout << "runs:\n" << m_history << tail_text("seed", m_dir.read("seed.err"), 20);
  }

  std::string resume_dir() const {
    return m_dir / "state/resume";
  }
  std::string resume_path() const {
    return resume_dir() + "/" + m_resume_name;
  }

  // NAME.PID.XXXXXX
  bool is_temporary(const std::string& name) const {
    static const std::regex pattern("\\.[0-9]+\\.[^.]{6}");
    return name.compare(0, m_resume_name.size(), m_resume_name) == 0 &&
           std::regex_match(name.substr(m_resume_name.size()), pattern);
  }

  // What "vandrel get" runs, the same command every time, on a port the
  // system chooses.
  std::vector<std::string> get_args() const {
    return {VANDREL_CLI_PATH,
            "get",
            m_dir / "f.torrent",
            "-o",
            m_dir / "out",
            "--peer",
            "127.0.0.1:" + std::to_string(m_seed_port),
            "--port",
            "0",
            "--no-dht",
            "--state",
            m_dir / "state",
            "--save-interval",
            "1",
            "--max-down",
            max_down,
            "--verbose"};
  }

  // The share of the data that the download's file has blocks for.
  double share_on_disk() const {
    struct stat st;
    if (::stat((m_dir / "out/f.bin").c_str(), &st) != 0)
      return 0;
    return double(st.st_blocks) * 512 / double(data_size);
  }

  // The line that ends the check of the run that wrote err, when it is there.
  static bool check_line(const std::string& err, CheckLine* line) {
    static const std::regex pattern("f\\.bin: hashed ([0-9]+) pieces? \\([^)]*\\) in [^;]*; ([0-9]+) of ([0-9]+) "
                                    "pieces complete");
    std::smatch match;
    if (!std::regex_search(err, match, pattern))
      return false;
    *line = CheckLine{uint32_t(std::stoul(match[1])), uint32_t(std::stoul(match[2])), uint32_t(std::stoul(match[3]))};
    return true;
  }

  // The names in the resume directory: every one the resume file or one of
  // its temporaries; those returned.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(resume_dir())) {
      const std::string name = entry.path().filename().string();
      if (is_temporary(name))
        found.push_back(name);
      else
        EXPECT_EQ(name, m_resume_name) << "a file that is neither the resume file nor one of its temporaries";
    }
    return found;
  }

  // The resume file, which must be a whole bencoded map describing this
  // download, with "clean" as given.
  Recorded read_resume(int64_t clean) const {
    Recorded recorded;
    recorded.complete.assign(piece_count, false);
    const std::string bytes = m_dir.read("state/resume/" + m_resume_name);
    std::istringstream input(bytes);
    vandrel::Object object;
    input >> object;
    EXPECT_FALSE(input.fail()) << "resume file of " << bytes.size() << " bytes does not parse";
    EXPECT_EQ(input.peek(), std::char_traits<char>::eof()) << "bytes after the map";
    if (input.fail() || !object.is_map()) {
      ADD_FAILURE() << "resume file is not a map";
      return recorded;
    }
    EXPECT_TRUE(object.has_key_string("info hash") && object.get_key_string("info hash") == m_info_hash);
    EXPECT_TRUE(object.has_key_value("clean") && object.get_key_value("clean") == clean);
    EXPECT_TRUE(object.has_key_list("file sizes") && object.get_key_list("file sizes").size() == 1 &&
                object.get_key_list("file sizes").front().as_value() == int64_t(data_size));

    if (object.has_key_string("bitfield")) {
      const std::string& bits = object.get_key_string("bitfield");
      EXPECT_EQ(bits.size(), (piece_count + 7) / 8) << "bitfield length";
      for (uint32_t i = 0; i < piece_count && i / 8 < bits.size(); ++i)
        if (uint8_t(bits[i / 8]) & (0x80 >> (i % 8))) {
          recorded.complete[i] = true;
          ++recorded.count;
        }
      EXPECT_NE(recorded.count, 0u) << "a bitfield of no piece is written as 0";
      EXPECT_NE(recorded.count, piece_count) << "a bitfield of every piece is written as the count";
    } else if (object.has_key_value("bitfield")) {
      const int64_t count = object.get_key_value("bitfield");
      EXPECT_TRUE(count == 0 || count == piece_count) << count;
      if (count == piece_count) {
        recorded.complete.assign(piece_count, true);
        recorded.count = piece_count;
      }
    } else {
      ADD_FAILURE() << "no bitfield after a save";
    }

    const bool has_files = object.has_key_list("files") && object.get_key_list("files").size() == 1 &&
                           object.get_key_list("files").front().is_map() &&
                           object.get_key_list("files").front().has_key_value("completed");
    EXPECT_TRUE(has_files);
    if (has_files) {
      EXPECT_EQ(object.get_key_list("files").front().get_key_value("completed"), int64_t(recorded.count));
    }
    return recorded;
  }

  // Every piece recorded holds the seed's bytes.
  void expect_on_disk(const Recorded& recorded) const {
    const int seed = ::open((m_dir / "seed/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((m_dir / "out/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(seed, 0);
    ASSERT_GE(out, 0);
    uint32_t wrong = 0, first_wrong = 0;
    for (uint32_t i = 0; i < piece_count; ++i)
      if (recorded.complete[i] && !same_range(seed, out, uint64_t(i) * piece_size, piece_size) && wrong++ == 0)
        first_wrong = i;
    ::close(seed);
    ::close(out);
    EXPECT_EQ(wrong, 0u) << "pieces recorded complete whose data is not the seed's, the first " << first_wrong;
  }

  // Runs "vandrel get" until the kill, checking on the way that its check
  // found every piece the last run recorded and removed the temporaries the
  // last run left. False when the run ended by itself first.
  bool run_and_kill(const Kill& kill, size_t index, std::mt19937& random) {
    const std::string err = m_dir / ("get" + std::to_string(index) + ".err");
    DirectoryWatch watch(resume_dir());
    GetRun run(get_args(), err);
    bool checked = false;
    unsigned int saves = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    const auto kill_now = [&](const char* what) {
      run.kill();
      m_history += "run " + std::to_string(index) + ": killed " + what + " at " +
                   std::to_string(int(share_on_disk() * 100)) + "% on disk after " + std::to_string(saves) + " saves\n";
      return true;
    };

    while (Clock::now() < deadline) {
      for (const auto& event : watch.take(5)) {
        if (!checked)
          continue;
        const bool due = m_saved && share_on_disk() >= kill.share;
        if (event.first & IN_CREATE && is_temporary(event.second) && kill.moment == Kill::during_save && due)
          return kill_now("while saving");
        if (event.first & IN_MOVED_TO && event.second == m_resume_name) {
          if (kill.moment == Kill::after_save && due) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
            return kill_now("after a save");
          }
          ++saves;
          m_saved = true;
        }
      }
      if (run.exited()) {
        m_history += "run " + std::to_string(index) + ": ended by itself with status " + std::to_string(run.status()) +
                     tail_text("its output", file_text(err), 20);
        return false;
      }
      if (!checked) {
        CheckLine line;
        if (check_line(file_text(err), &line)) {
          checked = true;
          // The saves before the check, from the loading, are not counted.
          watch.take(0);
          expect_found(line, index);
        }
      }
      if (checked && kill.moment == Kill::at_share && saves != 0 && share_on_disk() >= kill.share)
        return kill_now("at its share");
    }
    ADD_FAILURE() << "run " << index << " met no moment to kill it in 90 s" << tail_text("its output", file_text(err));
    return false;
  }

  // The check of run index found what the killed run before it recorded,
  // after the temporaries it left were removed.
  void expect_found(const CheckLine& line, size_t index) {
    m_history += "run " + std::to_string(index) + ": hashed " + std::to_string(line.hashed) + ", " +
                 std::to_string(line.complete) + " of " + std::to_string(line.total) + " complete\n";
    EXPECT_EQ(line.total, piece_count);
    EXPECT_GE(line.complete, m_recorded.count) << "run " << index << " lost pieces that the killed run recorded";
    for (const std::string& name : m_left)
      EXPECT_FALSE(std::filesystem::exists(resume_dir() + "/" + name))
        << "run " << index << " kept the stale temporary " << name;
  }

  // After a kill: the resume directory holds the whole resume file and
  // temporaries only, and the file records at least what the last one did,
  // all of it on disk.
  void inspect_after_kill(size_t index) {
    SCOPED_TRACE("after the kill of run " + std::to_string(index));
    m_left = temporaries();
    ASSERT_TRUE(std::filesystem::exists(resume_path()));
    const Recorded recorded = read_resume(0);
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < piece_count; ++i)
      dropped += m_recorded.complete[i] && !recorded.complete[i];
    EXPECT_EQ(dropped, 0u) << "pieces recorded before that the resume file no longer records";
    expect_on_disk(recorded);
    m_history += "run " + std::to_string(index) + ": resume file records " + std::to_string(recorded.count) +
                 " pieces, " + std::to_string(m_left.size()) + " temporaries left\n";
    m_recorded = recorded;
  }

  TempDir m_dir;
  std::string m_info_hash;  // raw
  std::string m_resume_name;
  uint16_t m_seed_port = 0;
  std::unique_ptr<Child> m_seed;
  Recorded m_recorded{std::vector<bool>(piece_count, false), 0};  // by the last killed run
  std::vector<std::string> m_left;                                // the temporaries the last killed run left
  bool m_saved = false;                                           // a run saved its state after its check
  std::string m_history;
};

TEST_F(ResumeCrashTest, every_kill_leaves_a_whole_resume_file_that_the_next_run_trusts) {
  const unsigned int seed = std::random_device()();
  SCOPED_TRACE("kill timing seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto near = [&random](double share) { return share + double(random() % 61) / 1000 - 0.03; };
  // A run fetches a tenth of the data a second at most, so the run before
  // the last kill leaves enough to kill it before the end.
  const Kill kills[] = {
    {Kill::at_share, near(0.10)},   {Kill::during_save, near(0.22)}, {Kill::at_share, near(0.45)},
    {Kill::after_save, near(0.55)}, {Kill::during_save, near(0.65)}, {Kill::at_share, near(0.80)},
  };

  size_t index = 0;
  for (const Kill& kill : kills) {
    ++index;
    if (!run_and_kill(kill, index, random))
      break;
    ASSERT_NO_FATAL_FAILURE(inspect_after_kill(index));
    if (index == 1) {
      // A save cut short by the crash of a process that is gone, as the
      // next run may find it.
      const pid_t gone = ::fork();
      if (gone == 0)
        ::_exit(0);
      ::waitpid(gone, nullptr, 0);
      const std::string stale = m_resume_name + "." + std::to_string(gone) + ".crash1";
      const std::string bytes = m_dir.read("state/resume/" + m_resume_name);
      m_dir.write("state/resume/" + stale, bytes.substr(0, bytes.size() / 2));
      m_left.push_back(stale);
    }
  }
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(index, std::size(kills)) << "the download ended before its last kill";

  // The same command to the end: it fetches only what the last kill left
  // missing.
  const std::string err = "get-last.err";
  GetRun last(get_args(), m_dir / err);
  ASSERT_EQ(last.wait(120), 0) << tail_text("last run", m_dir.read(err));
  const std::string output = m_dir.read(err);
  CheckLine line;
  ASSERT_TRUE(check_line(output, &line)) << tail_text("last run", output);
  expect_found(line, index + 1);
  std::smatch match;
  uint64_t fetched = 0;
  if (std::regex_search(output, match, std::regex("f\\.bin: complete, ([0-9.]+) (B|KiB|MiB|GiB) downloaded"))) {
    const double units[] = {1, 1024, 1024 * 1024, 1024 * 1024 * 1024};
    const std::string unit = match[2];
    const size_t u = unit == "B" ? 0 : unit == "KiB" ? 1 : unit == "MiB" ? 2 : 3;
    // One decimal: up to half a tenth of the unit more than what was fetched.
    fetched = uint64_t(std::max(0.0, std::stod(match[1]) - 0.05) * units[u]);
  } else {
    ASSERT_NE(output.find("f.bin: complete"), std::string::npos) << tail_text("last run", output);
  }
  m_history += "last run: " + std::to_string(fetched >> 20) + " MiB downloaded\n";
  EXPECT_LE(fetched, uint64_t(piece_count - line.complete) * piece_size) << tail_text("last run", output);
  EXPECT_LE(fetched, uint64_t(piece_count - m_recorded.count) * piece_size);

  // The run left the resume file of a complete download that stopped in
  // good order, and no temporary.
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(read_resume(1).count, piece_count);

  // No run found the resume file damaged or failed to save it.
  for (size_t i = 1; i <= index + 1; ++i) {
    const std::string text = m_dir.read(i <= index ? "get" + std::to_string(i) + ".err" : err);
    for (const char* note : {"damaged", "ignoring resume data", "cannot save", "cannot read"})
      EXPECT_EQ(text.find(note), std::string::npos) << "run " << i << tail_text("its output", text, 20, note);
  }

  const int seed_fd = ::open((m_dir / "seed/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open((m_dir / "out/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::fstat(out_fd, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), data_size);
  EXPECT_TRUE(same_range(seed_fd, out_fd, 0, data_size)) << "the downloaded file differs from the seed's";
  ::close(seed_fd);
  ::close(out_fd);
}

}  // namespace
