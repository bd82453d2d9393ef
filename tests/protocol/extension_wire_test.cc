/*
 * Checks the bencoded extension messages byte for byte, without a connection. What we write is
 * compared with literal strings, so key order and left-out keys count as much as values. A peer's
 * handshake and ut_pex message are first parsed into an Object and then read, while ut_metadata
 * messages go to their reader as raw bytes with a length, because piece data may follow the
 * dictionary. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "protocol/extension_wire.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/version.h"

using namespace vandrel;
using namespace vandrel::extension_wire;

namespace {

Object
parsed(const std::string& bytes) {
  std::istringstream in(bytes);
  Object root;
  in >> root;
  // A parse failure is reported with the offending text but does not stop the test; the caller
  // still gets root as the parser left it.
  EXPECT_FALSE(in.fail()) << bytes;
  return root;
}

}  // namespace

// Our handshake in bencode's sorted key order; "e" only where encrypted
// handshakes are taken.
TEST(ExtensionWire, HandshakeWeSend) {
  const std::string version = "vandrel " VANDREL_VERSION;
  // The length prefix is computed, so the expectation follows a version change. "v" sorts last,
  // and the final "e" closes the outer dictionary.
  const std::string v = "1:v" + std::to_string(version.size()) + ":" + version + "e";
  LocalHandshake local;
  local.port = 6881;
  // With ut_pex off its id is still sent, as 0, while "e" and "metadata_size" are left out
  // altogether.
  EXPECT_EQ(write_handshake(local), "d1:md11:ut_metadatai2e6:ut_pexi0ee1:pi6881e4:reqqi2048e" + v);

  local.encryption_allowed = true;
  local.encryption_required = true;
  local.ut_pex = true;
  local.metadata_size = 31337;
  EXPECT_EQ(write_handshake(local),
            "d1:ei1e1:md11:ut_metadatai2e6:ut_pexi1ee13:metadata_sizei31337e1:pi6881e4:reqqi2048e" + v);
}

TEST(ExtensionWire, ToggleAndPexMessages) {
  EXPECT_EQ(write_toggle("ut_pex", 1), "d1:md6:ut_pexi1eee");
  EXPECT_EQ(write_toggle("ut_pex", 1).size(), 18u);
  EXPECT_EQ(write_toggle("ut_pex", 0), "d1:md6:ut_pexi0eee");

  // Nothing added and nothing dropped gives an empty string, not an empty dictionary.
  EXPECT_EQ(write_ut_pex("", ""), "");
  const std::string one("\x0a\x00\x00\x01\x1a\xe1", 6);
  EXPECT_EQ(write_ut_pex(one, ""), "d5:added6:" + one + "7:dropped0:e");
  // The two dropped entries must not leak into the result, which holds the added one alone.
  EXPECT_EQ(read_ut_pex_added(parsed(write_ut_pex(one, one + one))), one);
  EXPECT_EQ(read_ut_pex_added(parsed("d5:addedi3ee")), "") << "wrong type ignored";
}

// What a peer's handshake tells, with wrongly typed keys ignored.
struct PeerCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* bytes;
  // True once "m" holds a ut_pex number, even 0: this tells a peer that turned it off from one
  // that never named it.
  bool knows_ut_pex;
  int ut_pex_id;
  int port;
  // Tells an absent or negative "reqq", which leaves queue_length 0, from a value that was taken.
  bool has_queue_length;
  uint32_t queue_length;
};

class ExtensionWirePeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ExtensionWirePeer, Reads) {
  const PeerCase& c = GetParam();
  const PeerHandshake peer = read_handshake(parsed(c.bytes));
  EXPECT_EQ(peer.knows_ut_pex, c.knows_ut_pex);
  EXPECT_EQ(peer.ut_pex_id, c.ut_pex_id);
  EXPECT_EQ(peer.port, c.port);
  EXPECT_EQ(peer.has_queue_length, c.has_queue_length);
  EXPECT_EQ(peer.queue_length, c.queue_length);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionWirePeer,
                         ::testing::Values(PeerCase{"UtPexAs3", "d1:md6:ut_pexi3eee", true, 3, 0, false, 0},
                                           PeerCase{"NoUtPex", "d1:md11:ut_metadatai2eee", false, 0, 0, false, 0},
                                           PeerCase{"UtPexOff", "d1:md6:ut_pexi0eee", true, 0, 0, false, 0},
                                           PeerCase{"MNotADictionary", "d1:mi5ee", false, 0, 0, false, 0},
                                           PeerCase{"Port", "d1:pi6881ee", false, 0, 6881, false, 0},
                                           PeerCase{"PortZero", "d1:pi0ee", false, 0, 0, false, 0},
                                           PeerCase{"PortAsString", "d1:p4:6881e", false, 0, 0, false, 0},
                                           PeerCase{"QueueLength", "d4:reqqi250ee", false, 0, 0, true, 250},
                                           PeerCase{"NegativeQueueLength", "d4:reqqi-1ee", false, 0, 0, false, 0}),
                         [](const ::testing::TestParamInfo<PeerCase>& p) { return std::string(p.param.name); });

// ut_metadata in the peer's handshake: its id when it fits a byte, the
// size as given, for the caller to bound.
TEST(ExtensionWire, MetadataInThePeersHandshake) {
  struct Case {
    const char* bytes;
    int id;
    // Signed, since a negative size such as -5 is handed on unchanged.
    int64_t size;
  };
  const Case cases[] = {
    {"d1:md11:ut_metadatai3ee13:metadata_sizei31337ee", 3, 31337},
    {"d1:md11:ut_metadatai256eee", 0, 0},
    {"d1:md11:ut_metadatai-1eee", 0, 0},
    {"d1:md11:ut_metadata1:3ee13:metadata_size5:31337e", 0, 0},
    {"d13:metadata_sizei104857600ee", 0, 104857600},
    {"d13:metadata_sizei-5ee", 0, -5},
  };
  for (const Case& c : cases) {
    const PeerHandshake peer = read_handshake(parsed(c.bytes));
    EXPECT_EQ(peer.ut_metadata_id, c.id) << c.bytes;
    EXPECT_EQ(peer.metadata_size, c.size) << c.bytes;
  }
}

TEST(ExtensionWire, MetadataMessagesWeSend) {
  EXPECT_EQ(write_metadata_request(0), "d8:msg_typei0e5:piecei0ee");
  EXPECT_EQ(write_metadata_reject(4294967295u), "d8:msg_typei2e5:piecei4294967295ee");
  // The piece's bytes follow the closing "e" raw, without a length prefix of their own.
  EXPECT_EQ(write_metadata_data(2, 32773, "abc", 3), "d8:msg_typei1e5:piecei2e10:total_sizei32773eeabc");
  EXPECT_EQ(metadata_pieces(0), 0u);
  EXPECT_EQ(metadata_pieces(16384), 1u);
  // Pieces are 16384 bytes and the count rounds up, so one byte more needs a second piece.
  EXPECT_EQ(metadata_pieces(16385), 2u);
}

// The dictionary ends where a data piece begins, wherever that is: a piece
// may itself look like bencode.
TEST(ExtensionWire, MetadataMessagesWeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    metadata_type type;
    uint32_t piece;
    // -1 where the message names no total size.
    int64_t total_size;
    // Length of the dictionary, and so the start of any data: the request row's is 1 + 10 + 3 + 7
    // + 3 + 1 = 25 bytes.
    uint32_t data_offset;
  };
  // A total of 16390 leaves 16390 - 16384 = 6 bytes for piece 1, the length of "123456" below.
  const std::string data_head = "d8:msg_typei1e5:piecei1e10:total_sizei16390ee";
  const Case cases[] = {
    {"request", "d8:msg_typei0e5:piecei7ee", metadata_type::request, 7, -1, 25},
    {"reject", "d8:msg_typei2e5:piecei4294967295ee", metadata_type::reject, 4294967295u, -1, 34},
    {"data", data_head + "123456", metadata_type::data, 1, 16390, uint32_t(data_head.size())},
    {"data that is bencode", data_head + "de", metadata_type::data, 1, 16390, uint32_t(data_head.size())},
    {"data without bytes", data_head, metadata_type::data, 1, 16390, uint32_t(data_head.size())},
    {"unknown type", "d8:msg_typei9e5:piecei0ee", metadata_type::unknown, 0, -1, 0},
    {"no piece", "d8:msg_typei0ee", metadata_type::invalid, 0, -1, 0},
    {"negative piece", "d8:msg_typei0e5:piecei-1ee", metadata_type::invalid, 0, -1, 0},
    {"piece above 32 bits", "d8:msg_typei0e5:piecei4294967296ee", metadata_type::invalid, 0, -1, 0},
    {"type as a string", "d8:msg_type1:05:piecei0ee", metadata_type::invalid, 0, -1, 0},
    {"cut short", "d8:msg_typei1e5:piecei0e", metadata_type::invalid, 0, -1, 0},
    {"not a dictionary", "li1ee", metadata_type::invalid, 0, -1, 0},
    {"empty", "", metadata_type::invalid, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MetadataMessage m = read_ut_metadata(c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(int(m.type), int(c.type));
    // For these types only the type is checked; the other values in their rows are fillers.
    if (c.type == metadata_type::invalid || c.type == metadata_type::unknown)
      continue;
    EXPECT_EQ(m.piece, c.piece);
    EXPECT_EQ(m.total_size, c.total_size);
    EXPECT_EQ(m.data_offset, c.data_offset);
  }
}
