#ifndef VANDREL_PROTOCOL_EXTENSIONS_H
#define VANDREL_PROTOCOL_EXTENSIONS_H

namespace vandrel {

// The extension-protocol state of a connection. For now only the shared
// default object exists: the one every handshake and connection uses until
// extension handshakes are exchanged. It is never changed per connection.
class ProtocolExtension {
public:
  static constexpr int flag_default = 0x01;
  static constexpr int flag_initial_handshake = 0x02;  // the peer's extension handshake is awaited

  static ProtocolExtension make_default() { return ProtocolExtension(flag_default | flag_initial_handshake); }

  bool is_default() const { return m_flags & flag_default; }

private:
  explicit ProtocolExtension(int flags) : m_flags(flags) {}

  int m_flags;
};

}  // namespace vandrel

#endif
