#ifndef VANDREL_PROTOCOL_EXTENSIONS_H
#define VANDREL_PROTOCOL_EXTENSIONS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vandrel {

class DownloadMain;
class Object;
class PeerInfo;
class SocketAddressCompact;

// The extension-protocol state of one connection: which extensions each
// side has on, the peer's message ids for ut_pex and ut_metadata, its
// queue length and metadata size, the pace of its metadata requests, and
// the extension message being read. The shared default object stands for
// every handshake and connection that has exchanged no extension
// handshake; it is never changed and never read into.
class ProtocolExtension {
public:
  // Each real type is also our id for it on the wire.
  enum MessageType { HANDSHAKE = 0, UT_PEX, UT_METADATA, FIRST_INVALID, SKIP_EXTENSION };

  // Metadata requests of a peer served at once, and then one each interval.
  static constexpr uint32_t metadata_request_burst = 16;
  static constexpr int64_t metadata_request_interval_us = 250000;

  static constexpr int flag_default = 0x01;
  static constexpr int flag_initial_handshake = 0x02;  // the peer's extension handshake is awaited
  static constexpr int flag_initial_pex = 0x04;        // the next ut_pex message is the complete list
  static constexpr int flag_received_ext = 0x08;
  static constexpr int flag_local_enabled_base = 0x100;
  static constexpr int flag_remote_supported_base = 0x10000;

  // The wire key of each real type ("HANDSHAKE" is never sent).
  static const char* const message_keys[FIRST_INVALID];

  // A connection's own object: awaiting the peer's handshake, the
  // handshake type on both ways, ut_metadata on our side.
  ProtocolExtension();
  static ProtocolExtension make_default();

  ProtocolExtension(ProtocolExtension&&) = default;
  ProtocolExtension& operator=(ProtocolExtension&&) = default;

  // The connection it belongs to; needed before any message is read.
  void set_connection(PeerInfo* peer_info, DownloadMain* download);

  bool is_default() const { return m_flags & flag_default; }
  bool is_initial_handshake() const { return m_flags & flag_initial_handshake; }
  bool is_initial_pex() const { return m_flags & flag_initial_pex; }
  bool is_received() const { return m_flags & flag_received_ext; }
  bool is_local_enabled(int type) const { return m_flags & (flag_local_enabled_base << type); }
  bool is_remote_supported(int type) const { return m_flags & (flag_remote_supported_base << type); }
  void clear_initial_pex() { m_flags &= ~flag_initial_pex; }

  // For UT_PEX a real change moves the download's count of connections
  // with ut_pex on.
  void set_local_enabled(int type);
  void unset_local_enabled(int type);

  // The peer's id for type, 0 for HANDSHAKE and for an extension it has
  // off. Throws internal_error "ProtocolExtension::id message type out of
  // range." above UT_METADATA.
  uint8_t id(int type) const;
  // The peer's "reqq"; 0 until it sent one.
  uint32_t peer_queue_length() const { return m_peerQueueLength; }
  // The peer's "metadata_size"; 0 until it sent one.
  uint32_t peer_metadata_size() const { return m_peerMetadataSize; }
  // Takes one of the peer's metadata requests against its allowance: true
  // while it keeps within the burst and the pace.
  bool take_metadata_request();

  // Turns ut_pex off when it is on; called before the object goes.
  void cleanup();

  // Our extension handshake, with "e" from the connection manager's
  // encryption options, ut_pex as enabled locally and our listening port.
  std::string generate_handshake_message() const;
  static std::string generate_toggle_message(MessageType type, bool on);
  static std::string generate_ut_pex_message(const std::vector<SocketAddressCompact>& added,
                                             const std::vector<SocketAddressCompact>& dropped);

  // Begins an extension message of length bytes. Throws
  // communication_error "Received invalid extension message." on the
  // default object, above UT_METADATA and above 16384 bytes (for
  // ut_metadata, above a data piece and its dictionary), and internal_error
  // "ProtocolExtension::read_start called in inconsistent state." while a
  // message is being read. A type not enabled locally, or skip, reads the
  // bytes only to throw them away.
  void read_start(int type, uint32_t length, bool skip);
  MessageType read_type() const { return m_readType; }
  // Where the next bytes of the message go, and how many are still due.
  char* read_position() { return m_readBuffer.get() + m_readPosition; }
  uint32_t read_left() const { return m_readLength - m_readPosition; }
  void read_move(uint32_t n) { m_readPosition += n; }
  // Ends the message: parses it unless skipped. Throws communication_error
  // "Invalid extension message." for a payload that is not a bencoded
  // dictionary, or a ut_metadata message without its type and piece; a
  // ut_metadata message goes to the download's metadata exchange, which
  // may throw communication_error to drop the peer. A peer's handshake
  // announcing metadata above extension_wire::max_metadata_size, to a
  // download fetching its metadata, throws communication_error.
  void read_done();

private:
  explicit ProtocolExtension(int flags) : m_flags(flags) {}

  void parse_handshake(const Object& root);
  void parse_ut_pex(const Object& root);
  void parse_ut_metadata(const char* payload, uint32_t length);

  uint8_t m_idMap[FIRST_INVALID - UT_PEX] = {};
  uint32_t m_peerQueueLength = 0;
  uint32_t m_peerMetadataSize = 0;
  int64_t m_metadataAllowance = 0;  // the time (us) the peer's requests have used up
  int m_flags;
  PeerInfo* m_peerInfo = nullptr;
  DownloadMain* m_download = nullptr;

  MessageType m_readType = FIRST_INVALID;
  uint32_t m_readLength = 0;
  uint32_t m_readPosition = 0;
  std::unique_ptr<char[]> m_readBuffer;
};

}  // namespace vandrel

#endif
