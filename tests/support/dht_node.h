#ifndef VANDREL_TESTS_SUPPORT_DHT_NODE_H
#define VANDREL_TESTS_SUPPORT_DHT_NODE_H

// DHT nodes seen from outside, for tests against DHT programs that no one
// here wrote: the compact node form of the KRPC replies, a torrent file's
// "nodes" list (how a trackerless torrent names its bootstrap nodes), a
// vandrel DHT cache that fixes a node's id, and queries sent from a host of
// a test to any DHT node: find_node, whose reply lists nodes of that node's
// routing table, the one view of a routing table that every DHT program
// gives, and get_peers, whose reply lists the peers announced to it.

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

struct DhtContact {
  std::string id;  // 20 bytes
  std::string address;
  uint16_t port = 0;

  std::string endpoint() const { return address + ":" + std::to_string(port); }
};

// The IPv4 address and the port of a compact peer: 6 bytes, both in
// network order.
inline std::string
compact_address(const char* bytes) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, bytes, text, sizeof(text));
  return text;
}
inline uint16_t
compact_port(const char* bytes) {
  return uint16_t(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5]));
}
inline std::string
compact_endpoint(const char* bytes) {
  return compact_address(bytes) + ":" + std::to_string(compact_port(bytes));
}

// The contacts of a compact node string, 26 bytes each (the id, the IPv4
// address, the port, in network order); a shorter tail is ignored.
inline std::vector<DhtContact>
parse_compact_nodes(const std::string& bytes) {
  std::vector<DhtContact> contacts;
  for (size_t at = 0; at + 26 <= bytes.size(); at += 26) {
    DhtContact contact;
    contact.id = bytes.substr(at, 20);
    contact.address = compact_address(bytes.data() + at + 20);
    contact.port = compact_port(bytes.data() + at + 20);
    contacts.push_back(contact);
  }
  return contacts;
}

// The bencoded bytes as an Object; none when they are not bencode.
inline vandrel::Object
decode_bencode(const std::string& bytes) {
  std::istringstream input(bytes);
  vandrel::Object object;
  input >> object;
  return input.fail() ? vandrel::Object() : object;
}

inline std::string
encode_bencode(const vandrel::Object& object) {
  std::ostringstream output;
  output << object;
  return output.str();
}

// The torrent file's bytes with "nodes" set to the nodes (ADDRESS:PORT
// each), which a program given the torrent may take into its DHT. The info
// dictionary, and so the info hash, stays as it was. Empty when the bytes
// are not a torrent.
inline std::string
with_dht_nodes(const std::string& torrent, const std::vector<std::string>& nodes) {
  vandrel::Object metainfo = decode_bencode(torrent);
  if (!metainfo.is_map())
    return std::string();
  vandrel::Object list = vandrel::Object::create_list();
  for (const std::string& node : nodes) {
    const size_t colon = node.rfind(':');
    vandrel::Object pair = vandrel::Object::create_list();
    pair.as_list().push_back(node.substr(0, colon));
    pair.as_list().push_back(int64_t(std::stoi(node.substr(colon + 1))));
    list.as_list().push_back(pair);
  }
  metainfo.insert_key("nodes", list);
  return encode_bencode(metainfo);
}

// A vandrel DHT cache ("dht.cache" in the state directory) that holds only
// the node's own id, 20 bytes: the node starts with that id and no nodes.
inline std::string
dht_cache_with_id(const std::string& id) {
  vandrel::Object cache = vandrel::Object::create_map();
  cache.insert_key("self_id", id);
  return encode_bencode(cache);
}

// The nodes ("i" address, "p" port) of a vandrel DHT cache, ADDRESS:PORT
// each; empty for bytes that are no cache.
inline std::vector<std::string>
dht_cache_nodes(const std::string& bytes) {
  std::vector<std::string> nodes;
  const vandrel::Object cache = decode_bencode(bytes);
  if (!cache.is_map() || !cache.has_key_map("nodes"))
    return nodes;
  for (const auto& node : cache.get_key_map("nodes")) {
    if (!node.second.is_map() || !node.second.has_key_value("i") || !node.second.has_key_value("p"))
      continue;
    in_addr address;
    address.s_addr = htonl(uint32_t(node.second.get_key_value("i")));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    nodes.push_back(std::string(text) + ":" + std::to_string(node.second.get_key_value("p")));
  }
  return nodes;
}

