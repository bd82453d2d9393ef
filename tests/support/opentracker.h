#ifndef VANDREL_TESTS_SUPPORT_OPENTRACKER_H
#define VANDREL_TESTS_SUPPORT_OPENTRACKER_H

// Debian's opentracker as the tracker of tests on loopback.

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// opentracker on 127.0.0.1 (or the address given, such as one of the
// test's own, loopback::OwnHost), HTTP and UDP on port, that serves the info
// hashes (hex) of its whitelist, for at most seconds. Started by root, it
// chroots into a directory of its own, where the whitelist lies, and runs
// as nobody; started by another user it reads the whitelist where it is.
// It keeps every peer that never said it stopped: a test starts its own.
// Given an address and a command prefix ("ip netns exec HOST"), it runs
// there instead, bound to that address.
class Opentracker {
public:
  // Throws std::runtime_error when it does not listen within 5 seconds.
  Opentracker(uint16_t port, const std::vector<std::string>& whitelist, int seconds = 60,
              const std::string& address = "127.0.0.1", const std::vector<std::string>& prefix = {})
      : m_port(port),
        m_address(address),
        m_prefix(prefix) {
    std::string lines;
    for (const std::string& hash : whitelist)
      lines += hash + "\n";
    m_dir.write("whitelist.txt", lines);
    ::chmod(m_dir.path().c_str(), 0755);
    ::chmod((m_dir / "whitelist.txt").c_str(), 0644);

    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{"opentracker", "-i", address, "-p", port_text, "-P", port_text};
    if (::geteuid() == 0)
      args.insert(args.end(), {"-d", m_dir.path(), "-u", "nobody", "-w", "/whitelist.txt"});
    else
      args.insert(args.end(), {"-w", m_dir / "whitelist.txt"});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    m_process.reset(new Child(args, "/dev/null", seconds));
    if (!(prefix.empty() ? accepts_connections(port, 5, host()) : listens_soon(5)))
      throw std::runtime_error("opentracker did not start");
  }

  std::string announce_url() const { return "http://" + m_address + ":" + std::to_string(m_port) + "/announce"; }

  // The count of seeders the tracker has for the info hash (raw), -1
  // without an answer: an announce of a leech that leaves at once, so that
  // it is counted nowhere.
  int seeders(const std::string& info_hash) const {
    const std::string answer = get(observer_announce(info_hash) + "&event=stopped");
    const size_t key = answer.find("8:completei");
    return key == std::string::npos ? -1 : std::atoi(answer.c_str() + key + 11);
  }

  // The peers the tracker hands out for the info hash (raw), each as
  // "A.B.C.D:PORT": the answer to the started announce of a leech on
  // port 1, which lists that leech too and then leaves.
  std::vector<std::string> peers(const std::string& info_hash) const {
    const std::string answer = get(observer_announce(info_hash) + "&event=started");
    get(observer_announce(info_hash) + "&event=stopped");

    std::vector<std::string> peers;
    const size_t key = answer.find("5:peers");
    const size_t colon = key == std::string::npos ? key : answer.find(':', key + 7);
    if (colon == std::string::npos)
      return peers;
    const std::string compact = answer.substr(colon + 1, std::atoi(answer.c_str() + key + 7));
    for (size_t at = 0; at + 6 <= compact.size(); at += 6) {
      const auto byte = [&compact, at](size_t i) { return static_cast<unsigned char>(compact[at + i]); };
      peers.push_back(std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." + std::to_string(byte(2)) + "." +
                      std::to_string(byte(3)) + ":" + std::to_string(byte(4) << 8 | byte(5)));
    }
    return peers;
  }

private:
  static std::string observer_announce(const std::string& info_hash) {
    return "/announce?info_hash=" + escape(info_hash) +
           "&peer_id=-TT0000-observer0000&port=1&uploaded=0&downloaded=0&left=1&compact=1";
  }

  static std::string escape(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes)
      text += std::string("%") + digits[c >> 4] + digits[c & 15];
    return text;
  }

  // The address it is bound to, in host order.
  uint32_t host() const {
    in_addr address = {};
    ::inet_pton(AF_INET, m_address.c_str(), &address);
    return ntohl(address.s_addr);
  }

  bool listens_soon(double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!is_listening(m_port, m_prefix)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      ::usleep(20000);
    }
    return true;
  }

  // The whole answer to GET path, headers included (without them through
  // curl in the tracker's host).
  std::string get(const std::string& path) const {
    if (!m_prefix.empty()) {
      std::vector<std::string> args = m_prefix;
      const std::string url = "http://" + m_address + ":" + std::to_string(m_port) + path;
      args.insert(args.end(), {"curl", "-s", "--max-time", "5", url});
      return run_program(args, m_dir / "curl.out", m_dir / "curl.err", 10).out;
    }
    const int fd = loopback::connect_to(m_port, host());
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + m_address + "\r\n\r\n";
    std::string answer;
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char data[4096];
      ssize_t n;
      for (int reads = 0; reads < 100 && loopback::wait_for(fd, POLLIN) && (n = ::read(fd, data, sizeof(data))) > 0;
           reads++)
        answer.append(data, n);
    }
    ::close(fd);
    return answer;
  }

  TempDir m_dir;
  uint16_t m_port;
  std::string m_address;
  std::vector<std::string> m_prefix;
  std::unique_ptr<Child> m_process;
};

#endif
