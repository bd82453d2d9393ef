// The keys of message stream encryption between an initiating and an
// answering side after their exchange: each derivation checked against
// SHA-1 and RC4 computed here from the secret, and the two sides' streams,
// syncs and hashes fitting together.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <string>

#include "protocol/diffie_hellman.h"
#include "protocol/handshake_encryption.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// Twenty characters, the length of a SHA-1 digest. The calls below get a bare data() pointer with
// no length, so the string must not get shorter.
const std::string info_hash = "01234567890123456789";

std::string
sha1(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// XORs b into a copy of a and returns it; b must be at least as long as a.
std::string
xor_of(std::string a, const std::string& b) {
  for (size_t i = 0; i < a.size(); i++)
    a[i] ^= b[i];
  return a;
}

class HandshakeEncryptionTest : public ::testing::Test {
protected:
  void SetUp() override {
    initiator.initialize();
    answerer.initialize();
    unsigned char key_a[96];
    unsigned char key_b[96];
    ASSERT_TRUE(initiator.key()->store_pub_key(key_a, sizeof(key_a)));
    ASSERT_TRUE(answerer.key()->store_pub_key(key_b, sizeof(key_b)));
    // Both public keys have to be stored before this point, since a side's secret comes from its
    // own key and the other side's public one.
    ASSERT_TRUE(initiator.key()->compute_secret(key_b, sizeof(key_b)));
    ASSERT_TRUE(answerer.key()->compute_secret(key_a, sizeof(key_a)));

    // One copy serves the expectations for both sides, which therefore hold only if the two
    // computed the same secret.
    secret.assign(reinterpret_cast<const char*>(initiator.key()->secret()), initiator.key()->secret_length());
  }

  // Both sides' streams, as the handshake sets them up.
  void initialize_streams() {
    // The flag tells the sides apart and is the same in both calls of one side: false encrypts
    // with keyA and decrypts with keyB, true the reverse. Giving both sides the same flag would
    // leave them unable to read each other.
    initiator.initialize_encrypt(info_hash.data(), false);
    initiator.initialize_decrypt(info_hash.data(), false);
    answerer.initialize_encrypt(info_hash.data(), true);
    answerer.initialize_decrypt(info_hash.data(), true);
  }

  // The keystream of SHA-1(label + S + info hash) past its first 1024 bytes.
  std::string expected_stream(const std::string& label, size_t length) const {
    std::string key = sha1(label + secret + info_hash);
    Rc4 stream(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    stream.discard(1024);
    // Crypting zero bytes yields the keystream itself, because RC4 XORs its stream into the data.
    std::string out(length, '\0');
    stream.crypt(reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }

  HandshakeEncryption initiator{0};
  HandshakeEncryption answerer{0};
  std::string secret;
};

}  // namespace

TEST_F(HandshakeEncryptionTest, StreamsCrossBetweenTheSides) {
  initialize_streams();
  EXPECT_TRUE(initiator.is_encrypted() && initiator.info()->is_obfuscated() && initiator.info()->decrypt_valid());
  EXPECT_TRUE(answerer.is_encrypted() && answerer.info()->decrypt_valid());

  // The initiator sends with keyA, the answerer with keyB.
  std::string wire(32, '\0');
  initiator.info()->encrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, expected_stream("keyA", 32));
  // Getting the zeros back shows that the answerer's decrypting stream starts at the same position
  // as the initiator's encrypting one.
  answerer.info()->decrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, std::string(32, '\0'));

  wire.assign(32, '\0');
  answerer.info()->encrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, expected_stream("keyB", 32));
  initiator.info()->decrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, std::string(32, '\0'));

  // Later messages go on from there.
  const std::string message = "a later message";
  // Both ends have used 32 bytes of the keyA stream by now, so these 15 characters take bytes 32
  // to 46. A stream that restarted on one side would garble them.
  wire = message;
  initiator.info()->encrypt(wire.data(), wire.size());
  answerer.info()->decrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, message);
}

