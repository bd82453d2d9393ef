// The KRPC server on a real UDP socket on 127.0.0.1, talked to from plain
// test sockets with hand-written datagrams: the four queries answered, bad
// datagrams answered with the right error or dropped, our own queries and
// which answers match them, the send queues, time-outs driven through
// cachedTime, and announces reported to a real DHT tracker, down to a
// network of routers that finds a stored peer.

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "dht/dht_bucket.h"
#include "dht/dht_router.h"
#include "dht/dht_server.h"
#include "dht/dht_tracker.h"
#include "dht/dht_transaction.h"
#include "net/socket_address_compact.h"
#include "support/bencode.h"
#include "support/dht_ids.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/loopback.h"
#include "tracker/tracker_dht.h"
#include "tracker/tracker_support.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"

using namespace vandrel;

namespace {

// Seconds. SetUp puts the clock here and make_cache stamps it on the nodes, so cached nodes count
// as just seen and time-out tests can name plain offsets from it.
constexpr int64_t start_time = 1000000;

const HashString own_id = id_of({}, 0x01);
const HashString remote_id = id_of({}, 0x02);
const HashString target = id_of({}, 0x40);

// A query with the bencoded "t" and the inner keys of "a", in key order.
std::string
query(const std::string& name, const std::string& arguments, const std::string& t = "2:aa") {
  // The outer keys a, q, t, y are in the sorted order bencode asks for. The name is encoded here
  // but t is pasted in as it comes, which lets a test send an integer such as "i7e" in its place.
  return "d1:ad" + arguments + "e1:q" + bstr(name) + "1:t" + t + "1:y1:qe";
}

// "id" sorts before "info_hash", "port", "target" and "token", so callers append those after it
// and the dictionary stays in order.
std::string
id_argument(const HashString& id = remote_id) {
  return "2:id" + bstr(id.str());
}

// A reply to our transaction t with the inner keys of "r" after "id".
std::string
reply(const std::string& t, const std::string& fields = "", const HashString& id = remote_id) {
  // Unlike in query(), t is the raw string taken from our query and is encoded here. The fields
  // come already encoded and must sort after "id", for example "5:nodes0:".
  return "d1:rd" + id_argument(id) + fields + "e1:t" + bstr(t) + "1:y1:re";
}

// The host is in host byte order, so 0x0a010203 stands for 10.1.2.3. The result is the 6 bytes,
// address then port, that follow a 20-byte id in "nodes" and stand alone in "values".
std::string
compact_peer(uint32_t host, uint16_t port) {
  return std::string(SocketAddressCompact(host, port).data(), SocketAddressCompact::size_bytes);
}

// The what() of a lookup or type error of the bencode value type.
std::string
missing_key(const char* key) {
  // Looks the key up in an empty map and takes the text of the error it throws, so the expected
  // answers follow the library's wording instead of repeating it.
  return error_text<bencode_error>([key] { Object::create_map().get_key(key); });
}

// A plain UDP socket on 127.0.0.host playing a remote node.
class Peer {
public:
  explicit Peer(uint8_t host = 2) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const ulex::socket_address sa = ulex::socket_address::make_inet(0x7f000000 | host, 0);
    EXPECT_EQ(0, ::bind(m_fd, sa.c_sockaddr(), sa.length()));
    // Port 0 in the bind left the choice to the system, so the real port can be read back only
    // after the bind.
    m_address = loopback::local_address(m_fd);
  }
  ~Peer() { ::close(m_fd); }
  // The destructor closes the descriptor, and a copy would close it a second time. Tests that need
  // a list of peers therefore hold them by unique_ptr.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const ulex::socket_address& address() const { return m_address; }

  void send_to(const ulex::socket_address& to, const std::string& data) const {
    EXPECT_EQ(ssize_t(data.size()), ::sendto(m_fd, data.data(), data.size(), 0, to.c_sockaddr(), to.length()));
  }

  // A wait of 0 only looks. Blocking here would hang the test, since the server runs in the same
  // thread and moves on only through poll_pass().
  bool readable() const { return loopback::wait_for(m_fd, POLLIN, 0); }

  // The next datagram waiting, "" when none; its sender goes to from.
  std::string receive(ulex::socket_address* from = nullptr) const {
    char buffer[4096];
    ulex::socket_address sender;
    socklen_t length = sizeof(sender);
    // MSG_DONTWAIT makes the call return -1 when nothing is queued, which ends up as "". A
    // datagram longer than the buffer would be cut to 4096 bytes.
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT, sender.c_sockaddr(), &length);
    if (from != nullptr)
      *from = sender;
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

private:
  int m_fd;
  ulex::socket_address m_address;
};

typedef std::vector<std::pair<HashString, ulex::socket_address>> node_list;

// A DHT cache of the id and the nodes, last seen now.
Object
make_cache(const node_list& nodes, const HashString& self_id = own_id) {
  // The layout the router is loaded from: "self_id", and "nodes" as a map from the raw 20-byte id
  // to the address "i", the port "p" and the last-seen time "t" in seconds.
  Object cache = Object::create_map();
  cache.insert_key("self_id", self_id.str());
  Object& table = cache.insert_key("nodes", Object::create_map());

  for (const auto& node : nodes) {
    Object entry = Object::create_map();
    entry.insert_key("i", int64_t(node.second.address()));
    entry.insert_key("p", int64_t(node.second.port()));
    entry.insert_key("t", start_time);
    table.insert_key(node.first.str(), entry);
  }

  return cache;
}

