#ifndef VANDREL_PROTOCOL_HANDSHAKE_ENCRYPTION_H
#define VANDREL_PROTOCOL_HANDSHAKE_ENCRYPTION_H

#include "protocol/encryption_info.h"
#include "vandrel/connection_manager.h"

namespace vandrel {

// The encryption state of one handshake: the policy bits it runs under
// (ConnectionManager::encryption_*), what it will hand to the connection,
// and which kind of handshake to retry with should this one fail.
class HandshakeEncryption {
public:
  enum { retry_none = 0, retry_plaintext = 1, retry_encrypted = 2 };

  explicit HandshakeEncryption(int options) : m_options(options) {}

  int options() const { return m_options; }
  bool has_option(uint32_t bits) const { return (m_options & bits) != 0; }

  EncryptionInfo* info() { return &m_info; }
  bool is_encrypted() const { return m_info.is_encrypted(); }

  int retry() const { return m_retry; }
  void set_retry(int kind) { m_retry = kind; }

  // A retry kind is recorded and the policy allows retries.
  bool should_retry() const { return has_option(ConnectionManager::encryption_enable_retry) && m_retry != retry_none; }

private:
  int m_options;
  EncryptionInfo m_info;
  int m_retry = retry_none;
};

}  // namespace vandrel

#endif
