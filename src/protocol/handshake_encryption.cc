/*
 * Derives the keys of message stream encryption from the shared secret and keeps the resulting
 * streams and sync pattern for one handshake. A handshake calls initialize(), has the key exchange
 * compute its secret, and only then calls the methods that hash it. They reach the secret through
 * secret(), which throws if it is not there yet, so a wrong call order shows up at once. Labels
 * keep the hashes apart: the same secret gives a different result for each purpose. Intermediate
 * digests are wiped as soon as they have been used.
 */
#include "protocol/handshake_encryption.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <string>

#include "protocol/diffie_hellman.h"
#include "vandrel/exceptions.h"

namespace vandrel {

const unsigned char HandshakeEncryption::dh_prime[96] = {
  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc9, 0x0f, 0xda, 0xa2, 0x21, 0x68, 0xc2, 0x34,
  0xc4, 0xc6, 0x62, 0x8b, 0x80, 0xdc, 0x1c, 0xd1, 0x29, 0x02, 0x4e, 0x08, 0x8a, 0x67, 0xcc, 0x74,
  0x02, 0x0b, 0xbe, 0xa6, 0x3b, 0x13, 0x9b, 0x22, 0x51, 0x4a, 0x08, 0x79, 0x8e, 0x34, 0x04, 0xdd,
  0xef, 0x95, 0x19, 0xb3, 0xcd, 0x3a, 0x43, 0x1b, 0x30, 0x2b, 0x0a, 0x6d, 0xf2, 0x5f, 0x14, 0x37,
  0x4f, 0xe1, 0x35, 0x6d, 0x6d, 0x51, 0xc2, 0x45, 0xe4, 0x85, 0xb5, 0x76, 0x62, 0x5e, 0x7e, 0xc6,
  0xf4, 0x4c, 0x42, 0xe9, 0xa6, 0x3a, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};

const unsigned char HandshakeEncryption::dh_generator[1] = {2};

const unsigned char HandshakeEncryption::vc_data[8] = {};

namespace {

constexpr unsigned info_hash_length = 20;

// The keystream bytes that the streams skip before use.
constexpr size_t stream_discard = 1024;

// SHA-1 of the 4-byte label, then secret_length bytes of secret, then
// extra_length bytes of extra.
void
hash_with_secret(unsigned char* digest, const char* label, const unsigned char* secret, unsigned secret_length,
                 const void* extra, size_t extra_length) {
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, label, 4);
  SHA1_Update(&context, secret, secret_length);
  SHA1_Update(&context, extra, extra_length);
  SHA1_Final(digest, &context);
  // The context was fed the secret, so it is cleared too; OPENSSL_cleanse is used because a plain
  // memset before return may be optimised away.
  OPENSSL_cleanse(&context, sizeof(context));
}

}  // namespace

HandshakeEncryption::HandshakeEncryption(int options) : m_options(options) {}

HandshakeEncryption::~HandshakeEncryption() {
  cleanup();
  m_info.wipe();
  OPENSSL_cleanse(m_sync, sizeof(m_sync));
}

// A second call replaces the exchange and its secret; streams and a sync derived earlier stay as
// they were.
void
HandshakeEncryption::initialize() {
  m_key = std::make_unique<DiffieHellman>(dh_prime, int(sizeof(dh_prime)), dh_generator, int(sizeof(dh_generator)));
}

// Streams already given to m_info and the sync survive this, but deriving anything further throws
// until a new secret has been computed.
void
HandshakeEncryption::cleanup() {
  m_key.reset();
}

// The label follows the sender: our outgoing stream is "keyB" when the peer connected to us and
// "keyA" when we connected, so it matches what the other end decrypts with.
void
HandshakeEncryption::initialize_encrypt(const char* info_hash, bool incoming) {
  m_info.set_encrypt(stream_of(incoming ? "keyB" : "keyA", info_hash));
}

void
HandshakeEncryption::initialize_decrypt(const char* info_hash, bool incoming) {
  m_info.set_decrypt(stream_of(incoming ? "keyA" : "keyB", info_hash));
}

// The secret is fetched first because that call also proves m_key non-null for the secret_length()
// below. The digest fills all 20 bytes of m_sync.
void
HandshakeEncryption::hash_req1_to_sync() {
  const unsigned char* s = secret("HandshakeEncryption::hash_req1_to_sync()");

  hash_with_secret(m_sync, "req1", s, m_key->secret_length(), nullptr, 0);
  m_syncLength = SHA_DIGEST_LENGTH;
}

// Uses a temporary stream, so the decrypt stream in m_info is not advanced by these 8 bytes. Only
// the first 8 bytes of m_sync are then meaningful, which is why m_syncLength is set along with it.
void
HandshakeEncryption::encrypt_vc_to_sync(const char* info_hash) {
  stream_of("keyB", info_hash).crypt(vc_data, m_sync, sizeof(vc_data));
  m_syncLength = sizeof(vc_data);
}

void
HandshakeEncryption::deobfuscate_hash(char* hash) const {
  const unsigned char* s = secret("HandshakeEncryption::deobfuscate_hash(...)");
  unsigned char mask[SHA_DIGEST_LENGTH];

  // This hash has no extra input, so a null pointer goes with a length of 0.
  hash_with_secret(mask, "req3", s, m_key->secret_length(), nullptr, 0);
  for (unsigned i = 0; i < SHA_DIGEST_LENGTH; i++)
    hash[i] ^= char(mask[i]);

  OPENSSL_cleanse(mask, sizeof(mask));
}

bool
HandshakeEncryption::compare_vc(const void* data) {
  return std::memcmp(data, vc_data, sizeof(vc_data)) == 0;
}

Rc4
HandshakeEncryption::stream_of(const char* label, const char* info_hash) const {
  const unsigned char* s = secret("HandshakeEncryption::stream_of(...)");
  unsigned char key[SHA_DIGEST_LENGTH];

  hash_with_secret(key, label, s, m_key->secret_length(), info_hash, info_hash_length);
  Rc4 stream(key, sizeof(key));
  OPENSSL_cleanse(key, sizeof(key));

  // Skipping here, in the one place streams are made, keeps the sync and the connection streams at
  // the same starting offset.
  stream.discard(stream_discard);
  return stream;
}

const unsigned char*
HandshakeEncryption::secret(const char* caller) const {
  if (m_key == nullptr || m_key->secret() == nullptr)
    throw internal_error(std::string(caller) + " called before the key exchange's secret was computed.");

  return m_key->secret();
}

}  // namespace vandrel
