#ifndef VANDREL_PROTOCOL_ENCRYPTION_INFO_H
#define VANDREL_PROTOCOL_ENCRYPTION_INFO_H

#include <cstddef>
#include <cstdint>

#include "protocol/rc4.h"

namespace vandrel {

// What a handshake tells its connection about stream encryption. Encrypted:
// every byte after the handshake is transformed; obfuscated: the handshake
// itself was encrypted, whatever was selected afterwards. Plaintext
// handshakes leave both false. The two RC4 states continue where the
// handshake left them: the outgoing one encrypts what is sent, the incoming
// one decrypts what is received (decrypt_valid() once it is set). A copy
// carries both streams on from the same position.
class EncryptionInfo {
public:
  bool is_encrypted() const { return m_encrypted; }
  bool is_obfuscated() const { return m_obfuscated; }
  bool decrypt_valid() const { return m_decryptValid; }

  // Keeps the outgoing stream; the connection is encrypted and obfuscated.
  void set_encrypt(const Rc4& stream) {
    m_encrypt = stream;
    m_encrypted = true;
    m_obfuscated = true;
  }

  // Keeps the incoming stream.
  void set_decrypt(const Rc4& stream) {
    m_decrypt = stream;
    m_decryptValid = true;
  }

  void set_obfuscated() { m_obfuscated = true; }

  // Plaintext was selected after the handshake: both streams go wiped, the
  // handshake stays obfuscated.
  void set_plaintext() {
    m_encrypted = false;
    m_decryptValid = false;
    wipe();
  }

  // Transform length bytes with the next bytes of a stream, in place or
  // from in to out. Throw internal_error when that stream is not set.
  void encrypt(void* data, size_t length) { m_encrypt.crypt(static_cast<uint8_t*>(data), length); }
  void encrypt(const void* in, void* out, size_t length) {
    m_encrypt.crypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length);
  }
  void decrypt(void* data, size_t length) { m_decrypt.crypt(static_cast<uint8_t*>(data), length); }

  // Zeroes both streams, leaving the flags; encrypt() and decrypt() throw
  // afterwards.
  void wipe() {
    m_encrypt.wipe();
    m_decrypt.wipe();
  }

private:
  bool m_encrypted = false;
  bool m_obfuscated = false;
  bool m_decryptValid = false;
  Rc4 m_encrypt;
  Rc4 m_decrypt;
};

}  // namespace vandrel

#endif
