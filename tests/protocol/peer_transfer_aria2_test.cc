// A download of ours fetches a torrent from Debian's aria2c seeding it on
// 127.0.0.1 (a torrent made by mktorrent).

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "protocol/handshake_support.h"
#include "support/run_program.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

constexpr uint32_t data_size = 300000;  // 10 chunks of 32 KiB, the last short
constexpr int aria2_seconds = 30;

bool
is_listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  return false;
}

// aria2c seeding the torrent from dir under timeout(1), in a process group
// of its own that is stopped (and waited for) when it goes out of scope.
class Aria2Seed {
public:
  Aria2Seed(const std::string& torrent, const std::string& dir, uint16_t port, const std::string& log) {
    std::vector<std::string> args{"timeout", std::to_string(aria2_seconds), "aria2c", "-d", dir, torrent,
                                  "--check-integrity=true", "--bt-hash-check-seed=true", "--seed-ratio=0.0",
                                  "--stop=" + std::to_string(aria2_seconds), "--enable-dht=false",
                                  "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                  "--listen-port=" + std::to_string(port), "--interface=127.0.0.1",
                                  "--disable-ipv6=true", "--summary-interval=0", "--console-log-level=warn",
                                  "--bt-require-crypto=false"};
    m_pid = ::fork();
    if (m_pid != 0)
      return;
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~Aria2Seed() {
    ::kill(-m_pid, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
      ::usleep(10000);
    if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Aria2Seed(const Aria2Seed&) = delete;
  Aria2Seed& operator=(const Aria2Seed&) = delete;

private:
  pid_t m_pid;
};

} // namespace

TEST_F(HandshakeTest, DownloadCompletesFromAnAria2Seed) {
  ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
  std::string data(data_size, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char((i * 7919) >> 3);
  m_dir.write("seed/data.bin", data);
  RunResult made = run_program({"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-o",
                                m_dir / "t.torrent", m_dir / "seed/data.bin"},
                               m_dir / "mktorrent.out", m_dir / "mktorrent.err");
  ASSERT_EQ(made.status, 0) << made.err;

  const uint16_t aria2_port = loopback::free_ports(1);
  Aria2Seed seed(m_dir / "t.torrent", m_dir / "seed", aria2_port, m_dir / "aria2c.log");
  ASSERT_TRUE(run_until([&] { return is_listening(aria2_port); }, 1000)) << m_dir.read("aria2c.log");

  std::ifstream input(m_dir / "t.torrent", std::ios::binary);
  Object* metainfo = new Object;
  input >> *metainfo;
  start_metainfo(metainfo, m_dir / "leech");
  bool done = false;
  m_download.signal_download_done([&] { done = true; });
  add_peer(aria2_port);

  ASSERT_TRUE(run_until([&] { return done; }, 2000)) << m_dir.read("aria2c.log");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 10u);
  EXPECT_EQ(m_dir.read("leech/data.bin"), data);
}
