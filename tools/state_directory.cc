/*
 * Finds the directory for the client's state, creates it, and reads and replaces files by path. A
 * read returns false for an absent file and throws for one it cannot open; the map functions add
 * bencoding on top of the byte functions. A write fills a temporary file beside the target, syncs
 * it and renames it over the target. The cleanup of leftovers recognizes them by the suffix that
 * the write uses. Failures are reported through errno, so it has to survive the steps before the
 * throw.
 */
#include "state_directory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel_cli {
namespace {

// The suffix of replace_file()'s temporary files, X for a character of
// mkostemp's choice.
const char temporary_suffix[] = ".XXXXXX";

[[noreturn]] void
throw_failure(const std::string& path) {
  throw command_error(exit_failure, errno_message(path));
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

void
replace_file(const std::string& path, const std::string& bytes) {
  // A name of its own, so that two processes saving at once each rename
  // a whole file.
  std::string temporary = path + temporary_suffix;
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0)
    throw_failure(path);

  // The data must be on the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    // close() and unlink() may change errno, which the message needs.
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
  const std::string prefix = target.filename().string();
  // The sizeof counts the terminating null: for "abc" the length is 3 + 8 - 1 = 10.
  const size_t length = prefix.size() + sizeof(temporary_suffix) - 1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == length && name.compare(0, prefix.size() + 1, prefix + ".") == 0)
      std::filesystem::remove(entry.path(), error);
  }
}

bool
read_state_file(const std::string& path, std::string* bytes) {
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    if (errno == ENOENT)
      return false;
    throw_failure(path);
  }

  // An empty file sets failbit on content, not on input, so it yields true and no bytes.
  std::ostringstream content;
  content << input.rdbuf();
  if (input.bad())
    throw_failure(path);
  *bytes = content.str();
  return true;
}

bool
read_state_map(const std::string& path, vandrel::Object* map) {
  std::string bytes;
  if (!read_state_file(path, &bytes))
    return false;

  std::istringstream input(bytes);
  input >> *map;
  // Unusable content still returns true: the file exists, and the cleared map tells the caller it
  // held nothing usable.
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
