#ifndef VANDREL_PROTOCOL_HANDSHAKE_ENCRYPTION_H
#define VANDREL_PROTOCOL_HANDSHAKE_ENCRYPTION_H

#include <memory>

#include "protocol/encryption_info.h"
#include "vandrel/connection_manager.h"

namespace vandrel {

class DiffieHellman;

// The encryption state of one handshake: the policy bits it runs under
// (ConnectionManager::encryption_*), what it will hand to the connection,
// and which kind of handshake to retry with should this one fail. For
// message stream encryption it also holds the key exchange, the crypto
// method selected and the pattern that the start of the peer's encrypted
// reply is searched for by (the sync). The keys below are all derived from
// the exchange's secret S, so key()->compute_secret() must have succeeded
// before any of them is; each throws internal_error otherwise. The
// initiating side is the outgoing one (incoming false).
class HandshakeEncryption {
public:
  enum { retry_none = 0, retry_plaintext = 1, retry_encrypted = 2 };
  // The crypto methods, as offered and selected on the wire.
  enum { crypto_none = 0, crypto_plain = 1, crypto_rc4 = 2 };

  // The exchange's 768-bit prime and generator, and the verification
  // constant VC.
  static const unsigned char dh_prime[96];
  static const unsigned char dh_generator[1];
  static const unsigned char vc_data[8];

  explicit HandshakeEncryption(int options);
  // Cleans up and wipes the streams and the sync.
  ~HandshakeEncryption();
  HandshakeEncryption(const HandshakeEncryption&) = delete;
  HandshakeEncryption& operator=(const HandshakeEncryption&) = delete;

  int options() const { return m_options; }
  bool has_option(uint32_t bits) const { return (m_options & bits) != 0; }

  EncryptionInfo* info() { return &m_info; }
  bool is_encrypted() const { return m_info.is_encrypted(); }

  int retry() const { return m_retry; }
  void set_retry(int kind) { m_retry = kind; }

  // A retry kind is recorded and the policy allows retries.
  bool should_retry() const { return has_option(ConnectionManager::encryption_enable_retry) && m_retry != retry_none; }

  // The key exchange: null until initialize() starts it (with a fresh
  // private key) and again after cleanup(), which deletes it wiped.
  DiffieHellman* key() { return m_key.get(); }
  void initialize();
  void cleanup();

  // One of crypto_*: crypto_none until negotiated.
  int crypto() const { return m_crypto; }
  void set_crypto(int method) { m_crypto = method; }

  const unsigned char* sync() const { return m_sync; }
  unsigned sync_length() const { return m_syncLength; }

  // Give the connection its outgoing stream (SHA-1 of "keyA" + S + the
  // 20-byte info hash from the initiating side, of "keyB" from the other)
  // and its incoming one (the other way round), each past its first 1024
  // bytes.
  void initialize_encrypt(const char* info_hash, bool incoming);
  void initialize_decrypt(const char* info_hash, bool incoming);

  // The answering side's sync: SHA-1 of "req1" + S, 20 bytes.
  void hash_req1_to_sync();

  // The initiating side's sync: VC encrypted by the answering side's
  // outgoing stream as it starts, 8 bytes.
  void encrypt_vc_to_sync(const char* info_hash);

  // XORs the 20 bytes at hash with SHA-1 of "req3" + S. The answering side
  // turns what it received into the download's obfuscated hash, SHA-1 of
  // "req2" + info hash; being its own inverse, the same call turns that
  // hash into what the initiating side sends.
  void deobfuscate_hash(char* hash) const;

  // Whether the 8 bytes at data equal VC.
  static bool compare_vc(const void* data);

private:
  // The stream keyed with SHA-1 of label + S + info hash, past its first
  // 1024 bytes.
  Rc4 stream_of(const char* label, const char* info_hash) const;
  const unsigned char* secret(const char* caller) const;

  int m_options;
  EncryptionInfo m_info;
  int m_retry = retry_none;

  std::unique_ptr<DiffieHellman> m_key;
  int m_crypto = crypto_none;
  unsigned char m_sync[20] = {};
  unsigned m_syncLength = 0;
};

}  // namespace vandrel

#endif
