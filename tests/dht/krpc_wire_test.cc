/*
 * Checks both directions of the DHT message format. Bencoded packets are put together by hand from
 * small helpers and given to read, which fills a Message and returns a verdict: accept, drop,
 * answer with an error, or blame the sender. A table covers the packets that are turned down, and
 * separate tests cover the fields of accepted ones. The write functions are compared byte for
 * byte, then fed back through read, and last given buffers that are too small. One Message is
 * often reused for several reads, so these tests also depend on read clearing it each time.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dht/krpc_wire.h"
#include "support/bencode.h"
#include "vandrel/exceptions.h"

using namespace vandrel;
using namespace vandrel::krpc_wire;

namespace {

// Three 20-byte values with different letters, so that a field filled from the wrong key shows up
// in a comparison.
const std::string own(20, 'O');
const std::string peer(20, 'P');
const std::string hash(20, 'H');
constexpr size_t tid_size = 2;  // our transaction ids, as the server makes them

// The prefix counts bytes, so "aa" becomes 2:aa and binary strings with zero bytes work too.
std::string
str(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

std::string
integer(int64_t v) {
  return "i" + std::to_string(v) + "e";
}

// A dictionary of keys and already encoded values, in the order given.
std::string
dict(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Nothing is sorted here, so callers list their keys in byte order themselves, as bencode
  // requires.
  std::string result = "d";
  for (const auto& entry : entries)
    result += str(entry.first) + entry.second;
  return result + "e";
}

// The transaction t comes already encoded, unlike the name. That lets a case pass integer(7) or a
// list where a string belongs.
std::string
query(const std::string& name, const std::string& arguments, const std::string& t = str("aa")) {
  return dict({{"a", arguments}, {"q", str(name)}, {"t", t}, {"y", str("q")}});
}

std::string
reply(const std::string& fields, const std::string& t = str("aa")) {
  return dict({{"r", fields}, {"t", t}, {"y", str("r")}});
}

std::string
error(const std::string& list, const std::string& t = str("aa")) {
  return dict({{"e", list}, {"t", t}, {"y", str("e")}});
}

// The smallest valid arguments of a query or fields of a reply. Passing a 19-byte id or our own
// gives the faulty variants.
std::string
with_id(const std::string& id = peer) {
  return dict({{"id", str(id)}});
}

// Our own id goes in so that read can tell when a sender claims it, and tid_size so that replies
// and errors can be matched against the length of our transactions.
Verdict
read_bytes(const std::string& bytes, Message* message) {
  return read(bytes.data(), bytes.size(), HashString::from_string(own), tid_size, message);
}

// The full text expected when a required key is absent. It goes out in the error answer, so the
// wording is part of what is tested.
std::string
missing(const char* key) {
  return std::string("Malformed packet: Object operator [") + key + "] could not find element";
}

const std::string wrong_type = "Malformed packet: Wrong object type.";

// One packet and the whole verdict expected for it. For DROP the code is 0 and the text empty, as
// there is nothing to send.
struct FaultCase {
  std::string name;
  std::string bytes;
  verdict_type verdict;
  int code;
  std::string text;
};

std::vector<FaultCase>
fault_cases() {
  const std::string ping_ok = with_id();
  const std::string short_hash(19, 'H');

  // Each packet is otherwise sound, so the verdict shows which check caught it. Without a usable
  // transaction there is no way to address an answer, hence DROP: 17 bytes is already too long for
  // a query, while 16 is accepted further down. Code 203 goes with missing or malformed parts, 204
  // with a type or query name that is not known. A missing token is reported as invalid, not as a
  // missing key. Our own id is answered in a query but blamed on the sender in a reply.
  return {
    // Nothing to answer to.
    {"NotBencode", "d1:t2:aa", DROP, 0, ""},
    {"Empty", "", DROP, 0, ""},
    {"RootList", "l1:te", DROP, 0, ""},
    {"NoTransaction", dict({{"a", ping_ok}, {"q", str("ping")}, {"y", str("q")}}), DROP, 0, ""},
    {"IntegerTransaction", query("ping", ping_ok, integer(7)), DROP, 0, ""},
    {"ListTransaction", query("ping", ping_ok, "le"), DROP, 0, ""},
    {"OversizedTransaction", query("ping", ping_ok, str(std::string(17, 't'))), DROP, 0, ""},
    {"HugeTransaction", query("ping", ping_ok, str(std::string(1600, 't'))), DROP, 0, ""},

    // The message type.
    {"NoType", dict({{"t", str("aa")}}), ANSWER_ERROR, 203, "No message type"},
    {"IntegerType", dict({{"t", str("aa")}, {"y", integer(1)}}), ANSWER_ERROR, 203, "No message type"},
    {"EmptyType", dict({{"t", str("aa")}, {"y", str("")}}), ANSWER_ERROR, 204, "Unsupported message type"},
    {"LongType", dict({{"t", str("aa")}, {"y", str("qq")}}), ANSWER_ERROR, 204, "Unsupported message type"},
    {"UnknownType", dict({{"t", str("aa")}, {"y", str("x")}}), ANSWER_ERROR, 204, "Unknown message type."},

    // Queries: the sender.
    {"QueryNoArguments", dict({{"q", str("ping")}, {"t", str("aa")}, {"y", str("q")}}), ANSWER_ERROR, 203,
     missing("a")},
    {"QueryArgumentsList", query("ping", "le"), ANSWER_ERROR, 203, wrong_type},
    {"QueryNoId", query("ping", "de"), ANSWER_ERROR, 203, missing("id")},
    {"QueryIntegerId", query("ping", dict({{"id", integer(5)}})), ANSWER_ERROR, 203, wrong_type},
    {"QueryShortId", query("ping", with_id(std::string(19, 'P'))), ANSWER_ERROR, 203, "`id' value too short"},
    {"QueryOwnId", query("ping", with_id(own)), ANSWER_ERROR, 203, "Send your own ID, not mine"},

    // Queries: the name and the arguments.
    {"QueryNoName", dict({{"a", ping_ok}, {"t", str("aa")}, {"y", str("q")}}), ANSWER_ERROR, 203, missing("q")},
    {"QueryIntegerName", dict({{"a", ping_ok}, {"q", integer(1)}, {"t", str("aa")}, {"y", str("q")}}), ANSWER_ERROR,
     203, wrong_type},
    {"QueryUnknownName", query("vote", ping_ok), ANSWER_ERROR, 204, "Unknown query type."},
    {"FindNodeNoTarget", query("find_node", ping_ok), ANSWER_ERROR, 203, missing("target")},
    {"FindNodeIntegerTarget", query("find_node", dict({{"id", str(peer)}, {"target", integer(1)}})), ANSWER_ERROR, 203,
     wrong_type},
    {"FindNodeShortTarget", query("find_node", dict({{"id", str(peer)}, {"target", str(short_hash)}})), ANSWER_ERROR,
     203, "target string too short"},
    {"GetPeersNoHash", query("get_peers", ping_ok), ANSWER_ERROR, 203, missing("info_hash")},
    {"GetPeersShortHash", query("get_peers", dict({{"id", str(peer)}, {"info_hash", str(short_hash)}})), ANSWER_ERROR,
     203, "info hash too short"},
    {"AnnounceShortHash",
     query("announce_peer",
           dict({{"id", str(peer)}, {"info_hash", str(short_hash)}, {"port", integer(1)}, {"token", str("k")}})),
     ANSWER_ERROR, 203, "info hash too short"},
    {"AnnounceNoToken", query("announce_peer", dict({{"id", str(peer)}, {"info_hash", str(hash)}, {"port", "i1e"}})),
     ANSWER_ERROR, 203, "Token invalid."},
    {"AnnounceIntegerToken",
     query("announce_peer",
           dict({{"id", str(peer)}, {"info_hash", str(hash)}, {"port", integer(1)}, {"token", integer(1)}})),
     ANSWER_ERROR, 203, "Token invalid."},
    {"AnnounceNoPort", query("announce_peer", dict({{"id", str(peer)}, {"info_hash", str(hash)}, {"token", str("k")}})),
     ANSWER_ERROR, 203, missing("port")},
    {"AnnounceStringPort",
     query("announce_peer",
           dict({{"id", str(peer)}, {"info_hash", str(hash)}, {"port", str("6881")}, {"token", str("k")}})),
     ANSWER_ERROR, 203, wrong_type},

    // Replies: answered while the sender is unknown, blamed on it after.
    {"ReplyNoFields", dict({{"t", str("aa")}, {"y", str("r")}}), ANSWER_ERROR, 203, missing("r")},
    {"ReplyFieldsString", reply(str("x")), ANSWER_ERROR, 203, wrong_type},
    {"ReplyNoId", reply("de"), ANSWER_ERROR, 203, missing("id")},
    {"ReplyShortId", reply(with_id(std::string(19, 'P'))), ANSWER_ERROR, 203, "`id' value too short"},
    {"ReplyShortTransaction", reply(with_id(), str("a")), BLAME_SENDER, 203, "Invalid transaction ID type/length."},
    {"ReplyLongTransaction", reply(with_id(), str("aaa")), BLAME_SENDER, 203, "Invalid transaction ID type/length."},
    {"ReplyOwnId", reply(with_id(own)), BLAME_SENDER, 203, "Send your own ID, not mine"},

    // Errors are never answered.
    {"ErrorShortTransaction", error("li201e1:xe", str("a")), DROP, 0, ""},
    {"ErrorLongTransaction", error("li201e1:xe", str(std::string(16, 'a'))), DROP, 0, ""},
    {"ErrorIntegerTransaction", error("li201e1:xe", integer(1)), DROP, 0, ""},
    {"ErrorOversizedTransaction", error("li201e1:xe", str(std::string(40, 'a'))), DROP, 0, ""},
  };
}

class KrpcWireFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(KrpcWireFault, Verdict) {
  const FaultCase& c = GetParam();
  Message message;
  const Verdict v = read_bytes(c.bytes, &message);

  EXPECT_EQ(v.verdict, c.verdict);
  EXPECT_EQ(v.code, c.code);
  EXPECT_EQ(v.text, c.text);
  // Blaming needs someone to blame, so read must have stored the id before it gives this verdict,
  // even when the transaction length is what failed.
  if (c.verdict == BLAME_SENDER) {
    EXPECT_EQ(message.id.str(), c.name == "ReplyOwnId" ? own : peer);
  }
}

// The case name becomes the end of the test name, so it has to be unique and made of characters
// that googletest allows there: no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, KrpcWireFault, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

TEST(KrpcWireRead, Queries) {
  Message m;

  // An empty transaction is fine in a query: it belongs to the sender and only has to be sent
  // back. The fixed length of 2 applies to replies and errors, which carry one of ours.
  ASSERT_EQ(read_bytes(query("ping", with_id(peer + "tail"), str("")), &m).verdict, ACCEPT);
  EXPECT_EQ(m.type, 'q');
  EXPECT_EQ(m.query, PING);
  EXPECT_EQ(m.transaction, "");
  EXPECT_EQ(m.id.str(), peer) << "the first 20 bytes of a longer id";

  // The longest transaction a query may have; the fault table drops one of 17 bytes. The target is
  // 23 bytes here and is cut to its first 20, just like the id above.
  const std::string t16(16, 't');
  ASSERT_EQ(
    read_bytes(query("find_node", dict({{"id", str(peer)}, {"target", str(hash + "xyz")}}), str(t16)), &m).verdict,
    ACCEPT);
  EXPECT_EQ(m.query, FIND_NODE);
  EXPECT_EQ(m.transaction, t16);
  EXPECT_EQ(m.target.str(), hash);

  ASSERT_EQ(read_bytes(query("get_peers", dict({{"id", str(peer)}, {"info_hash", str(hash)}})), &m).verdict, ACCEPT);
  EXPECT_EQ(m.query, GET_PEERS);
  EXPECT_EQ(m.info_hash.str(), hash);

  const std::string announce =
    query("announce_peer",
          dict({{"id", str(peer)}, {"info_hash", str(hash)}, {"port", integer(70000)}, {"token", str("tok")}}));
  ASSERT_EQ(read_bytes(announce, &m).verdict, ACCEPT);
  EXPECT_EQ(m.query, ANNOUNCE_PEER);
  EXPECT_EQ(m.info_hash.str(), hash);
  EXPECT_EQ(m.token, "tok");
  // Cut to 16 bits, 70000 would be 4464. A caller that stores m.port in a narrower type without a
  // check gets that other port.
  EXPECT_EQ(m.port, 70000) << "the port is the caller's to cut to 16 bits";
}

TEST(KrpcWireRead, Replies) {
  Message m;
  // 55 bytes, two entries of 26 and 3 left over. read passes the string on whole, so whoever
  // splits it has to deal with the remainder.
  const std::string nodes(26 * 2 + 3, 'n');
  const std::string values = "l" + str("AAAApp") + str("BBBBqq") + "e";

  ASSERT_EQ(
    read_bytes(reply(dict({{"id", str(peer)}, {"nodes", str(nodes)}, {"token", str("tk")}, {"values", values}})), &m)
      .verdict,
    ACCEPT);
  EXPECT_EQ(m.type, 'r');
  EXPECT_EQ(m.id.str(), peer);
  EXPECT_TRUE(m.has_nodes);
  EXPECT_EQ(m.nodes, nodes);
  EXPECT_TRUE(m.has_token);
  EXPECT_EQ(m.reply_token, "tk");
  EXPECT_TRUE(m.has_values);
  EXPECT_TRUE(m.values_valid);
  EXPECT_EQ(m.values, (std::vector<std::string>{"AAAApp", "BBBBqq"}));

  // Wrongly typed keys are left unset; a list with anything but strings is
  // seen but not valid.
  ASSERT_EQ(read_bytes(reply(dict({{"id", str(peer)},
                                   {"nodes", integer(1)},
                                   {"token", "le"},
                                   {"values", "l" + str("AAAApp") + integer(3) + "e"}})),
                       &m)
              .verdict,
            ACCEPT);
  EXPECT_FALSE(m.has_nodes);
  EXPECT_FALSE(m.has_token);
  EXPECT_TRUE(m.has_values);
  EXPECT_FALSE(m.values_valid);
  // Not even AAAApp, the good string ahead of the integer, is kept. A caller has to look at
  // values_valid as well as has_values.
  EXPECT_TRUE(m.values.empty());

  // A string in place of the list counts as no values at all, unlike a list with a wrong element,
  // which still sets has_values.
  ASSERT_EQ(read_bytes(reply(dict({{"id", str(peer)}, {"values", str("AAAApp")}})), &m).verdict, ACCEPT);
  EXPECT_FALSE(m.has_values);
  EXPECT_FALSE(m.has_nodes);
}

TEST(KrpcWireRead, Errors) {
  Message m;

  ASSERT_EQ(read_bytes(error("li202e" + str("Server Error") + "e"), &m).verdict, ACCEPT);
  EXPECT_EQ(m.type, 'e');
  EXPECT_EQ(m.transaction, "aa");
  EXPECT_EQ(m.error_code, 202);
  EXPECT_EQ(m.error_message, "Server Error");

  // Whatever the list holds, the error still ends its transaction.
  for (const std::string& list : {std::string("i201e"), std::string("le"), str("x"), std::string("l1:xi3ee")}) {
    // The lists are a bare integer, an empty list, a string, and a list with text and code
    // swapped. Since m still held 202 and "Server Error" before the loop, the 0 and the empty text
    // also show that read resets both.
    ASSERT_EQ(read_bytes(error(list), &m).verdict, ACCEPT) << list;
    EXPECT_EQ(m.error_code, 0) << list;
    EXPECT_EQ(m.error_message, "") << list;
  }
  // Even an error without its "e" key is accepted, so the transaction it names can be closed.
  ASSERT_EQ(read_bytes(dict({{"t", str("aa")}, {"y", str("e")}}), &m).verdict, ACCEPT);
}

// The reply sets fields that a query never has. If read did not clear the Message first, the ping
// would seem to carry nodes and values.
TEST(KrpcWireRead, EarlierMessageLeavesNothing) {
  Message m;
  ASSERT_EQ(read_bytes(reply(dict({{"id", str(peer)}, {"nodes", str("n")}, {"values", "le"}})), &m).verdict, ACCEPT);
  ASSERT_EQ(read_bytes(query("ping", with_id()), &m).verdict, ACCEPT);
  EXPECT_FALSE(m.has_nodes);
  EXPECT_FALSE(m.has_values);
  EXPECT_EQ(m.nodes, "");
}

// The encoded "v" key and its 4-byte value. It stands between "t" and "y" in each expected packet
// because keys are sorted.
const std::string v = std::string("1:v4:vd\x0c\x60", 9);

// The buffer is taken by reference, so a write call passed as n has finished before the copy is
// made. A write that failed gives n = 0 and thus an empty string, which matches none of the
// expected packets.
std::string
written(size_t n, const std::vector<char>& buffer) {
  return std::string(buffer.data(), n);
}

// The exact bytes on the wire: sorted keys, our "v", and every argument.
TEST(KrpcWireWrite, Bytes) {
  std::vector<char> out(max_packet_size);
  const HashString id = HashString::from_string(own);
  // Filled once with everything and used for all four queries, to show that each one writes only
  // its own arguments: ping sends just the id although target, hash, token and port are set.
  QueryArguments a;
  a.target = HashString::from_string(hash);
  a.info_hash = HashString::from_string(hash);
  a.token = "12345678";
  a.port = 6881;

  EXPECT_EQ(written(write_query(out.data(), out.size(), "ab", PING, id, a), out),
            "d1:ad2:id20:" + own + "e1:q4:ping1:t2:ab" + v + "1:y1:qe");
  EXPECT_EQ(written(write_query(out.data(), out.size(), "ab", FIND_NODE, id, a), out),
            "d1:ad2:id20:" + own + "6:target20:" + hash + "e1:q9:find_node1:t2:ab" + v + "1:y1:qe");
  EXPECT_EQ(written(write_query(out.data(), out.size(), "ab", GET_PEERS, id, a), out),
            "d1:ad2:id20:" + own + "9:info_hash20:" + hash + "e1:q9:get_peers1:t2:ab" + v + "1:y1:qe");
  EXPECT_EQ(written(write_query(out.data(), out.size(), "ab", ANNOUNCE_PEER, id, a), out),
            "d1:ad2:id20:" + own + "9:info_hash20:" + hash +
              "4:porti6881e5:token8:12345678e1:q13:announce_peer1:t2:ab" + v + "1:y1:qe");

  // Default fields leave out nodes, token and values, so only the id remains in the reply.
  EXPECT_EQ(written(write_reply(out.data(), out.size(), "ab", id, ReplyFields()), out),
            "d1:rd2:id20:" + own + "e1:t2:ab" + v + "1:y1:re");
  const std::string nodes(26, 'n');
  const std::string token = "tokentok";
  const std::vector<std::string> values{"AAAApp", "BBBBqq"};
  // Of the two e's after BBBBqq, the first closes the list of values and the second the "r"
  // dictionary.
  EXPECT_EQ(written(write_reply(out.data(), out.size(), "ab", id, ReplyFields{&nodes, &token, &values}), out),
            "d1:rd2:id20:" + own + "5:nodes26:" + nodes + "5:token8:tokentok6:valuesl6:AAAApp6:BBBBqqee1:t2:ab" + v +
              "1:y1:re");

  EXPECT_EQ(written(write_error(out.data(), out.size(), "ab", 203, "No message type"), out),
            "d1:eli203e15:No message typee1:t2:ab" + v + "1:y1:ee");

  // An unknown query type is a mistake of the caller and throws, whereas a message that does not
  // fit returns 0.
  EXPECT_THROW(write_query(out.data(), out.size(), "ab", QUERY_UNKNOWN, id, a), internal_error);
}

// What we write, a peer of ours reads as it was meant.
TEST(KrpcWireWrite, RoundTrip) {
  std::vector<char> out(max_packet_size);
  // The sender differs from the id later given to read as our own. With the same id on both sides
  // read would turn every query down.
  const HashString sender = HashString::from_string(peer);
  Message m;
  QueryArguments a;
  a.target = HashString::from_string(std::string(20, 'T'));
  a.info_hash = HashString::from_string(hash);
  // Starts with a zero byte, so a token handled as a C string anywhere on the way would come back
  // empty.
  a.token = std::string("\0\1\2\3\4\5\6\7", 8);
  a.port = 65535;

  for (query_type q : {PING, FIND_NODE, GET_PEERS, ANNOUNCE_PEER}) {
    const size_t n = write_query(out.data(), out.size(), "zz", q, sender, a);
    ASSERT_NE(n, 0u);
    // The parser sets this flag when dictionary keys are out of order, which makes it a check on
    // the writer that does not rely on the expected strings above.
    EXPECT_FALSE(parse(written(n, out)).flags() & Object::flag_unordered);
    ASSERT_EQ(read(out.data(), n, HashString::from_string(own), tid_size, &m).verdict, ACCEPT) << q;
    EXPECT_EQ(m.query, q);
    EXPECT_EQ(m.transaction, "zz");
    EXPECT_EQ(m.id, sender);
    // All arguments were set in a, but those that do not belong to the query must come back at
    // their defaults. Because m is reused, the target from find_node must also be gone when
    // get_peers is read.
    EXPECT_EQ(m.target, q == FIND_NODE ? a.target : HashString());
    EXPECT_EQ(m.info_hash, q == GET_PEERS || q == ANNOUNCE_PEER ? a.info_hash : HashString());
    EXPECT_EQ(m.token, q == ANNOUNCE_PEER ? a.token : "");
    EXPECT_EQ(m.port, q == ANNOUNCE_PEER ? 65535 : 0);
  }

  const std::string nodes(8 * node_size, 'n');
  const std::string token(token_size, 'k');
  const std::vector<std::string> values(32, std::string("\x7f\0\0\1\x1a\xe1", 6));
  size_t n = write_reply(out.data(), out.size(), "zz", sender, ReplyFields{&nodes, &token, &values});
  ASSERT_NE(n, 0u);
  EXPECT_FALSE(parse(written(n, out)).flags() & Object::flag_unordered);
  ASSERT_EQ(read(out.data(), n, HashString::from_string(own), tid_size, &m).verdict, ACCEPT);
  EXPECT_EQ(m.id, sender);
  EXPECT_EQ(m.nodes, nodes);
  EXPECT_EQ(m.reply_token, token);
  EXPECT_TRUE(m.values_valid);
  EXPECT_EQ(m.values, values);

  n = write_error(out.data(), out.size(), "zz", 201, "No peers nor nodes");
  ASSERT_EQ(read(out.data(), n, HashString::from_string(own), tid_size, &m).verdict, ACCEPT);
  EXPECT_EQ(m.error_code, 201);
  EXPECT_EQ(m.error_message, "No peers nor nodes");
}

// A message fits a buffer of exactly its size, and one byte less gives 0
// without a byte written past the room given.
TEST(KrpcWireWrite, Room) {
  const HashString id = HashString::from_string(own);
  const std::string nodes(8 * node_size, 'n');
  const std::vector<std::string> values(32, std::string(peer_size, 'p'));
  // The fields are pointers to strings and lists that belong to the caller, so those must live
  // until the write is done. A null pointer leaves its key out.
  const ReplyFields fields{&nodes, nullptr, &values};

  std::vector<char> full(max_packet_size);
  // Written once with plenty of room to learn the exact size n, which the loop then uses as its
  // limit.
  const size_t n = write_reply(full.data(), full.size(), "zz", id, fields);
  ASSERT_NE(n, 0u);

  for (size_t room : {n, n - 1, size_t(1), size_t(0)}) {
    // The 16 marker bytes lie behind the room, and the writer is told only about room, not the
    // real size. They also keep the vector from being empty when room is 0.
    std::vector<char> out(room + 16, '#');
    const size_t got = write_reply(out.data(), room, "zz", id, fields);
    EXPECT_EQ(got, room == n ? n : 0) << room;
    // Only the bytes behind the room are checked. What a failed write leaves inside it is not, so
    // a caller must go by the returned 0 and not send the buffer.
    EXPECT_EQ(std::string(out.begin() + room, out.end()), std::string(16, '#')) << room;
  }

  // Even the full packet size has a limit: 250 values overflow it where 32 fit, and so does an
  // error text of 1500 bytes. Both give 0 rather than a shortened message.
  const std::vector<std::string> too_many(250, std::string(peer_size, 'p'));
  EXPECT_EQ(write_reply(full.data(), full.size(), "zz", id, ReplyFields{&nodes, nullptr, &too_many}), 0u);
  EXPECT_EQ(write_error(full.data(), full.size(), "zz", 201, std::string(1500, 'x')), 0u);
}

}  // namespace
