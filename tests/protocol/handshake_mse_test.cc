// Encrypted handshakes over real loopback sockets, with the test playing
// the other side from the key exchange's own building blocks: the choice
// of the crypto method both ways, the padding limits, the obfuscated info
// hash, and the stream after the handshake, encrypted or not.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "protocol/diffie_hellman.h"
#include "protocol/handshake_encryption.h"
#include "protocol/handshake_support.h"
#include "vandrel/peer.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

using CM = ConnectionManager;

std::string
be16(uint16_t v) {
  return std::string{char(v >> 8), char(v)};
}

// The test's side of the key exchange.
struct TestSide {
  HandshakeEncryption enc{0};

  TestSide() { enc.initialize(); }

  std::string public_key() {
    unsigned char key[96];
    enc.key()->store_pub_key(key, sizeof(key));
    return std::string(reinterpret_cast<char*>(key), sizeof(key));
  }

  bool take_key(const std::string& bytes) {
    return enc.key()->compute_secret(reinterpret_cast<const unsigned char*>(bytes.data()), 96);
  }

  std::string req1() {
    enc.hash_req1_to_sync();
    return std::string(reinterpret_cast<const char*>(enc.sync()), 20);
  }

  std::string encrypt(std::string bytes) {
    enc.info()->encrypt(&bytes[0], bytes.size());
    return bytes;
  }

  std::string decrypt(std::string bytes) {
    enc.info()->decrypt(&bytes[0], bytes.size());
    return bytes;
  }
};

class HandshakeMseTest : public HandshakeTest {
protected:
  // Runs the loop until the raw peer has received at least n bytes.
  // The connection's flags once the handshake succeeded.
  void expect_connection(bool encrypted) {
    ASSERT_EQ(connection_list()->size(), 1u);
    EXPECT_TRUE(connection_list()->front()->is_obfuscated());
    EXPECT_EQ(connection_list()->front()->is_encrypted(), encrypted);
  }
};

// We dial; the test answers, choosing the method and the padding.
struct OutgoingCase {
  const char* name;
  uint32_t options;
  uint32_t provide;  // expected in our offer
  uint32_t select;   // the test's choice
  uint32_t pad_b;
  LogEntry outcome;
};

class OutgoingMseTest : public HandshakeMseTest, public ::testing::WithParamInterface<OutgoingCase> {};