// Whether a DHT node answers a ping sent to 127.0.0.1:port, asked once a
// second for up to tries seconds.
inline bool
answers_ping(uint16_t port, int tries = 5) {
  const std::string ping = "d1:ad2:id20:" + std::string(20, 'p') + "e1:q4:ping1:t2:pp1:y1:qe";
  const int fd = loopback::bound_socket(SOCK_DGRAM, 0);
  const ulex::socket_address node = loopback::address(port);
  bool answered = false;
  for (int i = 0; i < tries && !answered; ++i) {
    ::sendto(fd, ping.data(), ping.size(), 0, node.c_sockaddr(), node.length());
    char reply[1500];
    ssize_t n;
    answered = loopback::wait_for(fd, POLLIN, 1000) && (n = ::recv(fd, reply, sizeof(reply), 0)) > 0 &&
               std::string(reply, size_t(n)).find("1:y1:r") != std::string::npos;
  }
  ::close(fd);
  return answered;
}

// Sends the query q with the arguments (besides "id") to the node at
// address:port from the source address, through the command prefix that
// runs a program in the source's host ("ip netns exec HOST"), once a
// second for up to seconds until a reply comes. The reply's "r"
// dictionary; none without a reply or with an error reply.
inline vandrel::Object
krpc_query(const std::vector<std::string>& prefix, const std::string& source, const std::string& address, uint16_t port,
           const std::string& q, vandrel::Object arguments, const TempDir& scratch, int seconds = 5) {
  arguments.insert_key("id", std::string(20, '\x5a'));
  vandrel::Object query = vandrel::Object::create_map();
  query.insert_key("a", arguments);
  query.insert_key("q", q);
  query.insert_key("t", std::string("tq"));
  query.insert_key("y", std::string("q"));

  scratch.write("krpc_query.py", "import socket, sys\n"
                                 "source, host, port, query, tries = sys.argv[1:6]\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind((source, 0))\n"
                                 "s.settimeout(1)\n"
                                 "for _ in range(int(tries)):\n"
                                 "    s.sendto(bytes.fromhex(query), (host, int(port)))\n"
                                 "    try:\n"
                                 "        data, sender = s.recvfrom(65536)\n"
                                 "    except socket.timeout:\n"
                                 "        continue\n"
                                 "    if sender == (host, int(port)):\n"
                                 "        sys.stdout.write(data.hex())\n"
                                 "        sys.exit(0)\n"
                                 "sys.exit(1)\n");
  std::string hex;
  for (const unsigned char c : encode_bencode(query)) {
    const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {"python3", scratch / "krpc_query.py", source, address, std::to_string(port), hex,
                           std::to_string(seconds)});
  const RunResult result = run_program(args, scratch / "krpc_query.out", scratch / "krpc_query.err", seconds + 5);

  std::string reply;
  for (size_t at = 0; at + 1 < result.out.size(); at += 2)
    reply += char(std::stoi(result.out.substr(at, 2), nullptr, 16));
  const vandrel::Object message = decode_bencode(reply);
  if (result.status != 0 || !message.is_map() || !message.has_key_map("r"))
    return vandrel::Object();
  return message.get_key("r");
}

// find_node for target (20 bytes), sent as krpc_query does. The contacts
// of the reply's "nodes": up to eight nodes of the node's routing table,
// the closest to the target first; empty without a reply or with an error
// reply.
inline std::vector<DhtContact>
find_node(const std::vector<std::string>& prefix, const std::string& source, const std::string& address, uint16_t port,
          const std::string& target, const TempDir& scratch, int seconds = 5) {
  vandrel::Object arguments = vandrel::Object::create_map();
  arguments.insert_key("target", target);
  const vandrel::Object reply = krpc_query(prefix, source, address, port, "find_node", arguments, scratch, seconds);
  if (!reply.is_map() || !reply.has_key_string("nodes"))
    return {};
  return parse_compact_nodes(reply.get_key_string("nodes"));
}

// get_peers for the info hash (20 bytes, raw), sent as krpc_query does.
// The peers of the reply's "values" (ADDRESS:PORT each): those that
// announced the torrent to the node; empty without them.
inline std::vector<std::string>
get_peers(const std::vector<std::string>& prefix, const std::string& source, const std::string& address, uint16_t port,
          const std::string& info_hash, const TempDir& scratch, int seconds = 5) {
  vandrel::Object arguments = vandrel::Object::create_map();
  arguments.insert_key("info_hash", info_hash);
  const vandrel::Object reply = krpc_query(prefix, source, address, port, "get_peers", arguments, scratch, seconds);
  std::vector<std::string> peers;
  if (!reply.is_map() || !reply.has_key_list("values"))
    return peers;
  for (const vandrel::Object& value : reply.get_key_list("values"))
    if (value.is_string() && value.as_string().size() == 6)
      peers.push_back(compact_endpoint(value.as_string().data()));
  return peers;
}

#endif
