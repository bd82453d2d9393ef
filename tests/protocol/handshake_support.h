#ifndef VANDREL_TESTS_PROTOCOL_HANDSHAKE_SUPPORT_H
#define VANDREL_TESTS_PROTOCOL_HANDSHAKE_SUPPORT_H

// The far end of handshake tests: a download of the library, listening on
// 127.0.0.1, driven by bounded passes of a select loop, and raw sockets
// that speak the wire bytes from the test.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_main.h"
#include "download/download_wrapper.h"
#include "net/socket_address_key.h"
#include "protocol/handshake.h"
#include "protocol/handshake_manager.h"
#include "support/library.h"
#include "support/loopback.h"
#include "support/torrent.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

namespace handshake_test {

// One entry of the handshake log.
struct LogEntry {
  int message;
  int error;
  bool hash;  // an info hash came with it

  bool operator==(const LogEntry& o) const { return message == o.message && error == o.error && hash == o.hash; }
};

inline std::ostream&
operator<<(std::ostream& out, const LogEntry& e) {
  return out << "{" << e.message << ", " << vandrel::strerror(e.error) << (e.hash ? ", hash}" : "}");
}

typedef std::vector<LogEntry> Log;

constexpr int incoming = vandrel::ConnectionManager::handshake_incoming;
constexpr int outgoing = vandrel::ConnectionManager::handshake_outgoing;
constexpr int outgoing_encrypted = vandrel::ConnectionManager::handshake_outgoing_encrypted;
constexpr int outgoing_proxy = vandrel::ConnectionManager::handshake_outgoing_proxy;
constexpr int success = vandrel::ConnectionManager::handshake_success;
constexpr int dropped = vandrel::ConnectionManager::handshake_dropped;
constexpr int failed = vandrel::ConnectionManager::handshake_failed;
constexpr int retry_plaintext = vandrel::ConnectionManager::handshake_retry_plaintext;
constexpr int retry_encrypted = vandrel::ConnectionManager::handshake_retry_encrypted;

inline std::string
be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The 68-byte handshake with all reserved bits clear.
inline std::string
wire_handshake(const std::string& hash, const std::string& id, const std::string& reserved = std::string(8, '\0')) {
  return "\x13"
         "BitTorrent protocol" +
         reserved + hash + id;
}

// The handshake the library sends: the extension protocol's bit set.
inline std::string
our_handshake(const std::string& hash, const std::string& id) {
  return wire_handshake(hash, id, std::string("\0\0\0\0\0\x10\0\0", 8));
}

inline std::string
wire_bitfield(const std::string& bits) {
  return be32(uint32_t(bits.size() + 1)) + "\x05" + bits;
}

// A message with its length prefix: the id, then the payload.
inline std::string
wire_message(char id, const std::string& payload = "") {
  return be32(uint32_t(payload.size() + 1)) + id + payload;
}

// The reserved bytes with the extension protocol's bit.
const std::string ext_reserved("\0\0\0\0\0\x10\0\0", 8);

// An extension message: the extension id, then the payload.
inline std::string
ext_message(uint8_t id, const std::string& payload) {
  return wire_message(20, std::string(1, char(id)) + payload);
}

// The big-endian 32-bit value at offset at of bytes.
inline uint32_t
wire_be32_at(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// The whole messages (without their length prefix) in bytes from offset
// at on, advancing at past them; a message cut short stays for later.
inline std::vector<std::string>
take_wire_messages(const std::string& bytes, size_t* at) {
  std::vector<std::string> out;
  while (bytes.size() >= *at + 4 && bytes.size() - *at - 4 >= wire_be32_at(bytes, *at)) {
    out.push_back(bytes.substr(*at + 4, wire_be32_at(bytes, *at)));
    *at += 4 + out.back().size();
  }
  return out;
}

const std::string keep_alive(4, '\0');
// Another client's id, of the library's own shape.
const std::string peer_id = "-vd0C60-remotepeer01";

// A blocking socket of the test, read without blocking so that the
// library's loop keeps running while it waits.
class RawPeer {
public:
  explicit RawPeer(int fd) : m_fd(fd) {}
  ~RawPeer() { ::close(m_fd); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Connects to 127.0.0.1:port from the loopback address given.
  static int connect_from(uint32_t source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ulex::socket_address local = ulex::socket_address::make_inet(source, 0);
    ulex::socket_address remote = loopback::address(port);
    if (::bind(fd, local.c_sockaddr(), local.length()) != 0 || ::connect(fd, remote.c_sockaddr(), remote.length()) != 0)
      throw std::runtime_error("connect failed");
    return fd;
  }

  int fd() const { return m_fd; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // Collects whatever has arrived; notes the end of the stream.
  void pump() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
      m_received.append(buffer, n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      m_closed = true;
  }

  const std::string& received() const { return m_received; }
  bool closed() const { return m_closed; }

private:
  int m_fd;
  std::string m_received;
  bool m_closed = false;
};

// A started download over a small torrent of 6 chunks (the last byte of the
// bitfield has 2 spare bits), complete or empty, listening on 127.0.0.1.
class HandshakeTest : public LibraryTest {
protected:
  static constexpr uint32_t chunks = 6;

  void SetUp() override {
    LibraryTest::SetUp();
    connections()->set_bind_address(loopback::address(0).c_sockaddr());
    connections()->signal_handshake_log().connect(
      [this](const sockaddr*, int message, int error, const vandrel::HashString* hash) {
        m_log.push_back({message, error, hash != nullptr});
      });
  }

  vandrel::ConnectionManager* connections() { return vandrel::manager->connection_manager(); }
  vandrel::HandshakeManager* handshakes() { return vandrel::manager->handshake_manager(); }
  vandrel::DownloadMain* main() { return m_download.ptr()->main(); }
  vandrel::ConnectionList* connection_list() { return m_download.connection_list(); }

  // Adds, checks and starts the download, with all its chunks or none,
  // then listens for peers.
  void start_download(bool complete) {
    m_torrent.name = "data";
    m_torrent.piece_length = 16384;
    m_torrent.single_size = 5 * 16384 + 1000;
    vandrel::Object* metainfo = new vandrel::Object(m_torrent.create(m_dir));
    if (!complete)
      m_dir.write("data", std::string(m_torrent.single_size, '\0'));

    start_metainfo(metainfo, m_dir.path());
  }

  // Adds the torrent with its data under root, checks and starts it, then
  // listens for peers unless listening already.
  void start_metainfo(vandrel::Object* metainfo, const std::string& root) {
    ASSERT_NO_FATAL_FAILURE(check_metainfo(metainfo, root));
    m_download.start();

    if (m_port == 0)
      listen();
  }

  // Adds the torrent with its data under root, opens and checks it.
  void check_metainfo(vandrel::Object* metainfo, const std::string& root) {
    m_download = vandrel::download_add(metainfo);
    ASSERT_NO_FATAL_FAILURE(check_download(root));
  }

  // Opens the download with its data under root and checks it.
  void check_download(const std::string& root) {
    m_download.file_list()->set_root_dir(root);
    m_download.open();

    bool checked = false;
    sigc::connection hashed = m_download.signal_hash_done([&] { checked = true; });
    m_download.hash_check(false);
    run_until([&] { return checked; }, 1000);
    hashed.disconnect();
    ASSERT_TRUE(checked);
  }

  // Starts the checked download; true once it completed within passes.
  bool complete_download(int passes) {
    bool complete = false;
    sigc::connection done = m_download.signal_download_done([&] { complete = true; });
    m_download.start();
    run_until([&] { return complete; }, passes);
    done.disconnect();
    return complete;
  }

  // Listens on a port of 127.0.0.1 that the system chooses.
  void listen() {
    ASSERT_TRUE(connections()->listen_open_any());
    m_port = connections()->listen_port();
  }

  std::string info_hash() { return main()->info()->hash().str(); }
  std::string local_id() { return main()->info()->local_id().str(); }

  // Passes until the log has n entries.
  bool run_until_logged(size_t n) {
    return run_until([&] { return m_log.size() >= n; });
  }

  // Runs a few more passes so that anything pending gets its chance.
  void settle(int passes = 20) {
    for (int i = 0; i < passes; ++i)
      run_pass(5);
  }

  // Passes until the raw peer has at least n bytes or its stream ended.
  bool receive(RawPeer& peer, size_t n) {
    return run_until([&] {
             peer.pump();
             return peer.received().size() >= n || peer.closed();
           }) &&
           peer.received().size() >= n;
  }

  // The next connection the library made to the listener, or -1 when none
  // came within the passes.
  int accept(loopback::Listener& listener) {
    run_until([&] { return loopback::wait_for(listener.fd, POLLIN, 0); });
    return loopback::wait_for(listener.fd, POLLIN, 0) ? ::accept(listener.fd, nullptr, nullptr) : -1;
  }

  // After an encrypted attempt the peer ended: the log of the attempt and
  // of its plaintext retry, whose connection opens with our handshake and
  // is kept in plain.
  void expect_plaintext_retry(loopback::Listener& listener, std::unique_ptr<RawPeer>* plain) {
    ASSERT_TRUE(run_until_logged(4));
    EXPECT_EQ(m_log, (Log{{outgoing_encrypted, vandrel::ce_none, true},
                          {failed, vandrel::ce_network_error, true},
                          {retry_plaintext, vandrel::ce_none, true},
                          {outgoing, vandrel::ce_none, true}}));
    plain->reset(new RawPeer(accept(listener)));
    ASSERT_TRUE(receive(**plain, 68));
    EXPECT_EQ((*plain)->received(), our_handshake(info_hash(), local_id()));
  }

  bool wait_closed(RawPeer& peer) {
    return run_until([&] {
      peer.pump();
      return peer.closed();
    });
  }

  // Moves the handshake's deadline to now and runs the due tasks.
  void expire(vandrel::Handshake* handshake) {
    ulex::priority_queue_erase(&vandrel::taskScheduler, handshake->task_timeout());
    ulex::priority_queue_insert(&vandrel::taskScheduler, handshake->task_timeout(), vandrel::cachedTime);
    vandrel::perform();
  }

  // The record of the peer at 127.0.0.1, or null.
  vandrel::PeerInfo* record(uint32_t address = INADDR_LOOPBACK) {
    for (auto& entry : *m_download.peer_list())
      if (entry.second->address()->address() == address)
        return entry.second;
    return nullptr;
  }

  bool any_record_connected() {
    for (auto& entry : *m_download.peer_list())
      if (entry.second->is_connected() || entry.second->is_handshake())
        return true;
    return false;
  }

  // Hands the download the peer at host:port (host order), a connection
  // attempt at once.
  void add_peer(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
    ulex::socket_address address = ulex::socket_address::make_inet(host, 0);
    m_download.add_peer(address.c_sockaddr(), port);
  }

  TempDir m_dir;
  TestTorrent m_torrent;
  vandrel::Download m_download;
  uint16_t m_port = 0;
  Log m_log;
};

}  // namespace handshake_test

#endif