// What a datagram says, in short: "reply", "error CODE TEXT", "query NAME",
// or "" for none.
std::string
describe(const std::string& datagram) {
  // No datagram is a valid outcome for many tests, so it is sorted out before the parser sees an
  // empty string.
  if (datagram.empty())
    return "";

  const Object message = parse(datagram);
  const std::string& type = message.get_key_string("y");
  if (type == "r")
    return "reply";
  if (type == "q")
    return "query " + message.get_key_string("q");

  // What is neither a reply nor a query must be an error, whose "e" is a list of code and text:
  // "li201e4:oopse" becomes "error 201 oops".
  const Object::list_type& error = message.get_key_list("e");
  return "error " + std::to_string(error.front().as_value()) + " " + error.back().as_string();
}

// Every test runs on a clock of its own: the poll is driven without the
// library's timers, and the time-outs by setting cachedTime.
class DhtServerTest : public LibraryTest {
protected:
  // The clock is set after the base class has done its part, so each test begins at start_time
  // whatever happened to cachedTime before.
  void SetUp() override {
    LibraryTest::SetUp();
    cachedTime = ulex::timer::from_seconds(start_time);
  }

  // The router's server is counted by the connection manager until it is destroyed, so it has to
  // go while the library is still there.
  void TearDown() override {
    m_router.reset();
    LibraryTest::TearDown();
  }

  // A router at 127.0.0.1 that knows the nodes, its server started on a
  // port of the system's choice.
  void start_router(const node_list& nodes) {
    const ulex::socket_address bind = ulex::socket_address::make_inet(INADDR_LOOPBACK, 0);
    m_router.reset(new DhtRouter(make_cache(nodes), bind.c_sockaddr()));
    // The server binds to a port only in start(), so its address is read afterwards. The tests
    // send to that address.
    server()->start(0);
    m_serverAddress = loopback::local_address(server()->get_fd().get_fd());
  }

  // Valid only once m_router is set, by start_router() or by the test itself.
  DhtServer* server() { return m_router->server(); }

  // The next datagram the peer gets within 100 passes, "" when none.
  std::string receive(const Peer& peer) {
    // Each pass lets the server read, work and send once. The loop looks at the socket first, so a
    // datagram that is already waiting is returned without running the server any further.
    for (int i = 0; i < 100 && !peer.readable(); ++i)
      poll_pass();
    return peer.receive();
  }

  // Returns whatever arrives first. If the server also pings the sender, that ping could be taken
  // for the answer, so tests with unknown senders use answer_to() instead.
  std::string ask(const Peer& peer, const std::string& datagram) {
    peer.send_to(m_serverAddress, datagram);
    return receive(peer);
  }

  // What the server sends back for datagram, "" when it drops it: a ping
  // with "t" "zz" follows it, whose reply comes after any answer to it.
  // Pings of ours to a sender we do not know are passed over.
  std::string answer_to(const Peer& peer, const std::string& datagram) {
    peer.send_to(m_serverAddress, datagram);
    // Silence cannot be told from slowness by waiting, so the second ping marks the end. For a
    // dropped "hello" the first reply seen has t "zz" and the result is ""; for a message without
    // "y" the error with t "aa" comes first, is kept, and "zz" then ends the loop.
    peer.send_to(m_serverAddress, query("ping", id_argument(), "2:zz"));

    std::string answer;
    // Four datagrams leave room for the answer, the marker's reply and up to two pings of ours in
    // between.
    for (int i = 0; i < 4; ++i) {
      const std::string next = receive(peer);
      if (next.empty())
        break;

      const Object message = parse(next);
      if (message.get_key_string("y") == "q")
        continue;
      if (message.get_key_string("t") == "zz")
        break;
      answer = next;
    }
    return answer;
  }

  // Moves the clock on and runs the server's time-out pass.
  void time_out_at(int64_t seconds) {
    cachedTime = ulex::timer::from_seconds(start_time + seconds);
    server()->receive_timeout();
  }

  std::unique_ptr<DhtRouter> m_router;
  ulex::socket_address m_serverAddress;
};

TEST_F(DhtServerTest, AnswersTheFourQueries) {
  Peer remote;
  Peer other(3);
  start_router({{remote_id, remote.address()}, {id_of({}, 0x03), other.address()}});

  EXPECT_EQ("d1:rd2:id20:" + own_id.str() + "e1:t2:aa1:v4:vd\x0c\x60" + "1:y1:re",
            ask(remote, query("ping", id_argument())));

  const Object found = parse(ask(remote, query("find_node", id_argument() + "6:target" + bstr(target.str()))));
  const std::string& nodes = found.get_key("r").get_key_string("nodes");
  ASSERT_EQ(2 * 26u, nodes.size());
  for (const Peer* peer : {&remote, &other})
    EXPECT_NE(std::string::npos, nodes.find(compact_peer(peer->address().address(), peer->address().port())));

  const std::string hash_argument = "9:info_hash" + bstr(target.str());
  const Object unknown = parse(ask(remote, query("get_peers", id_argument() + hash_argument)));
  const std::string token = unknown.get_key("r").get_key_string("token");
  EXPECT_EQ(8u, token.size());
  EXPECT_EQ(2 * 26u, unknown.get_key("r").get_key_string("nodes").size());
  EXPECT_FALSE(unknown.get_key("r").has_key("values"));

  const Object announced =
    parse(ask(remote, query("announce_peer", id_argument() + hash_argument + "4:porti6881e5:token" + bstr(token))));
  EXPECT_EQ(1u, announced.get_key("r").as_map().size());  // "id" alone
  ASSERT_NE(nullptr, m_router->get_tracker(target, false));

  // Now that a peer is stored, get_peers hands it out instead of nodes.
  const Object known = parse(ask(remote, query("get_peers", id_argument() + hash_argument)));
  const Object& fields = known.get_key("r");
  EXPECT_EQ(token, fields.get_key_string("token"));
  ASSERT_EQ(1u, fields.get_key_list("values").size());
  EXPECT_EQ(compact_peer(INADDR_LOOPBACK + 1, 6881), fields.get_key_list("values").front().as_string());
  EXPECT_FALSE(fields.has_key("nodes"));

  EXPECT_EQ(5u, server()->queries_received());
  EXPECT_TRUE(server()->transactions().empty());  // the sender was known: nothing to ping
}

