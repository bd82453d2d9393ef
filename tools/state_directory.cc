#include "state_directory.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "capped_read.h"
#include "command.h"
#include "console.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel_cli {
namespace {

// The end of replace_file()'s temporary files, after PATH.PID: X for a
// character of mkostemp's choice.
const char temporary_suffix[] = ".XXXXXX";

[[noreturn]] void
throw_failure(const std::string& path) {
  throw command_error(exit_failure, errno_message(path));
}

// The descriptor, closed when it goes out of scope.
class Descriptor {
public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return m_fd; }

private:
  int m_fd;
};

// Bytes read as a stream where they are, without a copy.
class MemoryBuffer : public std::streambuf {
public:
  explicit MemoryBuffer(std::string& bytes) { setg(&bytes[0], &bytes[0], &bytes[0] + bytes.size()); }
};

// Why what st describes may not be trusted with the user's state: another
// user owns it, or a group or other users may write to it; empty when it
// may.
std::string
owner_problem(const struct stat& st) {
  if (st.st_uid == ::geteuid())
    return std::string();
  return "it is owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " + std::to_string(::geteuid()) + ")";
}

std::string
mode_problem(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return std::string();
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", unsigned(st.st_mode & 07777));
  return std::string("it is writable by group or others (mode ") + mode + ")";
}

std::string
too_large() {
  return std::string("it is larger than ") + max_read_size_text + ", the limit for a state file";
}

// Why the state file that st describes is refused; empty when it is not.
std::string
file_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return "it is not a regular file";
  const std::string owner = owner_problem(st);
  if (!owner.empty())
    return owner;
  const std::string mode = mode_problem(st);
  if (!mode.empty())
    return mode;
  if (uint64_t(st.st_size) > max_read_size)
    return too_large();
  return std::string();
}

[[noreturn]] void
throw_refusal(const std::string& reason) {
  throw command_error(exit_failure, reason);
}

// The process id of a temporary's name, its part after "PATH.": PID.XXXXXX;
// 0 when the name is not one of a temporary.
pid_t
temporary_pid(const std::string& rest) {
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 10 || rest.size() - dot != sizeof(temporary_suffix) - 1 ||
      rest.find_first_not_of("0123456789") != dot)
    return 0;
  const unsigned long pid = std::strtoul(rest.c_str(), nullptr, 10);
  return pid > 0 && pid <= 0x7fffffff ? pid_t(pid) : 0;
}

// What /proc/PID/stat says of a process: its state letter and when it
// started, in clock ticks since the machine booted; false when it cannot be
// read.
bool
process_stat(pid_t pid, char* state, uint64_t* start_ticks) {
  std::ifstream input("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(input, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos)
    return false;
  // After the name in parentheses (the 2nd field): the state is the 3rd
  // field, the start time the 22nd.
  std::istringstream fields(line.substr(name_end + 1));
  std::string skipped;
  fields >> *state;
  for (int field = 4; field < 22; ++field)
    fields >> skipped;
  return bool(fields >> *start_ticks);
}

// The time of the real-time clock, in seconds, at which a process started
// start_ticks after the machine booted; never later than it did.
double
start_time(uint64_t start_ticks) {
  timespec real = {}, boot = {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double booted = double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
  return booted + double(start_ticks) / double(::sysconf(_SC_CLK_TCK));
}

// How much later than a temporary's modification time the process that
// wrote it may seem to have started: the time of a write lags behind the
// clock by up to a scheduler tick.
constexpr double start_time_slack = 0.02;

// Whether the process that named a temporary last written at written (in
// seconds of the real-time clock) is gone. One that cannot be signalled
// because it is another user's lives; one killed a moment ago lingers as a
// zombie until its parent reaps it, but runs no more; one that started
// after the temporary was written has only been given the pid again, as
// pids wrap; this one saves nothing while it removes its leftovers.
bool
is_gone(pid_t pid, double written) {
  if (pid == ::getpid())
    return true;
  if (::kill(pid, 0) != 0)
    return errno == ESRCH;
  char state = 0;
  uint64_t start_ticks = 0;
  if (!process_stat(pid, &state, &start_ticks))
    return false;
  return state == 'Z' || start_time(start_ticks) > written + start_time_slack;
}

// The modification time of path in seconds of the real-time clock; false
// when path cannot be examined.
bool
modification_time(const std::string& path, double* seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return false;
  *seconds = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
  return true;
}

// Writes all of bytes to fd; false with errno set when it cannot.
bool
write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part: when 4 of 10 bytes go out, the next pass offers the 6 from
    // offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

// "a/b" gives "a", "/a" gives "/" and "a" gives "."; "/" and "." are their own parents, which ends
// the recursion of make_state_directory().
std::string
parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename reaches the disk with its directory.
void
sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void
add_state_option(CLI::App* command, std::string* directory) {
  command
    ->add_option("--state", *directory,
                 "Directory for what the client keeps between runs (default $XDG_STATE_HOME/vandrel or "
                 "~/.local/state/vandrel)")
    ->type_name("DIR");
}

std::string
state_directory(const std::string& option) {
  if (!option.empty())
    return option;

  const char* state_home = std::getenv("XDG_STATE_HOME");
  // An empty or relative value counts as unset, so HOME is tried next.
  if (state_home != nullptr && state_home[0] == '/')
    return std::string(state_home) + "/vandrel";

  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/vandrel";

  throw_usage("no state directory: set HOME or XDG_STATE_HOME, or give --state DIR");
}

void
make_state_directory(const std::string& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      throw_failure(directory);
    }
    return;
  }

  const std::string parent = parent_of(directory);
  if (parent != directory)
    make_state_directory(parent);

  // Another process may have made the directory since the stat(), so EEXIST is no failure.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw_failure(directory);
}

