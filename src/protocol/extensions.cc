/*
 * Keeps the extension protocol's state for one peer, builds the outgoing messages and acts on the
 * incoming ones. A message comes in through read_start(), which checks it and sets up the buffer;
 * once its bytes are in place, read_done() hands them to the parser for its type. The parsers
 * update the flags and ids held here and pass peers and metadata on to the download. The byte
 * formats themselves are left to extension_wire. set_connection() has to come before the calls
 * that use the peer or the download.
 */
#include "protocol/extensions.h"

#include <algorithm>
#include <sstream>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "download/download_main.h"
#include "net/address_list.h"
#include "net/socket_address_compact.h"
#include "protocol/extension_wire.h"
#include "protocol/metadata_exchange.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

namespace vandrel {

// Indexed by MessageType, so the order here must follow that enum; generate_toggle_message() sends
// these strings as the keys of "m".
const char* const ProtocolExtension::message_keys[FIRST_INVALID] = {"HANDSHAKE", "ut_pex", "ut_metadata"};

// ut_metadata starts enabled but ut_pex does not: it has to go through set_local_enabled(), which
// also counts it in the download.
ProtocolExtension::ProtocolExtension()
    : ProtocolExtension(flag_initial_handshake | flag_local_enabled_base | (flag_local_enabled_base << UT_METADATA) |
                        flag_remote_supported_base) {}

// The flag_default bit marks an object that takes no part in the exchange: read_start() refuses
// every message on it and cleanup() leaves it alone.
ProtocolExtension
ProtocolExtension::make_default() {
  return ProtocolExtension(flag_default | flag_initial_handshake | flag_local_enabled_base |
                           flag_remote_supported_base);
}

void
ProtocolExtension::set_connection(PeerInfo* peer_info, DownloadMain* download) {
  m_peerInfo = peer_info;
  m_download = download;
}

void
ProtocolExtension::set_local_enabled(int type) {
  // Returning early keeps the download's ut_pex count right: enabling twice must count once,
  // because disabling gives back only one place.
  if (is_local_enabled(type))
    return;
  m_flags |= flag_local_enabled_base << type;
  if (type == UT_PEX)
    m_download->info()->inc_size_pex();
}

void
ProtocolExtension::unset_local_enabled(int type) {
  if (!is_local_enabled(type))
    return;
  m_flags &= ~(flag_local_enabled_base << type);
  if (type == UT_PEX)
    m_download->info()->dec_size_pex();
}

uint8_t
ProtocolExtension::id(int type) const {
  if (type == HANDSHAKE)
    return 0;
  if (type < HANDSHAKE || type > UT_METADATA)
    throw internal_error("ProtocolExtension::id message type out of range.");
  // The map has no slot for the handshake, whose id is fixed at 0, so ut_pex sits at index 0. The
  // ids are those the peer chose in its own handshake, and 0 means it does not take that message.
  return m_idMap[type - UT_PEX];
}

// Gives back this connection's place in the download's ut_pex count. Calling it again does no
// harm, as the flag is already cleared by then.
void
ProtocolExtension::cleanup() {
  if (!is_default())
    unset_local_enabled(UT_PEX);
}

std::string
ProtocolExtension::generate_handshake_message() const {
  const ConnectionManager* connections = manager->connection_manager();
  extension_wire::LocalHandshake local;
  local.encryption_allowed = connections->encryption_options() & ConnectionManager::encryption_allow_incoming;
  local.encryption_required = connections->encryption_options() & ConnectionManager::encryption_require;
  local.ut_pex = is_local_enabled(UT_PEX);
  local.port = connections->listen_port();
  local.metadata_size = m_download->metadata_exchange()->served_size();
  return extension_wire::write_handshake(local);
}

// A virtual clock that each request moves on by the interval: it may run
// ahead of the real one by the burst at most.
bool
ProtocolExtension::take_metadata_request() {
  const int64_t now = cachedTime.usec();
  // Starting from now when the clock lies in the past keeps idle time from piling up as extra
  // credit.
  const int64_t next = std::max(m_metadataAllowance, now) + metadata_request_interval_us;
  // With a burst of 3, three requests at one instant move the clock to now plus 1, 2 and 3
  // intervals and pass; the fourth would reach 4 and is refused. One more passes after each
  // further interval. A refusal leaves the clock alone, so refused requests cost the peer nothing.
  if (next > now + int64_t(metadata_request_burst) * metadata_request_interval_us)
    return false;
  m_metadataAllowance = next;
  return true;
}

std::string
ProtocolExtension::generate_toggle_message(MessageType type, bool on) {
  // The id sent is the message type's own number, the one read_start() expects back from the peer;
  // 0 tells the peer to stop sending.
  return extension_wire::write_toggle(message_keys[type], on ? type : 0);
}

// With both lists empty the result is an empty string, not an empty dictionary, so the caller can
// tell that there is nothing to send.
std::string
ProtocolExtension::generate_ut_pex_message(const std::vector<SocketAddressCompact>& added,
                                           const std::vector<SocketAddressCompact>& dropped) {
  std::string added_list, dropped_list;
  for (const SocketAddressCompact& sa : added)
    compact_list_append(added_list, sa);
  for (const SocketAddressCompact& sa : dropped)
    compact_list_append(dropped_list, sa);
  return extension_wire::write_ut_pex(added_list, dropped_list);
}

void
ProtocolExtension::read_start(int type, uint32_t length, bool skip) {
  // A metadata piece of 16384 bytes travels behind its dictionary, so ut_metadata may reach 16384
  // + 128 = 16512 bytes, while the other types stop at 16384.
  const uint32_t limit =
    type == UT_METADATA ? extension_wire::max_metadata_message_length : extension_wire::max_message_length;
  if (is_default() || type < HANDSHAKE || type > UT_METADATA || length > limit)
    throw communication_error("Received invalid extension message.");

  // A buffer still held means the previous message has not gone through read_done(), and starting
  // another would lose its place in the stream.
  if (m_readBuffer != nullptr)
    throw internal_error("ProtocolExtension::read_start called in inconsistent state.");

  // A type we have switched off is skipped rather than refused, since the peer may have sent it
  // before our toggle arrived.
  m_readType = skip || !is_local_enabled(type) ? SKIP_EXTENSION : MessageType(type);
  m_readLength = length;
  m_readPosition = 0;
  // A skipped message is read too: its bytes must be taken off the stream.
  m_readBuffer.reset(new char[std::max<uint32_t>(length, 1)]);
}

void
ProtocolExtension::read_done() {
  // Buffer and type are taken out of the object before any parsing, so that it is ready for the
  // next read_start() even when a parser throws, and the buffer is freed on every way out.
  std::unique_ptr<char[]> buffer(std::move(m_readBuffer));
  const MessageType type = m_readType;
  m_readType = FIRST_INVALID;

  if (type == SKIP_EXTENSION)
    return;

  // Handled apart from the others because raw piece bytes may follow the dictionary, so the
  // payload as a whole is not one bencoded object.
  if (type == UT_METADATA) {
    parse_ut_metadata(buffer.get(), m_readLength);
    m_flags |= flag_received_ext;
    return;
  }

  Object root;
  std::istringstream bytes(std::string(buffer.get(), m_readLength));
  bytes >> root;
  if (bytes.fail() || !root.is_map())
    throw communication_error("Invalid extension message.");

  switch (type) {
  case HANDSHAKE:
    parse_handshake(root);
    break;
  case UT_PEX:
    parse_ut_pex(root);
    break;
  default:
    throw internal_error("ProtocolExtension::down_extension_finished called with invalid extension type.");
  }

  // Reached only when the parser did not throw; skipped messages do not set the flag either.
  m_flags |= flag_received_ext;
}

void
ProtocolExtension::parse_handshake(const Object& root) {
  const extension_wire::PeerHandshake peer = extension_wire::read_handshake(root);

  // More than a torrent file may hold is no metadata to fetch.
  if (!m_download->info()->has_metadata() && peer.metadata_size > int64_t(extension_wire::max_metadata_size))
    throw communication_error("Peer announced metadata of " + std::to_string(peer.metadata_size) +
                              " bytes, above the limit.");

  m_idMap[UT_METADATA - UT_PEX] = peer.ut_metadata_id;
  // A size of 0 or less leaves the one noted earlier in place.
  if (peer.metadata_size > 0)
    m_peerMetadataSize = uint32_t(peer.metadata_size);

  if (peer.knows_ut_pex) {
    m_flags |= flag_remote_supported_base << UT_PEX;
    // The initial exchange is asked for only when the id changes to a nonzero one. Going from 0 to
    // 1 sets the flag and a repeated 1 does nothing, while going from 1 to 0 just stores the 0,
    // with ut_pex still marked as supported.
    if (peer.ut_pex_id != m_idMap[0]) {
      m_idMap[0] = peer.ut_pex_id;
      if (peer.ut_pex_id != 0)
        m_flags |= flag_initial_pex;
    }
  }

  // A peer without ut_pex frees our place for another.
  if (is_initial_handshake() && !is_remote_supported(UT_PEX))
    unset_local_enabled(UT_PEX);

  if (peer.port != 0)
    m_peerInfo->set_listen_port(peer.port);

  if (peer.has_queue_length)
    m_peerQueueLength = peer.queue_length;

  // Must stay below the ut_pex test above, which gives our place back on the first handshake only.
  m_flags &= ~flag_initial_handshake;

  // A connection's handshake that came late, or again, may offer metadata.
  if (m_peerInfo->connection() != nullptr)
    m_download->metadata_exchange()->receive_peer(m_peerInfo->connection());
}

void
ProtocolExtension::parse_ut_metadata(const char* payload, uint32_t length) {
  const extension_wire::MetadataMessage message = extension_wire::read_ut_metadata(payload, length);
  PeerConnectionBase* connection = m_peerInfo->connection();

  if (message.type == extension_wire::metadata_type::invalid)
    throw communication_error("Invalid extension message.");
  // Only a connection asks and answers.
  if (message.type == extension_wire::metadata_type::unknown || connection == nullptr)
    return;

  MetadataExchange* exchange = m_download->metadata_exchange();
  switch (message.type) {
  case extension_wire::metadata_type::request:
    exchange->receive_request(connection, message.piece);
    break;
  case extension_wire::metadata_type::data:
    // The pointer leads into the buffer owned by read_done(), which is freed when that returns.
    // The offset never exceeds length, so the remaining size cannot wrap below 0.
    exchange->receive_data(connection, message.piece, message.total_size, payload + message.data_offset,
                           length - message.data_offset);
    break;
  // Only a reject is left here, as the invalid and unknown types have returned or thrown above.
  default:
    exchange->receive_reject(connection, message.piece);
    break;
  }
}

// One message offers at most as many peers as we advertise ourselves; the
// pool refuses addresses that are never peers.
void
ProtocolExtension::parse_ut_pex(const Object& root) {
  const std::string added = extension_wire::read_ut_pex_added(root);
  AddressList peers;
  // The cut is in whole entries of 6 bytes: were the limit 50 peers, bytes from 300 on would be
  // dropped before parsing.
  peers.parse_address_compact(
    added.substr(0, size_t(DownloadInfo::max_size_pex_list()) * SocketAddressCompact::size_bytes));
  // Sorting brings equal addresses next to each other, which unique() needs to find them.
  peers.sort();
  peers.unique();
  const uint32_t offered = m_download->peer_list()->insert_available(&peers, PeerInfo::source_pex);
  // New peers are dialled now, as those of a tracker are, not at the next
  // check.
  if (offered != 0)
    m_download->receive_connect_peers();

  const ulex::socket_address* from = m_peerInfo->address();
  m_download->info()->signal_network_log().emit(from->address_str() + ":" + std::to_string(from->port()) + ": " +
                                                std::to_string(peers.size()) + " peers through PEX, " +
                                                std::to_string(offered) + " new");
}

}  // namespace vandrel