// Every query from a sender counts, whatever is answered; datagrams with
// no sender (no id, our own id) are no query of anyone's.
TEST_F(DhtServerTest, EveryQueryFromASenderCounts) {
  Peer remote;
  start_router({{remote_id, remote.address()}});

  const std::string counted[] = {
    query("ping", id_argument()),
    query("find_node", id_argument()),                      // no target
    query("find_node", id_argument() + "6:target3:abc"),    // target too short
    query("get_peers", id_argument() + "9:info_hash2:ab"),  // info hash too short
    query("announce_peer", id_argument() + "9:info_hash" + bstr(target.str()) + "4:porti1e5:token3:bad"),
    query("announce_peer", id_argument() + "9:info_hash" + bstr(target.str()) + "4:porti1e5:tokeni1e"),
    query("vote", id_argument()),  // unknown query
    query("ping", id_argument()) + "trailing",
  };
  const std::string not_counted[] = {
    query("ping", "2:id3:abc"),                  // id too short
    query("ping", "2:id" + bstr(own_id.str())),  // our own id
    "d1:y1:q1:q4:pinge",                         // no "t"
  };
  for (const std::string& datagram : counted)
    server()->process_datagram(datagram.data(), datagram.size(), remote.address());
  for (const std::string& datagram : not_counted)
    server()->process_datagram(datagram.data(), datagram.size(), remote.address());

  EXPECT_EQ(std::size(counted), server()->queries_received());
}

TEST_F(DhtServerTest, AnswersBadDatagramsOrDropsThem) {
  Peer remote;
  start_router({{remote_id, remote.address()}});

  const std::string id = id_argument();
  // An error answer has to repeat the sender's "t", so a datagram without a string "t" of at most
  // 16 bytes gets none; the 16 and 17 byte cases stand on either side of that limit. Messages of
  // type "e" are not answered either, which keeps two nodes from trading errors.
  const struct {
    const char* name;
    std::string datagram;
    std::string expected;  // describe() of the answer, "" when dropped
  } cases[] = {
    {"not bencode", "hello", ""},
    {"not a dictionary", "li1ee", ""},
    {"no t", "d1:ad" + id + "e1:q4:ping1:y1:qe", ""},
    {"integer t", query("ping", id, "i7e"), ""},
    {"t of 17 bytes", query("ping", id, bstr(std::string(17, 't'))), ""},
    {"t of 16 bytes", query("ping", id, bstr(std::string(16, 't'))), "reply"},
    {"no y", "d1:t2:aae", "error 203 No message type"},
    {"integer y", "d1:t2:aa1:yi1ee", "error 203 No message type"},
    {"y of two characters", "d1:t2:aa1:y2:qqe", "error 204 Unsupported message type"},
    {"unknown y", "d1:t2:aa1:y1:xe", "error 204 Unknown message type."},
    {"unknown query", query("vote", id), "error 204 Unknown query type."},
    {"no a", "d1:q4:ping1:t2:aa1:y1:qe", "error 203 Malformed packet: " + missing_key("a")},
    {"short id", query("ping", "2:id5:short"), "error 203 `id' value too short"},
    {"our own id", query("ping", id_argument(own_id)), "error 203 Send your own ID, not mine"},
    {"no target", query("find_node", id), "error 203 Malformed packet: " + missing_key("target")},
    {"short target", query("find_node", id + "6:target3:abc"), "error 203 target string too short"},
    {"integer target", query("find_node", id + "6:targeti1e"),
     "error 203 Malformed packet: " + error_text<bencode_error>([] { Object(int64_t(1)).as_string(); })},
    {"short info hash", query("get_peers", id + "9:info_hash3:abc"), "error 203 info hash too short"},
    {"bad token", query("announce_peer", id + "9:info_hash" + bstr(target.str()) + "4:porti1e5:token8:12345678"),
     "error 203 Token invalid."},
    {"integer token", query("announce_peer", id + "9:info_hash" + bstr(target.str()) + "4:porti1e5:tokeni1e"),
     "error 203 Token invalid."},
    {"reply without id", "d1:rde1:t2:aa1:y1:re", "error 203 Malformed packet: " + missing_key("id")},
    {"error with a bad t", "d1:eli201e4:oopse1:t1:a1:y1:ee", ""},
    {"error to no transaction", "d1:eli201e4:oopse1:t2:aa1:y1:ee", ""},
  };

  for (const auto& c : cases) {
    const std::string answer = answer_to(remote, c.datagram);
    EXPECT_EQ(c.expected, describe(answer)) << c.name;
    // All the cases that expect an error were sent with t "aa", and the answer must carry it back
    // or the sender could not match it.
    if (c.expected.compare(0, 5, "error") == 0) {
      EXPECT_EQ("aa", parse(answer).get_key_string("t")) << c.name;
    }
  }

  // Both announces with a bad token named this info hash, so neither may have left a tracker
  // behind.
  EXPECT_EQ(nullptr, m_router->get_tracker(target, false));
}

