/*
 * Serves the download's metadata to peers in pieces and, while the download has none, fetches it
 * from them. Requests go out through receive_peer(), which takes the total size from the first
 * suitable peer and notes in m_pieces whom each piece was asked of. Answers, refusals, time-outs
 * and disconnects free pieces and lead to new requests. The last piece queues check_metadata(),
 * which hands over the bytes if their SHA-1 matches the info hash, or else bans the hosts that
 * gave them and starts again.
 */
#include "protocol/metadata_exchange.h"

#include <algorithm>
#include <memory>
#include <openssl/sha.h>
#include <sstream>

#include "core/globals.h"
#include "download/download_info.h"
#include "download/download_main.h"
#include "protocol/extension_wire.h"
#include "protocol/extensions.h"
#include "protocol/peer_connection_base.h"
#include "ulex/functional.h"
#include "vandrel/connection_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/peer_info.h"

namespace vandrel {

using extension_wire::metadata_piece_size;

MetadataExchange::MetadataExchange(DownloadMain* download) : m_download(download) {
  m_taskCheck.set_slot(ulex::mem_fn(this, &MetadataExchange::check_metadata));
}

MetadataExchange::~MetadataExchange() {
  ulex::priority_queue_erase(&taskScheduler, &m_taskCheck);
}

// Keeps the pointer, not a copy: served_size() reads the object later, at the first request.
// Clearing m_served makes it serialise the new object, and reset() drops a fetch under way.
void
MetadataExchange::set_info(const Object* info) {
  m_info = info;
  m_served.clear();
  reset();
}

uint32_t
MetadataExchange::served_size() {
  if (m_info == nullptr || m_download->info()->is_private())
    return 0;

  if (m_served.empty()) {
    std::ostringstream bytes;
    bytes << *m_info;
    m_served = bytes.str();
  }
  return uint32_t(m_served.size());
}

void
MetadataExchange::receive_request(PeerConnectionBase* connection, uint32_t piece) {
  // A peer that does not read its answers gets no more of them.
  if (connection->extensions()->id(ProtocolExtension::UT_METADATA) == 0 ||
      connection->queued_metadata_messages() >= max_queued_replies)
    return;

  const uint32_t size = served_size();
  std::string reply;

  if (!connection->extensions()->take_metadata_request() || piece >= extension_wire::metadata_pieces(size)) {
    reply = extension_wire::write_metadata_reject(piece);
  } else {
    // The range check above keeps offset below size. With 16384-byte pieces and a size of 40000,
    // piece 2 starts at 32768 and has 7232 bytes.
    const uint32_t offset = piece * metadata_piece_size;
    reply = extension_wire::write_metadata_data(piece, size, m_served.data() + offset,
                                                std::min(metadata_piece_size, size - offset));
  }
  connection->queue_metadata_message(std::make_shared<const std::string>(std::move(reply)));
}

bool
MetadataExchange::is_fetching() const {
  // While the check is queued all pieces are in, so nothing more is asked for or accepted until it
  // has run.
  return !m_download->info()->has_metadata() && m_download->info()->is_active() && !m_taskCheck.is_queued();
}

bool
MetadataExchange::may_ask(PeerConnectionBase* connection) const {
  ProtocolExtension* extensions = connection->extensions();
  return !extensions->is_default() && extensions->id(ProtocolExtension::UT_METADATA) != 0 &&
         extensions->peer_metadata_size() != 0 && m_banned.count(host_of(connection)) == 0;
}

uint32_t
MetadataExchange::asked_of(PeerConnectionBase* connection) const {
  return uint32_t(
    std::count_if(m_pieces.begin(), m_pieces.end(), [connection](const Piece& p) { return p.asked == connection; }));
}

void
MetadataExchange::receive_peer(PeerConnectionBase* connection) {
  if (!is_fetching() || !may_ask(connection))
    return;

  if (m_size == 0)
    begin(connection);
  // Pieces from peers that announce different sizes cannot be joined, so others wait unless
  // check_timeouts() changes the size.
  if (connection->extensions()->peer_metadata_size() != m_size)
    return;

  const ulex::timer held = cachedTime - ulex::timer::from_seconds(refusal_hold);
  // Counts requests still open from earlier calls, so repeated calls do not exceed
  // max_asked_per_peer.
  uint32_t asked = asked_of(connection);
  for (uint32_t index = 0; index != m_pieces.size() && asked < max_asked_per_peer; ++index) {
    Piece& piece = m_pieces[index];
    if (!piece.data.empty() || piece.asked != nullptr)
      continue;
    auto refusal = piece.refused.find(connection);
    // If the hold were 60 seconds, a refusal at second 100 would keep the piece from this
    // connection through second 160.
    if (refusal != piece.refused.end() && refusal->second >= held)
      continue;

    piece.asked = connection;
    piece.asked_at = cachedTime;
    asked++;
    connection->queue_metadata_message(
      std::make_shared<const std::string>(extension_wire::write_metadata_request(index)));
  }
}

void
MetadataExchange::receive_data(PeerConnectionBase* connection, uint32_t index, int64_t total_size, const char* data,
                               uint32_t length) {
  if (!is_fetching() || index >= m_pieces.size() || m_pieces[index].asked != connection)
    throw communication_error("Received a metadata piece that was not asked for.");

  // index is already known to be in range, so the subtraction cannot wrap. A piece is thus never
  // empty, which lets receive_peer() take empty data as not yet received.
  const uint32_t expected = std::min(metadata_piece_size, m_size - index * metadata_piece_size);
  if (length != expected || (total_size != -1 && total_size != m_size))
    throw communication_error("Received a metadata piece of the wrong length.");

  Piece& piece = m_pieces[index];
  piece.data.assign(data, length);
  piece.asked = nullptr;
  // The host is kept as text because the connection may be gone by the time the hash is checked.
  piece.giver = host_of(connection);
  m_lastProgress = cachedTime;

  if (++m_received == m_pieces.size())
    ulex::priority_queue_insert(&taskScheduler, &m_taskCheck, cachedTime);
  else
    receive_peer(connection);
}

void
MetadataExchange::receive_reject(PeerConnectionBase* connection, uint32_t index) {
  if (index >= m_pieces.size() || m_pieces[index].asked != connection)
    return;

  m_pieces[index].asked = nullptr;
  // Noted before ask_all(), which would otherwise ask the same connection for this piece again at
  // once.
  m_pieces[index].refused[connection] = cachedTime;
  ask_all();
}

void
MetadataExchange::receive_disconnect(PeerConnectionBase* connection) {
  bool freed = false;
  for (Piece& piece : m_pieces) {
    freed |= piece.asked == connection;
    if (piece.asked == connection)
      piece.asked = nullptr;
    // The map is keyed by pointer, and a later connection at the same address must not inherit the
    // refusal.
    piece.refused.erase(connection);
  }

  if (freed)
    ask_all(connection);
}

void
MetadataExchange::check_timeouts() {
  const ulex::timer limit = cachedTime - ulex::timer::from_seconds(request_timeout);

  // A time-out counts as a refusal.
  for (Piece& piece : m_pieces) {
    if (piece.asked != nullptr && piece.asked_at < limit) {
      piece.refused[piece.asked] = cachedTime;
      piece.asked = nullptr;
    }
  }

  PeerConnectionBase* other = nullptr;
  if (is_fetching() && m_size != 0 && cachedTime - m_lastProgress > ulex::timer::from_seconds(stall_limit))
    other = other_size();
  if (other != nullptr) {
    m_download->info()->signal_network_log().emit("No metadata arrived for a while: fetching it at the size " +
                                                  std::to_string(other->extensions()->peer_metadata_size()) +
                                                  " another peer announces.");
    // Pieces received at the old size are dropped. begin() must follow at once, since ask_all()
    // with m_size at 0 would take the size of the first suitable peer in the list, perhaps the old
    // one.
    reset();
    begin(other);
  }

  ask_all();
}

void
MetadataExchange::begin(PeerConnectionBase* connection) {
  m_size = connection->extensions()->peer_metadata_size();
  m_pieces.resize(extension_wire::metadata_pieces(m_size));
  // Starts the stall clock, so a new size gets its full time before another is tried.
  m_lastProgress = cachedTime;
}

PeerConnectionBase*
MetadataExchange::other_size() const {
  for (Peer* peer : *m_download->connection_list()) {
    PeerConnectionBase* connection = peer->peer_info()->connection();
    if (may_ask(connection) && connection->extensions()->peer_metadata_size() != m_size)
      return connection;
  }
  return nullptr;
}

// A download that stopped has no connections to ask; one whose list is
// being deleted whole is stopped.
void
MetadataExchange::ask_all(PeerConnectionBase* except) {
  if (!is_fetching())
    return;

  for (Peer* peer : *m_download->connection_list())
    if (peer->peer_info()->connection() != except)
      receive_peer(peer->peer_info()->connection());
}

void
MetadataExchange::reset() {
  m_size = 0;
  m_received = 0;
  m_pieces.clear();
  // A check left in the queue would run over an empty piece list.
  ulex::priority_queue_erase(&taskScheduler, &m_taskCheck);
}

void
MetadataExchange::check_metadata() {
  std::string bytes;
  bytes.reserve(m_size);
  for (const Piece& piece : m_pieces)
    bytes += piece.data;

  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);

  if (m_download->info()->hash() == HashString::from_c_str(reinterpret_cast<const char*>(digest))) {
    // bytes is a local copy, so clearing the pieces does not affect it.
    reset();
    // The slot may remove the download, and this with it.
    const slot_done done = m_slotDone;
    done(std::move(bytes));
    return;
  }

  // The hash covers the whole, so it cannot tell which piece was bad and all the givers are
  // banned. This comes before reset(), which clears the pieces.
  for (const Piece& piece : m_pieces)
    m_banned.insert(piece.giver);
  reset();
  m_download->info()->signal_network_log().emit("The metadata from peers failed its hash: fetching it again.");

  // Collected first, because erasing a peer changes the list being walked. The match is by host,
  // so other connections from a banned host go too.
  std::vector<Peer*> dropped;
  for (Peer* peer : *m_download->connection_list())
    if (m_banned.count(host_of(peer->peer_info()->connection())) != 0)
      dropped.push_back(peer);
  for (Peer* peer : dropped)
    m_download->connection_list()->erase(peer, 0);

  ask_all();
}

std::string
MetadataExchange::host_of(PeerConnectionBase* connection) {
  return connection->peer_info()->address()->address_str();
}

}  // namespace vandrel
