// The state directory's files: read within a cap whatever the file claims
// or keeps giving, refused when they are no regular file, and the
// temporaries of a save removed only when the process that wrote them is
// gone.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capped_read.h"
#include "command.h"
#include "state_directory.h"
#include "support/temp_dir.h"

using namespace vandrel_cli;

namespace {

// The pid of a process that has ended; reaped, or left a zombie.
pid_t
gone_pid(bool reaped) {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  if (reaped) {
    ::waitpid(pid, nullptr, 0);
  } else {
    // Ended once it can be waited for, which leaves it as it is.
    siginfo_t info;
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  }
  return pid;
}

}  // namespace

TEST(CappedRead, StopsOnceTheLimitIsPassed) {
  TempDir dir;
  dir.write("exact", std::string(100000, 'x'));
  dir.write("over", std::string(100001, 'x'));
  struct {
    std::string path;
    bool whole;
  } cases[] = {
    {dir / "exact", true},
    {dir / "over", false},
    {"/dev/zero", false},  // endless, claiming no size
  };
  for (const auto& c : cases) {
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    std::string bytes;
    errno = 0;
    EXPECT_EQ(read_capped(fd, 100000, &bytes), c.whole) << c.path;
    EXPECT_LE(bytes.size(), 100000u) << c.path;
    if (!c.whole) {
      EXPECT_EQ(errno, EFBIG) << c.path;
    }
    ::close(fd);
  }
}

TEST(StateDirectory, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  for (const char* name : {"fifo", "directory"}) {
    std::string bytes;
    try {
      read_state_file(dir / name, &bytes);
      ADD_FAILURE() << name << " was read";
    } catch (const command_error& e) {
      EXPECT_STREQ(e.what(), "it is not a regular file") << name;
    }
  }
}

TEST(StateDirectory, OnlyTheTemporariesOfGoneProcessesAreRemoved) {
  TempDir dir;
  const std::string path = dir / "dht.cache";
  const std::string gone = std::to_string(gone_pid(true));
  const pid_t zombie = gone_pid(false);
  const std::string own = std::to_string(::getpid());
  // A live process, and a temporary of its pid written before it started,
  // as when a process died during a save and the pid went to another.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string reused = "dht.cache." + std::to_string(live) + ".z9Y8x7";
  dir.write(reused, "x");
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, (dir / reused).c_str(), hour_ago, 0), 0);
  struct {
    std::string name;
    bool removed;
  } cases[] = {
    {"dht.cache." + gone + ".a1B2c3", true},
    // Killed a moment ago, and not reaped yet.
    {"dht.cache." + std::to_string(zombie) + ".a1B2c3", true},
    // This process saves nothing while it removes them.
    {"dht.cache." + own + ".a1B2c3", true},
    // pid 1 lives as long as the machine: it may be saving now.
    {"dht.cache.1.a1B2c3", false},
    // Written by the live process, or by another before it got the pid.
    {"dht.cache." + std::to_string(live) + ".a1B2c3", false},
    {reused, true},
    // Not named by a process: no telling whose it is.
    {"dht.cache.a1B2c3", false},
    {"dht.cache." + gone + ".a1B2c", false},
    {"dht.cache.+" + gone + ".a1B2c3", false},
    {"dht.cache." + gone, false},
    {"other." + gone + ".a1B2c3", false},
    {"dht.cache", false},
  };
  for (const auto& c : cases)
    if (c.name != reused)
      dir.write(c.name, "x");
  remove_temporaries(path);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  ::waitpid(zombie, nullptr, 0);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}