// The remote is in no table, so the server may ping it back, which answer_to() skips. It leaves
// such pings unanswered and so does not enter the table before the second question.
TEST_F(DhtServerTest, EmptyTableHasNothingToTell) {
  Peer remote;
  start_router({});

  EXPECT_EQ("error 201 No nodes",
            describe(answer_to(remote, query("find_node", id_argument() + "6:target" + bstr(target.str())))));
  EXPECT_EQ("error 201 No peers nor nodes",
            describe(answer_to(remote, query("get_peers", id_argument() + "9:info_hash" + bstr(target.str())))));
}

TEST_F(DhtServerTest, AnnounceWithPortZeroIsAnsweredButNotStored) {
  Peer remote;
  start_router({{remote_id, remote.address()}});

  const std::string hash_argument = "9:info_hash" + bstr(target.str());
  const std::string token =
    parse(ask(remote, query("get_peers", id_argument() + hash_argument))).get_key("r").get_key_string("token");

  EXPECT_EQ("reply", describe(ask(remote, query("announce_peer",
                                                id_argument() + hash_argument + "4:porti0e5:token" + bstr(token)))));
  // Either outcome will do: no tracker for the hash, or one without peers. What counts is that
  // port 0 is not handed out to others.
  const DhtTracker* peers = m_router->get_tracker(target, false);
  EXPECT_TRUE(peers == nullptr || peers->empty());
}

TEST_F(DhtServerTest, OurQueriesMatchOnlyTheirOwnAnswers) {
  Peer remote;
  Peer same_host(2);  // another port of the remote's address
  start_router({{remote_id, remote.address()}});

  server()->ping(remote_id, remote.address().c_sockaddr());
  server()->ping(remote_id, same_host.address().c_sockaddr());  // one query per address at a time
  ASSERT_EQ(1u, server()->transactions().size());

  const std::string sent = receive(remote);
  const Object ping = parse(sent);
  const std::string t = ping.get_key_string("t");
  EXPECT_EQ(2u, t.size());
  EXPECT_EQ("q", ping.get_key_string("y"));
  EXPECT_EQ("ping", ping.get_key_string("q"));
  EXPECT_EQ(own_id.str(), ping.get_key("a").get_key_string("id"));
  EXPECT_EQ(std::string("vd\x0c\x60", 4), ping.get_key_string("v"));
  EXPECT_EQ("", same_host.receive());

  const std::string other_t = std::string(1, char(t[0] ^ 1)) + t[1];
  const struct {
    const char* name;
    const Peer* sender;
    std::string datagram;
  } ignored[] = {
    {"t of one byte", &remote, reply(t.substr(0, 1))},
    {"t of three bytes", &remote, reply(t + "x")},
    {"another t", &remote, reply(other_t)},
    {"another port", &same_host, reply(t)},
    {"another id", &remote, reply(t, "", id_of({}, 0x07))},
  };

  for (const auto& c : ignored) {
    c.sender->send_to(m_serverAddress, c.datagram);
    for (int i = 0; i < 5; ++i)
      poll_pass();
    EXPECT_EQ(1u, server()->transactions().size()) << c.name;
  }
  EXPECT_EQ(1u, server()->replies_received());                     // another id: matched, but not taken
  EXPECT_EQ(2u, m_router->get_node(remote_id)->inactive_count());  // blamed for the bad t lengths

  cachedTime = ulex::timer::from_seconds(start_time + 10);
  remote.send_to(m_serverAddress, reply(t));
  for (int i = 0; i < 100 && !server()->transactions().empty(); ++i)
    poll_pass();
  EXPECT_TRUE(server()->transactions().empty());
  EXPECT_EQ(2u, server()->replies_received());
  EXPECT_EQ(uint32_t(start_time + 10), m_router->get_node(remote_id)->last_seen());
}

TEST_F(DhtServerTest, ErrorAnswerEndsTheTransaction) {
  Peer remote;
  start_router({});

  // The error sent back carries no node id, so it can be matched only by its "t" and the address
  // it comes from.
  server()->ping(HashString(), remote.address().c_sockaddr());
  const std::string t = parse(receive(remote)).get_key_string("t");

  remote.send_to(m_serverAddress, "d1:eli201e4:oopse1:t" + bstr(t) + "1:y1:ee");
  for (int i = 0; i < 100 && !server()->transactions().empty(); ++i)
    poll_pass();
  EXPECT_TRUE(server()->transactions().empty());
  EXPECT_EQ(1u, server()->replies_received());
  EXPECT_EQ("", remote.receive());  // errors are not answered
}

TEST_F(DhtServerTest, QueriesGoBeforeReplies) {
  Peer remote;
  start_router({{remote_id, remote.address()}});

  // Handing the datagram straight to the server queues the reply without a poll pass, so it is
  // still waiting when the ping is queued behind it. The two query() strings are separate
  // temporaries with equal contents, and both live until the call returns.
  server()->process_datagram(query("ping", id_argument()).data(), query("ping", id_argument()).size(),
                             remote.address());
  server()->ping(remote_id, remote.address().c_sockaddr());

  EXPECT_EQ("query ping", describe(receive(remote)));
  EXPECT_EQ("reply", describe(receive(remote)));
}

