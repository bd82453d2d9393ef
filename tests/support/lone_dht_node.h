#ifndef VANDREL_TESTS_SUPPORT_LONE_DHT_NODE_H
#define VANDREL_TESTS_SUPPORT_LONE_DHT_NODE_H

// A DHT node of the tests' own that knows no other node: it keeps the
// peers announced to it and nothing else, and answers every query as a
// node alone in its DHT does. Each reply carries a top-level "ip" key (the
// requester's address as the node sees it, 6 compact bytes) and, where
// nodes belong, a "nodes" list that holds only the requester itself, or
// (without names_requester) no "nodes" at all; a get_peers for a hash
// with peers gets them as "values". It runs on a
// thread of its own on a loopback address, on a UDP port the system picks,
// until it is destroyed.

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/dht_node.h"
#include "support/loopback.h"
#include "vandrel/object.h"

class LoneDhtNode {
public:
  explicit LoneDhtNode(uint32_t host = INADDR_LOOPBACK, bool names_requester = true)
      : m_fd(loopback::bound_socket(SOCK_DGRAM, 0, host)),
        m_namesRequester(names_requester) {
    if (m_fd < 0)
      throw std::runtime_error("LoneDhtNode: no UDP socket");
    m_endpoint = loopback::dotted(host) + ":" + std::to_string(loopback::local_address(m_fd).port());
    m_thread = std::thread([this] { run(); });
  }

  ~LoneDhtNode() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }

  LoneDhtNode(const LoneDhtNode&) = delete;
  LoneDhtNode& operator=(const LoneDhtNode&) = delete;

  // ADDRESS:PORT
  const std::string& endpoint() const { return m_endpoint; }

  // The queries of that name ("ping", "find_node", "get_peers",
  // "announce_peer") that arrived.
  int received(const std::string& query) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto itr = m_received.find(query);
    return itr != m_received.end() ? itr->second : 0;
  }

  // The peers announced for the info hash (20 bytes), ADDRESS:PORT each.
  std::set<std::string> peers(const std::string& info_hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> result;
    const auto itr = m_peers.find(info_hash);
    if (itr != m_peers.end())
      for (const std::string& peer : itr->second)
        result.insert(compact_endpoint(peer.data()));
    return result;
  }

private:
  void run() {
    while (!m_stop) {
      pollfd entry{m_fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0)
        continue;
      char data[2048];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = ::recvfrom(m_fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0)
        continue;
      const std::string reply = answer(decode_bencode(std::string(data, size_t(n))), from);
      if (!reply.empty())
        ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
    }
  }

  static std::string compact(const sockaddr_in& sa) {
    return std::string(reinterpret_cast<const char*>(&sa.sin_addr), 4) +
           std::string(reinterpret_cast<const char*>(&sa.sin_port), 2);
  }

  // The reply to a query, empty for anything else.
  std::string answer(const vandrel::Object& message, const sockaddr_in& from) {
    if (!message.is_map() || !message.has_key_string("y") || message.get_key_string("y") != "q" ||
        !message.has_key_string("q") || !message.has_key_map("a") || !message.has_key("t") ||
        !message.get_key("a").has_key_string("id"))
      return std::string();
    const vandrel::Object& arguments = message.get_key("a");
    const std::string& query = message.get_key_string("q");
    const std::string requester = arguments.get_key_string("id").substr(0, 20) + compact(from);

    vandrel::Object fields = vandrel::Object::create_map();
    fields.insert_key("id", m_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received[query]++;
    if (query == "find_node") {
      if (m_namesRequester)
        fields.insert_key("nodes", requester);
    } else if (query == "get_peers" && arguments.has_key_string("info_hash")) {
      fields.insert_key("token", m_token);
      const auto itr = m_peers.find(arguments.get_key_string("info_hash"));
      if (itr == m_peers.end()) {
        if (m_namesRequester)
          fields.insert_key("nodes", requester);
      } else {
        vandrel::Object& values = fields.insert_key("values", vandrel::Object::create_list());
        for (const std::string& peer : itr->second)
          values.as_list().push_back(peer);
      }
    } else if (query == "announce_peer" && arguments.has_key_string("info_hash") && arguments.has_key_value("port") &&
               arguments.has_key_string("token") && arguments.get_key_string("token") == m_token) {
      const uint16_t port = htons(uint16_t(arguments.get_key_value("port")));
      m_peers[arguments.get_key_string("info_hash")].insert(
        std::string(reinterpret_cast<const char*>(&from.sin_addr), 4) +
        std::string(reinterpret_cast<const char*>(&port), 2));
    } else if (query != "ping") {
      return std::string();
    }

    vandrel::Object reply = vandrel::Object::create_map();
    reply.insert_key("ip", compact(from));
    reply.insert_key("r", fields);
    reply.insert_key("t", message.get_key("t"));
    reply.insert_key("y", std::string("r"));
    return encode_bencode(reply);
  }

  const int m_fd;
  const bool m_namesRequester;
  std::string m_endpoint;
  const std::string m_id = std::string(20, '\x3c');
  const std::string m_token = "lone";
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_received;
  std::map<std::string, std::set<std::string>> m_peers;  // by info hash, compact peers
  std::thread m_thread;
};

#endif