TEST_F(HandshakeEncryptionTest, SyncsAreWhatTheOtherSideSendsFirst) {
  // The initiator searches for VC as the answerer's stream encrypts it.
  initiator.encrypt_vc_to_sync(info_hash.data());
  ASSERT_EQ(initiator.sync_length(), 8u);

  answerer.initialize_encrypt(info_hash.data(), true);
  unsigned char vc[8];
  // VC is eight zero bytes, so vc receives the first eight bytes of the answerer's keyB stream.
  // Nothing may be encrypted before it, or the stream would have moved on from what the initiator
  // looks for.
  answerer.info()->encrypt(HandshakeEncryption::vc_data, vc, sizeof(vc));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(initiator.sync()), 8),
            std::string(reinterpret_cast<const char*>(vc), 8));

  // The answerer searches for the initiator's SHA-1("req1" + S).
  initiator.hash_req1_to_sync();
  // The hash takes the place of any earlier sync: the initiator's held the eight bytes of VC until
  // the call above, and now holds 20 bytes like the answerer's.
  answerer.hash_req1_to_sync();
  ASSERT_EQ(answerer.sync_length(), 20u);
  const std::string req1(reinterpret_cast<const char*>(answerer.sync()), 20);
  EXPECT_EQ(req1, sha1("req1" + secret));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(initiator.sync()), 20), req1);
}

TEST_F(HandshakeEncryptionTest, DeobfuscatingTheReceivedHashGivesTheObfuscatedHash) {
  const std::string obfuscated = sha1("req2" + info_hash);

  // With A = SHA-1("req2" + hash) and B = SHA-1("req3" + S), the wire carries A XOR B. The call
  // XORs B in again, in place, which leaves A.
  std::string received = xor_of(obfuscated, sha1("req3" + secret));
  answerer.deobfuscate_hash(received.data());
  EXPECT_EQ(received, obfuscated);

  // The initiator makes what it sends with the same call.
  std::string sent = obfuscated;
  // XOR with the same digest is its own inverse, so the first call hides the hash and the second,
  // on the other side, uncovers it.
  initiator.deobfuscate_hash(sent.data());
  answerer.deobfuscate_hash(sent.data());
  EXPECT_EQ(sent, obfuscated);
}

TEST_F(HandshakeEncryptionTest, PlaintextAfterTheHandshakeStaysObfuscated) {
  initialize_streams();
  initiator.info()->set_plaintext();

  EXPECT_FALSE(initiator.is_encrypted());
  EXPECT_FALSE(initiator.info()->decrypt_valid());
  EXPECT_TRUE(initiator.info()->is_obfuscated());
}

TEST(HandshakeEncryption, KeysNeedTheExchangesSecret) {
  HandshakeEncryption encryption(0);
  EXPECT_EQ(encryption.key(), nullptr);
  EXPECT_EQ(encryption.crypto(), HandshakeEncryption::crypto_none);
  EXPECT_EQ(encryption.sync_length(), 0u);
  // Without a key there is no secret to hash, so the call has to throw.
  EXPECT_THROW(encryption.hash_req1_to_sync(), internal_error);

  encryption.initialize();
  ASSERT_NE(encryption.key(), nullptr);
  char hash[20] = {};
  // initialize() makes the key pair, but compute_secret() has not run yet, so whatever is derived
  // from the secret still throws.
  EXPECT_THROW(encryption.initialize_encrypt(info_hash.data(), false), internal_error);
  EXPECT_THROW(encryption.encrypt_vc_to_sync(info_hash.data()), internal_error);
  EXPECT_THROW(encryption.deobfuscate_hash(hash), internal_error);
  // The failed calls must not leave the object claiming a stream it never set up.
  EXPECT_FALSE(encryption.is_encrypted());

  encryption.cleanup();
  EXPECT_EQ(encryption.key(), nullptr);
}

TEST(HandshakeEncryption, CompareVc) {
  unsigned char bytes[8] = {};
  EXPECT_TRUE(HandshakeEncryption::compare_vc(bytes));
  // The difference sits in the last byte, so a comparison that stopped short of all eight would
  // miss it.
  bytes[7] = 1;
  EXPECT_FALSE(HandshakeEncryption::compare_vc(bytes));
}