// What others can make us send is bounded: 64 answers a second to one
// address, and 1024 answers waiting to be sent, past which queries are
// dropped unread; our own queries still go out first.
TEST_F(DhtServerTest, AnswersAreBoundedPerAddressAndInTheQueue) {
  Peer remote;
  Peer other(3);
  start_router({{remote_id, remote.address()}, {id_of({}, 0x03), other.address()}});

  for (int i = 0; i < 100; ++i)
    remote.send_to(m_serverAddress, query("ping", id_argument(), bstr(std::to_string(1000 + i))));
  for (int i = 0; i < 20; ++i)
    poll_pass();
  unsigned int answers = 0;
  while (!remote.receive().empty())
    answers++;
  EXPECT_EQ(DhtServer::max_answers_per_second, answers);
  EXPECT_EQ("reply", describe(ask(other, query("ping", id_argument(id_of({}, 0x03))))));

  cachedTime = ulex::timer::from_seconds(start_time + 1);
  EXPECT_EQ("reply", describe(ask(remote, query("ping", id_argument()))));

  // From addresses of no known node: no ping of ours goes with them.
  const std::string ping = query("ping", id_argument());
  for (uint32_t i = 0; i < DhtServer::max_queued_replies + 44; ++i)
    server()->process_datagram(ping.data(), ping.size(), ulex::socket_address::make_inet(0x7f000100 + i, 6881));
  EXPECT_EQ(DhtServer::max_queued_replies, server()->queued_replies());
  // Refused or not, every query counts.
  EXPECT_EQ(100u + 2 + DhtServer::max_queued_replies + 44, server()->queries_received());

  server()->ping(remote_id, remote.address().c_sockaddr());
  EXPECT_EQ("query ping", describe(receive(remote)));
  EXPECT_EQ(0u, server()->queued_replies());
  EXPECT_EQ("reply", describe(ask(other, query("ping", id_argument(id_of({}, 0x03))))));
}

// A node we do not know that queries us is pinged at once and enters the
// table when it replies, unless more than 32 newcomers came within 15
// seconds: then their replies admit nothing, and each is pinged again
// once it has waited 15 seconds, entering when it answers that.
TEST_F(DhtServerTest, NewcomersEnterAtOnceUnlessTheyFlood) {
  start_router({});
  std::vector<std::unique_ptr<Peer>> peers;
  // Eight in each of the buckets 80..ff, 40..7f, ..., 08..0f: all fit.
  auto id_of_peer = [](size_t i) { return id_of({}, uint8_t((0x80 >> (i / 8)) + i % 8)); };
  for (uint8_t i = 0; i < DhtRouter::max_prompt_candidates + 8; ++i)
    peers.emplace_back(new Peer(30 + i));

  // Answers our pings to the peers from..to; the number of them.
  auto answer_pings = [&](size_t from, size_t to) {
    for (int i = 0; i < 20; ++i)
      poll_pass();
    unsigned int pings = 0;
    for (size_t i = from; i < to; ++i)
      for (std::string datagram = peers[i]->receive(); !datagram.empty(); datagram = peers[i]->receive()) {
        const Object message = parse(datagram);
        if (message.get_key_string("y") != "q" || message.get_key_string("q") != "ping")
          continue;
        pings++;
        peers[i]->send_to(m_serverAddress, reply(message.get_key_string("t"), "", id_of_peer(i)));
      }
    for (int i = 0; i < 20; ++i)
      poll_pass();
    return pings;
  };

  peers[0]->send_to(m_serverAddress, query("ping", id_argument(id_of_peer(0))));
  EXPECT_EQ(1u, answer_pings(0, 1));
  EXPECT_EQ(1u, m_router->nodes().size());

  for (size_t i = 1; i < peers.size(); ++i)
    peers[i]->send_to(m_serverAddress, query("ping", id_argument(id_of_peer(i))));
  EXPECT_EQ(DhtRouter::max_prompt_candidates - 1, answer_pings(1, peers.size()));
  EXPECT_EQ(1u, m_router->nodes().size());
  EXPECT_EQ(peers.size() - 1, m_router->num_candidates());

  cachedTime = ulex::timer::from_seconds(start_time + DhtRouter::timeout_candidate);
  m_router->receive_timeout_candidates();
  EXPECT_EQ(peers.size() - 1, answer_pings(1, peers.size()));
  EXPECT_EQ(peers.size(), m_router->nodes().size());
  EXPECT_EQ(0u, m_router->num_candidates());
}

TEST_F(DhtServerTest, RepliesOlderThan15SecondsAreDropped) {
  Peer remote;
  start_router({{remote_id, remote.address()}});
  const std::string ping = query("ping", id_argument(), "2:ab");

  for (const auto& c : {std::make_pair(15, "reply"), std::make_pair(16, "")}) {
    // The second round starts from the same time again. The reply to "ab" is queued here and ages
    // 15 or 16 seconds before the first pass can send it; the marker's reply is made after the
    // clock has moved and is not affected.
    cachedTime = ulex::timer::from_seconds(start_time);
    server()->process_datagram(ping.data(), ping.size(), remote.address());
    cachedTime = ulex::timer::from_seconds(start_time + c.first);

    // The sentinel's reply comes second when the first is sent.
    EXPECT_EQ(c.second, describe(answer_to(remote, "")).substr(0, 5)) << c.first;
  }
}

