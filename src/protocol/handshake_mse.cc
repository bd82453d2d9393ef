// The message stream encryption steps of a handshake: the key exchange,
// the search for the synchronisation pattern across the padding, the
// obfuscated info hash and the choice of the crypto method, and the
// bookkeeping that decrypts exactly the bytes that were encrypted.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "download/download_info.h"
#include "download/download_main.h"
#include "protocol/diffie_hellman.h"
#include "protocol/handshake.h"
#include "protocol/handshake_manager.h"
#include "ulex/big_endian.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/hash_string.h"

namespace vandrel {

namespace {

constexpr uint32_t key_size = 96;
constexpr uint32_t max_pad = 512;
constexpr uint32_t vc_size = 8;
constexpr uint32_t hash_size = 20;
constexpr uint32_t negotiation_size = vc_size + 4 + 2;  // VC, crypto_provide or crypto_select, pad length
constexpr uint32_t crypto_plain = HandshakeEncryption::crypto_plain;
constexpr uint32_t crypto_rc4 = HandshakeEncryption::crypto_rc4;

[[noreturn]] void
fail(int message, int error) {
  throw handshake_error(message, error);
}

}  // namespace

// Our public key and up to 511 bytes of random padding; the key pair is
// made here for both sides.
void
Handshake::prepare_key_plus_pad() {
  if (m_encryption.key() == nullptr)
    m_encryption.initialize();

  m_encryption.key()->store_pub_key(m_writeBuffer.end(), key_size);
  m_writeBuffer.move_end(key_size);

  uint8_t pad[max_pad];
  const uint32_t length = uint32_t(::random()) & (max_pad - 1);
  for (uint32_t i = 0; i != length; ++i)
    pad[i] = uint8_t(::random());
  m_writeBuffer.write_range(pad, length);
  settle_write_buffer();
}

// The initiator's answer to the peer's key: req1, the obfuscated info
// hash, then under the keyA stream the verification constant, the methods
// offered, no padding and our BitTorrent handshake as initial payload.
void
Handshake::prepare_encrypted_request() {
  const char* hash = m_download->info()->hash().data();

  m_encryption.hash_req1_to_sync();
  m_writeBuffer.write_range(m_encryption.sync(), hash_size);
  char skey[hash_size];
  std::memcpy(skey, m_download->info()->hash_obfuscated().data(), hash_size);
  m_encryption.deobfuscate_hash(skey);  // XOR with req3: the same operation both ways
  m_writeBuffer.write_range(skey, hash_size);
  settle_write_buffer();

  // The peer's stream starts with VC encrypted: that is what we look for.
  m_encryption.encrypt_vc_to_sync(hash);
  m_encryption.initialize_encrypt(hash, false);
  m_writeBuffer.write_range(HandshakeEncryption::vc_data, vc_size);
  const uint32_t provide =
    m_encryption.has_option(ConnectionManager::encryption_require_RC4) ? crypto_rc4 : crypto_plain | crypto_rc4;
  m_writeBuffer.move_end(uint32_t(ulex::put_be32(m_writeBuffer.end(), provide) - m_writeBuffer.end()));
  m_writeBuffer.move_end(uint32_t(ulex::put_be16(m_writeBuffer.end(), 0) - m_writeBuffer.end()));
  m_writeBuffer.move_end(
    uint32_t(ulex::put_be16(m_writeBuffer.end(), peer_wire::handshake_size) - m_writeBuffer.end()));
  prepare_handshake();
  settle_write_buffer();
}

// Incoming: a plaintext BitTorrent header, or the first 96 bytes of a key
// exchange. Outgoing: the peer's answer to our key.
bool
Handshake::read_encryption_key() {
  if (m_incoming) {
    fill_read_buffer(peer_wire::protocol_size);
    const peer_wire::HandshakeFields protocol =
      peer_wire::decode_protocol(m_readBuffer.position(), m_readBuffer.remaining());

    if (protocol.status == peer_wire::decode_status::incomplete)
      return false;

    if (protocol.status == peer_wire::decode_status::complete) {
      if (m_encryption.has_option(ConnectionManager::encryption_require))
        fail(ConnectionManager::handshake_dropped, ce_unencrypted_rejected);
      m_state = READ_INFO;
      return true;
    }
  }

  if (!fill_read_buffer(key_size))
    return false;

  // An outgoing attempt may still be retried in plaintext until the peer's
  // BitTorrent header arrives: some peers answer the key exchange and then
  // close a connection that offers them encryption.
  if (m_incoming)
    prepare_key_plus_pad();

  if (!m_encryption.key()->compute_secret(m_readBuffer.position(), key_size))
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_readBuffer.move_position(key_size);
  m_plainEnd = uint32_t(m_readBuffer.position() - m_readBuffer.begin());

  if (m_incoming)
    m_encryption.hash_req1_to_sync();
  else
    prepare_encrypted_request();

  m_state = READ_ENC_SYNC;
  return true;
}

// The pattern must start within 512 bytes of padding after the key.
bool
Handshake::read_encryption_sync() {
  const uint32_t length = m_encryption.sync_length();
  const uint32_t limit = length + max_pad;

  fill_read_buffer(limit);

  const uint8_t* sync = m_encryption.sync();
  uint8_t* found = std::search(m_readBuffer.position(), m_readBuffer.end(), sync, sync + length);

  if (found == m_readBuffer.end()) {
    if (m_readBuffer.remaining() >= limit)
      fail(ConnectionManager::handshake_failed, ce_encryption_sync_failed);
    return false;
  }

  m_readBuffer.move_position(uint32_t(found - m_readBuffer.position()));
  m_plainEnd = uint32_t(m_readBuffer.position() - m_readBuffer.begin());

  if (m_incoming) {
    // req1 itself is not encrypted.
    m_readBuffer.move_position(length);
    m_plainEnd += length;
    m_state = READ_ENC_SKEY;
  } else {
    // The peer's stream starts with its encrypted VC, right here.
    m_encryption.initialize_decrypt(m_download->info()->hash().data(), false);
    m_state = READ_ENC_NEGOT;
  }
  return true;
}

// Incoming: the obfuscated info hash names the download.
bool
Handshake::read_encryption_skey() {
  if (!fill_read_buffer(hash_size))
    return false;

  char hash[hash_size];
  std::memcpy(hash, m_readBuffer.position(), hash_size);
  m_encryption.deobfuscate_hash(hash);
  m_readBuffer.move_position(hash_size);
  m_plainEnd += hash_size;

  m_download = m_manager->slot_download_obfuscated()(hash);

  if (m_download == nullptr)
    fail(ConnectionManager::handshake_dropped, ce_unknown_download);
  if (!m_download->info()->is_active())
    fail(ConnectionManager::handshake_dropped, ce_download_inactive);
  if (!m_download->info()->is_accepting_new_peers() && !m_download->connection_list()->erase_idle())
    fail(ConnectionManager::handshake_dropped, ce_not_accepting_connections);

  const char* info_hash = m_download->info()->hash().data();
  m_encryption.initialize_encrypt(info_hash, true);
  m_encryption.initialize_decrypt(info_hash, true);

  m_writeBuffer.write_range(HandshakeEncryption::vc_data, vc_size);
  settle_write_buffer();

  m_state = READ_ENC_NEGOT;
  return true;
}

// The method the answering side picks from what the initiator offers.
uint32_t
Handshake::select_crypto(uint32_t provide) const {
  if (m_encryption.has_option(ConnectionManager::encryption_prefer_plaintext) && (provide & crypto_plain))
    return crypto_plain;

  if (m_encryption.has_option(ConnectionManager::encryption_require_RC4)) {
    if (!(provide & crypto_rc4))
      fail(ConnectionManager::handshake_dropped, ce_unencrypted_rejected);
    return crypto_rc4;
  }

  if (provide & crypto_rc4)
    return crypto_rc4;
  if (provide & crypto_plain)
    return crypto_plain;

  fail(ConnectionManager::handshake_failed, ce_invalid_encryption_method);
}

// VC, the method offered (incoming) or chosen (outgoing), and the length
// of the padding that follows.
bool
Handshake::read_encryption_negotiation() {
  if (!fill_read_buffer(negotiation_size))
    return false;

  decrypt_read_buffer(negotiation_size);
  const uint8_t* fields = m_readBuffer.position();
  const uint32_t method = ulex::get_be32(fields + vc_size);
  const uint32_t pad = ulex::get_be16(fields + vc_size + 4);

  if (!HandshakeEncryption::compare_vc(fields) || pad > max_pad)
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_readBuffer.move_position(negotiation_size);

  if (m_incoming) {
    m_encryption.set_crypto(int(select_crypto(method)));
    m_writeBuffer.move_end(
      uint32_t(ulex::put_be32(m_writeBuffer.end(), uint32_t(m_encryption.crypto())) - m_writeBuffer.end()));
    m_writeBuffer.move_end(uint32_t(ulex::put_be16(m_writeBuffer.end(), 0) - m_writeBuffer.end()));
    settle_write_buffer();
  } else {
    if ((method != crypto_plain && method != crypto_rc4) ||
        (method == crypto_plain && m_encryption.has_option(ConnectionManager::encryption_require_RC4)))
      fail(ConnectionManager::handshake_failed, ce_invalid_encryption_method);
    m_encryption.set_crypto(int(method));
  }

  m_readCounter = pad;
  m_state = READ_ENC_PAD;
  return true;
}

// Skips the padding; incoming, then reads the length of the initial
// payload.
bool
Handshake::read_encryption_pad() {
  while (m_readCounter != 0) {
    fill_read_buffer(std::min(m_readCounter, m_readBuffer.reserved() / 2));
    const uint32_t n = std::min(m_readCounter, m_readBuffer.remaining());
    if (n == 0)
      return false;
    decrypt_read_buffer(n);
    m_readBuffer.move_position(n);
    m_readCounter -= n;
  }

  if (!m_incoming) {
    finish_encryption();
    return true;
  }

  if (!fill_read_buffer(2))
    return false;

  decrypt_read_buffer(2);
  m_readCounter = ulex::get_be16(m_readBuffer.position());
  m_readBuffer.move_position(2);

  if (m_readCounter > peer_wire::handshake_size)
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_state = READ_ENC_IA;
  return true;
}

// The initial payload is the start of the peer's BitTorrent handshake and
// stays in the buffer, decrypted; what follows it is plaintext when that
// was chosen.
bool
Handshake::read_encryption_ia() {
  if (!fill_read_buffer(m_readCounter))
    return false;

  decrypt_read_buffer(m_readCounter);
  finish_encryption();
  return true;
}

// With plaintext chosen, the stream stays obfuscated but is no longer
// encrypted in either direction: what we wrote under the key is encrypted
// first.
void
Handshake::finish_encryption() {
  settle_write_buffer();

  if (m_encryption.crypto() == int(crypto_plain))
    m_encryption.info()->set_plaintext();

  m_encryption.cleanup();
  m_state = READ_INFO;
  decrypt_read_buffer(m_readBuffer.remaining());
}

// Makes the n bytes at the read position plaintext: those not yet
// decrypted are, while the peer's stream is encrypted.
void
Handshake::decrypt_read_buffer(uint32_t n) {
  uint8_t* begin = m_readBuffer.begin();
  uint8_t* from = std::max(begin + m_plainEnd, m_readBuffer.position());
  uint8_t* to = m_readBuffer.position() + n;

  if (to > from && m_encryption.info()->decrypt_valid())
    m_encryption.info()->decrypt(from, size_t(to - from));

  m_plainEnd = uint32_t(std::max(from, to) - begin);
}

// Encrypts what was added to the write buffer since the last call, while
// our stream is encrypted; either way those bytes are final.
void
Handshake::settle_write_buffer() {
  uint8_t* from = m_writeBuffer.begin() + m_writeSettled;

  if (m_encryption.info()->is_encrypted() && m_writeBuffer.end() > from)
    m_encryption.info()->encrypt(from, size_t(m_writeBuffer.end() - from));

  m_writeSettled = uint32_t(m_writeBuffer.end() - m_writeBuffer.begin());
}

}  // namespace vandrel