TEST_P(OutgoingMseTest, Negotiates) {
  const OutgoingCase& c = GetParam();
  start_download(true);
  loopback::Listener listener;
  connections()->set_encryption_options(c.options);
  add_peer(listener.port());

  RawPeer peer(accept(listener));
  ASSERT_TRUE(receive(peer, 96));
  settle(5);  // our key and padding, all there is until the answer
  TestSide side;
  ASSERT_TRUE(side.take_key(peer.received()));
  const size_t sent = peer.received().size();
  ASSERT_LE(sent, 96u + 511u);
  peer.send(side.public_key() + std::string(c.pad_b, 'p'));

  const std::string req1 = side.req1();
  ASSERT_TRUE(receive(peer, sent + 20 + 20 + 16 + 68));
  const std::string& bytes = peer.received();
  EXPECT_EQ(bytes.substr(sent, 20), req1);
  std::string skey = bytes.substr(sent + 20, 20);
  side.enc.deobfuscate_hash(&skey[0]);
  EXPECT_EQ(skey, main()->info()->hash_obfuscated().str());

  side.enc.initialize_encrypt(info_hash().data(), true);
  side.enc.initialize_decrypt(info_hash().data(), true);
  const std::string request = side.decrypt(bytes.substr(sent + 40, 16 + 68));
  EXPECT_EQ(request.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(wire_be32_at(request, 8), c.provide);
  EXPECT_EQ(request.substr(12, 4), be16(0) + be16(68));
  EXPECT_EQ(request.substr(16), our_handshake(info_hash(), local_id())) << "the initial payload";

  std::string answer = side.encrypt(std::string(8, '\0') + be32(c.select) + be16(512) + std::string(512, 'd'));
  std::string handshake = wire_handshake(info_hash(), peer_id) + keep_alive;
  if (c.select == HandshakeEncryption::crypto_rc4)
    handshake = side.encrypt(handshake);
  const size_t before = bytes.size();
  peer.send(answer + handshake);
  ASSERT_TRUE(run_until_logged(2));
  EXPECT_EQ(m_log.back(), c.outcome);
  if (c.outcome.message != success)
    return;

  expect_connection(c.select == HandshakeEncryption::crypto_rc4);
  // Our bitfield follows, under the method chosen.
  ASSERT_TRUE(receive(peer, before + 6));
  std::string after = peer.received().substr(before, 6);
  if (c.select == HandshakeEncryption::crypto_rc4)
    after = side.decrypt(after);
  EXPECT_EQ(after, wire_bitfield(std::string(1, char(0xfc))));
  connection_list()->erase_remaining(connection_list()->begin(), 0);
}

constexpr uint32_t both = 3;

INSTANTIATE_TEST_SUITE_P(
  Mse, OutgoingMseTest,
  ::testing::Values(
    OutgoingCase{"Rc4", CM::encryption_try_outgoing, both, 2, 100, {success, ce_none, true}},
    OutgoingCase{"PlaintextChosen", CM::encryption_try_outgoing, both, 1, 0, {success, ce_none, true}},
    OutgoingCase{"PaddingOf512", CM::encryption_try_outgoing, both, 2, 512, {success, ce_none, true}},
    OutgoingCase{"PaddingOf513", CM::encryption_try_outgoing, both, 2, 513, {failed, ce_encryption_sync_failed, true}},
    OutgoingCase{"Rc4RequiredButPlaintextChosen",
                 CM::encryption_try_outgoing | CM::encryption_require_RC4,
                 2,
                 1,
                 0,
                 {failed, ce_invalid_encryption_method, true}},
    OutgoingCase{
      "NoSuchMethod", CM::encryption_try_outgoing, both, 4, 0, {failed, ce_invalid_encryption_method, true}}),
  [](const ::testing::TestParamInfo<OutgoingCase>& p) { return std::string(p.param.name); });

// A peer that answers our key and then closes the connection gets one
// plaintext attempt, where the policy allows a retry.
TEST_F(HandshakeMseTest, PeerThatClosesAfterItsKeyGetsAPlaintextRetry) {
  start_download(true);
  loopback::Listener listener;
  connections()->set_encryption_options(CM::encryption_try_outgoing | CM::encryption_enable_retry);
  add_peer(listener.port());
  {
    RawPeer peer(accept(listener));
    ASSERT_TRUE(receive(peer, 96));
    TestSide side;
    peer.send(side.public_key());
    ASSERT_TRUE(receive(peer, peer.received().size() + 124)) << "our request";
  }
  std::unique_ptr<RawPeer> plain;
  expect_plaintext_retry(listener, &plain);
}

// An exchange cut short at any step ends the handshake as a network error
// and leaves nothing behind.
TEST_F(HandshakeMseTest, TruncatedExchangeEndsTheHandshake) {
  start_download(false);
  connections()->set_encryption_options(CM::encryption_allow_incoming);

  for (size_t cut : {size_t(50), size_t(96 + 10), size_t(96 + 20 + 10)}) {
    SCOPED_TRACE(cut);
    m_log.clear();
    TestSide side;
    {
      RawPeer peer(loopback::connect_to(m_port));
      std::string bytes = side.public_key() + std::string(20, 'r');
      bytes.resize(std::min(cut, bytes.size()));
      peer.send(bytes + std::string(cut > bytes.size() ? cut - bytes.size() : 0, 's'));
      settle(5);
    }
    ASSERT_TRUE(run_until_logged(2));
    EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_network_error, false}));
    EXPECT_EQ(handshakes()->size(), 0u);
  }
}