TEST_F(DhtServerTest, CountsTraffic) {
  Peer remote;
  start_router({{remote_id, remote.address()}});

  const std::string ping = query("ping", id_argument());
  const std::string answer = ask(remote, ping);
  // Both totals count the bencoded bytes alone, without IP and UDP headers.
  EXPECT_EQ(ping.size(), server()->download_rate()->total());
  EXPECT_EQ(answer.size(), server()->upload_rate()->total());

  server()->reset_statistics();
  EXPECT_EQ(0u, server()->queries_received());
  EXPECT_EQ(0u, server()->download_rate()->total());
}

TEST_F(DhtServerTest, FindNodeStallsAfter4SecondsAndFailsAfter30) {
  std::vector<std::unique_ptr<Peer>> peers;
  node_list nodes;
  for (uint8_t i = 0; i < 6; ++i) {
    peers.emplace_back(new Peer(10 + i));
    nodes.emplace_back(id_of({}, 0x40 + i), peers.back()->address());
  }
  start_router(nodes);

  // A query from a known node: the network is up, so time-outs count
  // against the nodes.
  EXPECT_EQ("reply", describe(ask(*peers[0], query("ping", id_argument(nodes[0].first)))));

  server()->find_node(*m_router->find_bucket(target)->second, target);
  auto queried = [&] {
    for (int i = 0; i < 20; ++i)
      poll_pass();
    std::vector<size_t> which;
    for (size_t i = 0; i < peers.size(); ++i) {
      const std::string datagram = peers[i]->receive();
      if (datagram.empty())
        continue;
      const Object message = parse(datagram);
      EXPECT_EQ("find_node", message.get_key_string("q"));
      EXPECT_EQ(2u, message.get_key_string("t").size());
      EXPECT_EQ(target.str(), message.get_key("a").get_key_string("target"));
      which.push_back(i);
    }
    return which;
  };

  EXPECT_EQ((std::vector<size_t>{0, 1, 2}), queried());  // the closest three

  time_out_at(4);
  EXPECT_EQ(3u, server()->transactions().size());
  time_out_at(5);
  EXPECT_EQ(6u, server()->transactions().size());  // each stalled query let one more go
  EXPECT_EQ((std::vector<size_t>{3, 4, 5}), queried());

  time_out_at(31);
  EXPECT_EQ(3u, server()->transactions().size());
  EXPECT_EQ(1u, m_router->get_node(nodes[0].first)->inactive_count());
  EXPECT_EQ(0u, m_router->get_node(nodes[3].first)->inactive_count());

  time_out_at(36);
  EXPECT_TRUE(server()->transactions().empty());  // and the search is gone
  EXPECT_EQ(6u, server()->queries_sent());
}

TEST_F(DhtServerTest, FindNodeReplySkipsEntriesThatAreNoNodes) {
  Peer remote;
  Peer next(3);
  start_router({{remote_id, remote.address()}});

  server()->find_node(*m_router->find_bucket(target)->second, target);
  const Object find_node = parse(receive(remote));

  auto entry = [](const HashString& id, uint32_t host, uint16_t port) { return id.str() + compact_peer(host, port); };
  const std::string nodes = entry(id_of({}, 0x50), 0, 6881) + entry(id_of({}, 0x51), 0xffffffff, 6881) +
                            entry(id_of({}, 0x52), 0xe0000001, 6881) + entry(id_of({}, 0x53), 0x7f000003, 0) +
                            entry(own_id, 0x7f000003, 6881) + entry(HashString(), 0x7f000003, 6881) +
                            entry(id_of({}, 0x41), next.address().address(), next.address().port()) + "tail";
  remote.send_to(m_serverAddress, reply(find_node.get_key_string("t"), "5:nodes" + bstr(nodes)));

  EXPECT_EQ("find_node", parse(receive(next)).get_key_string("q"));
  ASSERT_EQ(1u, server()->transactions().size());
  EXPECT_EQ(id_of({}, 0x41), server()->transactions().begin()->second->id());
}

TEST_F(DhtServerTest, SearchFromAnEmptyTableEndsAtOnce) {
  start_router({});
  server()->find_node(*m_router->find_bucket(target)->second, target);
  EXPECT_TRUE(server()->transactions().empty());
  EXPECT_EQ(0u, server()->queries_sent());
}

TEST_F(DhtServerTest, SocketCountedForTheServersLife) {
  const uint32_t before = connection_manager()->size();
  const ulex::socket_address unassigned = ulex::socket_address::make_inet(0xc0000201, 0);  // 192.0.2.1
  m_router.reset(new DhtRouter(make_cache({}), unassigned.c_sockaddr()));
  EXPECT_EQ(before + 1, connection_manager()->size());

  EXPECT_EQ("Could not bind datagram socket.", error_text<resource_error>([this] { server()->start(0); }));
  EXPECT_FALSE(server()->is_active());
  // The count is taken when the server is made and given back when it is destroyed. A failed start
  // must not give it back, or the destruction below would count the socket down twice.
  EXPECT_EQ(before + 1, connection_manager()->size());

  m_router.reset();
  EXPECT_EQ(before, connection_manager()->size());
}

// Announces through the library's DHT, reported to a real DHT tracker.
class DhtAnnounceTest : public TrackerTest {
protected:
  DhtAnnounceTest() : TrackerTest(target.str(), std::string(20, 'p')) {}

