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
  EXPECT_FALSE(in.fail()) << bytes;
  return root;
}

}  // namespace

// Our handshake in bencode's sorted key order; "e" only where encrypted
// handshakes are taken.
TEST(ExtensionWire, HandshakeWeSend) {
  const std::string version = "vandrel " VANDREL_VERSION;
  const std::string v = "1:v" + std::to_string(version.size()) + ":" + version + "e";
  LocalHandshake local;
  local.port = 6881;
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

  EXPECT_EQ(write_ut_pex("", ""), "");
  const std::string one("\x0a\x00\x00\x01\x1a\xe1", 6);
  EXPECT_EQ(write_ut_pex(one, ""), "d5:added6:" + one + "7:dropped0:e");
  EXPECT_EQ(read_ut_pex_added(parsed(write_ut_pex(one, one + one))), one);
  EXPECT_EQ(read_ut_pex_added(parsed("d5:addedi3ee")), "") << "wrong type ignored";
}

// What a peer's handshake tells, with wrongly typed keys ignored.
struct PeerCase {
  const char* name;
  const char* bytes;
  bool knows_ut_pex;
  int ut_pex_id;
  int port;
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