// The test dials; we answer, choosing from what it offers.
struct IncomingCase {
  const char* name;
  uint32_t options;
  uint32_t provide;
  uint32_t pad_a;
  bool known_hash;
  uint32_t select;  // expected; 0: refused
  LogEntry outcome;
};

class IncomingMseTest : public HandshakeMseTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingMseTest, Negotiates) {
  const IncomingCase& c = GetParam();
  start_download(false);
  connections()->set_encryption_options(c.options);

  TestSide side;
  RawPeer peer(loopback::connect_to(m_port));
  peer.send(side.public_key() + std::string(c.pad_a, 'a'));
  ASSERT_TRUE(receive(peer, 96));
  ASSERT_TRUE(side.take_key(peer.received()));

  // SHA-1("req2" + hash) XOR SHA-1("req3" + S); the download keeps the
  // first half for its own hash.
  const std::string hash = c.known_hash ? info_hash() : std::string(20, 'x');
  std::string skey = c.known_hash ? main()->info()->hash_obfuscated().str() : std::string(20, 'x');
  side.enc.deobfuscate_hash(&skey[0]);

  side.enc.initialize_encrypt(hash.data(), false);
  side.enc.initialize_decrypt(hash.data(), false);
  // The initial payload is the whole handshake, and our first message rides
  // on it: surplus bytes in the same segment.
  std::string payload = wire_handshake(info_hash(), peer_id);
  std::string request = side.encrypt(std::string(8, '\0') + be32(c.provide) + be16(3) + "ccc" + be16(68) + payload);
  std::string after = wire_bitfield(std::string(1, '\0')) + wire_message(2);
  if (c.select == HandshakeEncryption::crypto_rc4)
    after = side.encrypt(after);
  peer.send(side.req1() + skey + request + after);

  ASSERT_TRUE(run_until_logged(2));
  EXPECT_EQ(m_log.back(), c.outcome);
  if (c.outcome.message != success)
    return;

  expect_connection(c.select == HandshakeEncryption::crypto_rc4);
  ASSERT_TRUE(run_until([&] { return m_download.peers_currently_interested() == 1; }))
    << "the messages that came with the handshake are read";
  connection_list()->erase_remaining(connection_list()->begin(), 0);
}

INSTANTIATE_TEST_SUITE_P(
  Mse, IncomingMseTest,
  ::testing::Values(
    IncomingCase{"Rc4Offered", CM::encryption_allow_incoming, 2, 0, true, 2, {success, ce_none, true}},
    IncomingCase{"BothOfferedRc4Chosen", CM::encryption_allow_incoming, both, 10, true, 2, {success, ce_none, true}},
    IncomingCase{"PlaintextOffered", CM::encryption_allow_incoming, 1, 0, true, 1, {success, ce_none, true}},
    IncomingCase{"PlaintextPreferred",
                 CM::encryption_allow_incoming | CM::encryption_prefer_plaintext,
                 both,
                 0,
                 true,
                 1,
                 {success, ce_none, true}},
    IncomingCase{"Rc4RequiredPlaintextOffered",
                 CM::encryption_allow_incoming | CM::encryption_require_RC4,
                 1,
                 0,
                 true,
                 0,
                 {dropped, ce_unencrypted_rejected, true}},
    IncomingCase{
      "NothingUsable", CM::encryption_allow_incoming, 4, 0, true, 0, {failed, ce_invalid_encryption_method, true}},
    IncomingCase{"PaddingOf512", CM::encryption_allow_incoming, 2, 512, true, 2, {success, ce_none, true}},
    IncomingCase{
      "PaddingOf513", CM::encryption_allow_incoming, 2, 513, true, 0, {failed, ce_encryption_sync_failed, false}},
    IncomingCase{"UnknownHash", CM::encryption_allow_incoming, 2, 0, false, 0, {dropped, ce_unknown_download, false}}),
  [](const ::testing::TestParamInfo<IncomingCase>& p) { return std::string(p.param.name); });

}  // namespace