  void SetUp() override {
    TrackerTest::SetUp();
    cachedTime = ulex::timer::from_seconds(start_time);
    const ulex::socket_address bind = ulex::socket_address::make_inet(INADDR_LOOPBACK, 0);
    connection_manager()->set_bind_address(bind.c_sockaddr());
    ASSERT_TRUE(connection_manager()->listen_open_any());
  }

  // These routers hold sockets counted by the connection manager too, so they go before the
  // library is taken down.
  void TearDown() override {
    m_routers.clear();
    TrackerTest::TearDown();
  }

  void start_dht(const node_list& nodes) {
    // Here the router belongs to the library's DHT manager, because the tracker under test
    // announces through it. m_routers holds just the other nodes of a network.
    dht_manager()->initialize(make_cache(nodes));
    dht_manager()->start(0);
    m_serverAddress = loopback::local_address(server()->get_fd().get_fd());
  }

  DhtServer* server() { return dht_manager()->router()->server(); }

  TrackerDht* announce() { return static_cast<TrackerDht*>(TrackerTest::announce("dht://")); }

  // The next query the peer gets within 100 passes, or an empty map.
  Object receive_query(const Peer& peer) {
    for (int i = 0; i < 100 && !peer.readable(); ++i)
      poll_pass();
    const std::string datagram = peer.receive();
    return datagram.empty() ? Object::create_map() : parse(datagram);
  }

  // Answers the parsed query in "to" by copying its "t". The id must be that of the node that was
  // asked, since a reply with another id is matched but not taken.
  void answer(const Peer& peer, const HashString& id, const Object& to, const std::string& fields) {
    peer.send_to(m_serverAddress, reply(to.get_key_string("t"), fields, id));
  }

  void time_out_at(int64_t seconds) {
    cachedTime = ulex::timer::from_seconds(start_time + seconds);
    server()->receive_timeout();
  }

  bool run_until_result() {
    // An announce takes several round trips, so it gets more passes than a single datagram does.
    // The limit turns a lost result into a failed test instead of an endless loop.
    for (int i = 0; i < 400 && m_results.empty(); ++i)
      poll_pass();
    return !m_results.empty();
  }

  ulex::socket_address m_serverAddress;
  std::vector<std::unique_ptr<DhtRouter>> m_routers;
};

TEST_F(DhtAnnounceTest, NoNodesToStartFrom) {
  start_dht({});
  // There is nobody to ask, so the failure is reported from within announce() itself, without a
  // poll pass.
  EXPECT_FALSE(announce()->is_busy());
  EXPECT_EQ((std::vector<std::string>{"No DHT nodes available for peer search."}), m_results);
}

TEST_F(DhtAnnounceTest, NoReplyToFindNode) {
  Peer silent;
  start_dht({{remote_id, silent.address()}});

  TrackerDht* tracker = announce();
  EXPECT_EQ("find_node", receive_query(silent).get_key_string("q"));
  // Second 5 makes the query stall and second 31 makes it fail. Without a single reply the search
  // has no node to ask for peers.
  time_out_at(5);
  time_out_at(31);

  EXPECT_EQ((std::vector<std::string>{"DHT search unsuccessful."}), m_results);
  EXPECT_FALSE(tracker->is_busy());
  EXPECT_TRUE(server()->transactions().empty());
}

TEST_F(DhtAnnounceTest, NoReplyToGetPeers) {
  Peer first;
  Peer second(3);
  const HashString second_id = id_of({}, 0x03);
  start_dht({{remote_id, first.address()}, {second_id, second.address()}});

  TrackerDht* tracker = announce();
  answer(first, remote_id, receive_query(first), "5:nodes0:");
  answer(second, second_id, receive_query(second), "5:nodes0:");

  for (const Peer* peer : {&first, &second})
    EXPECT_EQ("get_peers", receive_query(*peer).get_key_string("q"));
  EXPECT_EQ(TrackerDht::state_announcing, tracker->state());
  EXPECT_EQ(2, tracker->contacted());

  time_out_at(31);
  EXPECT_EQ((std::vector<std::string>{"Announce failed"}), m_results);
}

// A announces, B answers only find_node, C has left: neither holds the
// announce for the full time-out once A has answered.
TEST_F(DhtAnnounceTest, NodesThatLeftDoNotHoldTheAnnounce) {
  Peer a, b(3), c(4);
  const HashString b_id = id_of({}, 0x03), c_id = id_of({}, 0x04);
  start_dht({{remote_id, a.address()}, {b_id, b.address()}, {c_id, c.address()}});

  TrackerDht* tracker = announce();
  answer(a, remote_id, receive_query(a), "5:nodes0:");
  answer(b, b_id, receive_query(b), "5:nodes0:");
  EXPECT_EQ("find_node", receive_query(c).get_key_string("q"));
  for (int i = 0; i < 100 && server()->replies_received() < 2; ++i)
    poll_pass();
  time_out_at(5);  // C is given up: the get_peers phase starts
  const Object get_peers = receive_query(a);
  EXPECT_EQ("get_peers", get_peers.get_key_string("q"));
  EXPECT_EQ("get_peers", receive_query(b).get_key_string("q"));
  answer(a, remote_id, get_peers, "6:valuesl" + bstr(compact_peer(0x0a010203, 6881)) + "e");
  for (int i = 0; i < 20; ++i)
    poll_pass();
  EXPECT_TRUE(tracker->is_busy());  // B has had no time yet

  time_out_at(10);
  EXPECT_EQ((std::vector<std::string>{"ok 1"}), m_results);
  EXPECT_FALSE(tracker->is_busy());
  // Given up, not blamed.
  EXPECT_EQ(0u, dht_manager()->router()->get_node(c_id)->inactive_count());
}

