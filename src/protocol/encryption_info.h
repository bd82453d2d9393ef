#ifndef VANDREL_PROTOCOL_ENCRYPTION_INFO_H
#define VANDREL_PROTOCOL_ENCRYPTION_INFO_H

namespace vandrel {

// What a handshake tells its connection about stream encryption. Encrypted:
// every byte after the handshake is transformed; obfuscated: the handshake
// itself was encrypted, whatever was selected afterwards. Plaintext
// handshakes leave both false.
class EncryptionInfo {
public:
  bool is_encrypted() const { return m_encrypted; }
  bool is_obfuscated() const { return m_obfuscated; }

private:
  bool m_encrypted = false;
  bool m_obfuscated = false;
};

}  // namespace vandrel

#endif
