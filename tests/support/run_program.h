#ifndef VANDREL_TESTS_SUPPORT_RUN_PROGRAM_H
#define VANDREL_TESTS_SUPPORT_RUN_PROGRAM_H

// Runs a program as a child process under timeout(1) and collects its exit
// code and output, for tests of the command-line client and of the torrent
// tools it is compared with.

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct RunResult {
  int status;  // exit code, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts args[0] with args, found on PATH, as a child with standard input
// from /dev/null and standard output and error into the files out_path and
// err_path (overwritten; one file when they are the same path). With
// own_group the child leads a process group of its own, so that a signal to
// -pid reaches it and everything it starts. Given an input descriptor,
// the child reads from it in place of /dev/null. Returns the child's pid.
inline pid_t
spawn_program(std::vector<std::string> args, const std::string& out_path, const std::string& err_path,
              bool own_group = false, int input = -1) {
  // Emptied before the fork, so that a reader started next never sees what
  // an earlier program left in them.
  for (const std::string& path : {out_path, err_path})
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;

  if (own_group)
    ::setpgid(0, 0);

  const int in_fd = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = err_path == out_path ? out_fd : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Runs args[0] with args, found on PATH, for at most timeout_seconds;
// standard output and error pass through files out_path and err_path, which
// are overwritten, and standard input is /dev/null.
inline RunResult
run_program(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
            int timeout_seconds = 30) {
  std::vector<std::string> full{"timeout", std::to_string(timeout_seconds)};
  full.insert(full.end(), args.begin(), args.end());

  int status = 0;
  ::waitpid(spawn_program(full, out_path, err_path), &status, 0);
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  };
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out_path), read(err_path)};
}

#endif