// A search that found no peer is made again after 1 minute, then 2, 4, ...
// up to the usual 20, and after 20 once it finds one.
TEST_F(DhtAnnounceTest, SearchesThatFindNoPeerAreMadeAgainSooner) {
  Peer node;
  start_dht({{remote_id, node.address()}});

  std::vector<uint32_t> intervals;
  TrackerDht* tracker = announce();
  for (int round = 0; round < 7; ++round) {
    const bool with_peer = round == 6;
    if (round != 0)
      tracker->send_state(DownloadInfo::NONE);
    answer(node, remote_id, receive_query(node), "5:nodes0:");
    const std::string peers = with_peer ? "6:valuesl" + bstr(compact_peer(0x0a010203, 6881)) + "e" : "";
    answer(node, remote_id, receive_query(node), peers + "5:token3:tok");
    ASSERT_TRUE(run_until_result()) << round;
    intervals.push_back(tracker->normal_interval());
    m_results.clear();
    receive_query(node);  // the announce_peer
  }
  EXPECT_EQ((std::vector<uint32_t>{60, 120, 240, 480, 960, 1200, 1200}), intervals);
}

TEST_F(DhtAnnounceTest, PeersReportedAndOurPortAnnounced) {
  Peer first;
  Peer second(3);
  const HashString second_id = id_of({}, 0x03);
  start_dht({{remote_id, first.address()}, {second_id, second.address()}});

  announce();
  answer(first, remote_id, receive_query(first), "5:nodes0:");
  answer(second, second_id, receive_query(second), "5:nodes0:");

  const Object get_peers = receive_query(first);
  EXPECT_EQ(target.str(), get_peers.get_key("a").get_key_string("info_hash"));
  receive_query(second);  // left without answer: one reply is enough
  answer(first, remote_id, get_peers, "5:token3:tok6:valuesl" + bstr(compact_peer(0x0a010203, 6881)) + "e");

  const Object announce_peer = receive_query(first);
  EXPECT_EQ("announce_peer", announce_peer.get_key_string("q"));
  EXPECT_EQ("tok", announce_peer.get_key("a").get_key_string("token"));
  EXPECT_EQ(target.str(), announce_peer.get_key("a").get_key_string("info_hash"));
  EXPECT_EQ(int64_t(connection_manager()->listen_port()), announce_peer.get_key("a").get_key_value("port"));

  time_out_at(31);
  EXPECT_EQ((std::vector<std::string>{"ok 1"}), m_results);
  ASSERT_EQ(1u, m_peers.size());
  EXPECT_EQ(ulex::socket_address::make_inet(0x0a010203, 6881), m_peers.front());
}

TEST_F(DhtAnnounceTest, CancelEndsTheAnnounceSilently) {
  Peer silent;
  start_dht({{remote_id, silent.address()}});

  TrackerDht* tracker = announce();
  receive_query(silent);
  tracker->close();

  // Ended without a report: a cancelled search is no news.
  EXPECT_TRUE(m_results.empty());
  EXPECT_FALSE(tracker->is_busy());
  EXPECT_TRUE(server()->transactions().empty());
}

// Four nodes on 127.0.0.1 and 127.0.0.21 to .23, each knowing the next,
// the last one its predecessor through a bootstrap contact: the announce
// walks the chain and gets the peer the last one stores, which then also
// stores us.
TEST_F(DhtAnnounceTest, NetworkOfRoutersFindsAStoredPeer) {
  node_list known;
  for (uint8_t i = 0; i < 3; ++i) {
    const HashString id = id_of({}, 0x43 - i);
    const ulex::socket_address bind = ulex::socket_address::make_inet(0x7f000015 + i, 0);
    m_routers.emplace_back(new DhtRouter(make_cache(known, id), bind.c_sockaddr()));
    m_routers.back()->server()->start(0);
    known.assign(1, std::make_pair(id, loopback::local_address(m_routers.back()->server()->get_fd().get_fd())));
  }

  DhtRouter* last = m_routers.front().get();
  const ulex::socket_address before_last = loopback::local_address(m_routers[1]->server()->get_fd().get_fd());
  last->contact(before_last.c_sockaddr(), before_last.port());
  for (int i = 0; i < 400 && last->nodes().empty(); ++i)
    poll_pass();
  ASSERT_EQ(1u, last->nodes().size());
  last->store_peer(target, htonl(0x0a010203), 6881);
  start_dht(known);

  announce();
  ASSERT_TRUE(run_until_result());
  EXPECT_EQ((std::vector<std::string>{"ok 1"}), m_results);
  ASSERT_EQ(1u, m_peers.size());
  EXPECT_EQ(ulex::socket_address::make_inet(0x0a010203, 6881), m_peers.front());

  const DhtTracker* stored = last->get_tracker(target, false);
  for (int i = 0; i < 400 && stored->size() < 2; ++i)
    poll_pass();
  EXPECT_EQ(2u, stored->size());  // our listening port, announced
  for (int i = 0; i < 400 && !server()->transactions().empty(); ++i)
    poll_pass();
  EXPECT_TRUE(server()->transactions().empty());
}

}  // namespace