std::string
prepare_state_directory(const std::string& directory) {
  struct stat st;
  try {
    make_state_directory(directory);
    if (::stat(directory.c_str(), &st) != 0)
      throw_failure(directory);
  } catch (const command_error& e) {
    return std::string("not keeping state: ") + e.what();
  }

  const std::string owner = owner_problem(st);
  if (!owner.empty())
    return "not keeping state in " + directory + ": " + owner + "; give --state a directory of your own";
  const std::string mode = mode_problem(st);
  if (!mode.empty())
    return "not keeping state in " + directory + ": " + mode + "; run chmod go-w " + directory;
  return std::string();
}

std::string
usable_state_directory(const std::string& option, Console* console) {
  std::string directory;
  try {
    directory = state_directory(option);
  } catch (const command_error& e) {
    console->note(std::string("not keeping state: ") + e.what());
    return std::string();
  }

  const std::string problem = prepare_state_directory(directory);
  if (!problem.empty()) {
    console->note(problem);
    return std::string();
  }
  return directory;
}

void
replace_file(const std::string& path, const std::string& bytes) {
  // A name of its own, so that two processes saving at once each rename
  // a whole file, and that of this process, so that another one at its
  // start can tell it from the leftovers of a process that died.
  std::string temporary = path + "." + std::to_string(::getpid()) + temporary_suffix;
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0)
    throw_failure(path);

  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    throw_failure(temporary);
  }
  ::close(fd);

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    throw_failure(path);
  }
  sync_directory(parent_of(path));
}

void
remove_temporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const pid_t pid = temporary_pid(name.substr(prefix.size()));
    double written = 0;
    if (pid != 0 && modification_time(entry.path().string(), &written) && is_gone(pid, written))
      std::filesystem::remove(entry.path(), error);
  }
}

bool
read_state_file(const std::string& path, std::string* bytes) {
  // Not blocking on a pipe put in its place, which is refused below.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return false;
    throw_refusal(std::strerror(errno));
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    throw_refusal(std::strerror(errno));
  const std::string problem = file_problem(st);
  if (!problem.empty())
    throw_refusal(problem);

  // The size may have grown since: the read stops at the limit all the same.
  if (!read_capped(fd.get(), max_read_size, bytes)) {
    const int error = errno;
    bytes->clear();
    throw_refusal(error == EFBIG ? too_large() : std::string(std::strerror(error)));
  }
  return true;
}

bool
read_state_map(const std::string& path, vandrel::Object* map) {
  std::string bytes;
  if (!read_state_file(path, &bytes))
    return false;

  MemoryBuffer buffer(bytes);
  std::istream input(&buffer);
  input >> *map;
  if (input.fail() || !map->is_map())
    map->clear();
  return true;
}

void
replace_state_map(const std::string& path, const vandrel::Object& map) {
  std::ostringstream bytes;
  bytes << map;
  replace_file(path, bytes.str());
}

}  // namespace vandrel_cli
