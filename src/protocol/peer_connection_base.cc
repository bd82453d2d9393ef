/*
 * Moves one connection's requests, blocks and extension messages between its socket and the
 * download's chunks, under the throttles and choke managers. initialize() must come first, since
 * it ties the connection to the poll, the throttles and the download; cleanup() undoes that.
 * Incoming blocks go from down_chunk_start() through the process or skip methods to
 * down_chunk_finished(). Outgoing ones go from the upload queue through write_prepare_piece() and
 * load_up_chunk() to up_chunk(). Changes of choke, interest or requests mostly set flags and wake
 * the write event rather than write at once.
 */
#include "protocol/peer_connection_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bandwidth/choke_manager.h"
#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "download/download_main.h"
#include "net/available_list.h"
#include "protocol/extensions.h"
#include "protocol/metadata_exchange.h"
#include "storage/chunk.h"
#include "storage/chunk_list.h"
#include "transfer/block.h"
#include "transfer/block_transfer.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/poll.h"

namespace vandrel {

namespace {

// Bytes per second below which the endgame still asks stalling peers.
constexpr uint32_t endgame_slow_rate = 10240;

// A socket call into or out of a mapping whose file shrank underneath
// fails with EFAULT: that is the part's storage error, not the peer's.
template <typename Call>
uint32_t
mapped_transfer(const ChunkPart& part, Call call) {
  try {
    return call();
  } catch (const connection_error& e) {
    // Other errors go on unchanged as connection errors; just EFAULT is turned into an error of
    // the storage.
    if (e.get_errno() == EFAULT)
      throw part.fault_error();
    throw;
  }
}

}  // namespace

PeerConnectionBase::~PeerConnectionBase() noexcept {
  cleanup();

  // The default extensions object is not this connection's to delete. One passed to initialize(),
  // or made in read_extension_message(), is.
  if (m_extensions != nullptr && !m_extensions->is_default())
    delete m_extensions;
}

void
PeerConnectionBase::initialize(DownloadMain* download, PeerInfo* peer_info, SocketFd fd, Bitfield* bitfield,
                               EncryptionInfo* encryption, ProtocolExtension* extensions) {
  // A valid descriptor is the mark of a connection in use; cleanup() tests the same thing, so an
  // object can be set up only while it holds no socket.
  if (get_fd().is_valid())
    throw internal_error("Tried to re-set PeerConnection.");

  if (!fd.is_valid())
    throw internal_error("PeerConnectionBase::set(...) received bad input.");

  if (encryption->is_encrypted() != encryption->decrypt_valid())
    throw internal_error("Encryption and decryption inconsistent.");

  set_fd(fd);
  // Requests and message headers are small; none may wait for an
  // acknowledgement (piece headers are coalesced with their data instead).
  get_fd().set_nodelay(true);
  m_peerInfo = peer_info;
  m_download = download;
  m_encryption = *encryption;
  m_extensions = extensions;
  m_peerChunks.set_peer_info(peer_info);
  // The swap takes the caller's bits without copying them and leaves the caller with ours. If the
  // caller had none, the peer is taken to have no chunks, and a cleared field of the download's
  // chunk count is made, so that later lookups by index have bits to read.
  m_peerChunks.bitfield()->swap(*bitfield);
  if (m_peerChunks.bitfield()->empty()) {
    m_peerChunks.bitfield()->set_size_bits(download->file_list()->size_chunks());
    m_peerChunks.bitfield()->allocate();
    m_peerChunks.bitfield()->unset_all();
  }

  DownloadMain::throttle_lists lists = download->throttles(peer_info->socket_address());
  m_upThrottle = lists.first;
  m_downThrottle = lists.second;
  // take_quota() stops an event when the quota runs out; these slots are how the throttle lists
  // get back to the connection.
  m_upNode.slot_activate() = [this] { receive_throttle_up_activate(); };
  m_downNode.slot_activate() = [this] { receive_throttle_down_activate(); };

  m_requestList.set_delegator(download->delegator());
  m_requestList.set_peer_chunks(&m_peerChunks);
  // The hook is a static function shared by all blocks, so setting it again for each connection
  // changes nothing.
  Block::set_cancel_hook(&PeerConnectionBase::cancel_transfer_hook);

  manager->poll()->open(this);
  manager->poll()->insert_read(this);
  manager->poll()->insert_write(this);
  manager->poll()->insert_error(this);

  m_timeLastRead = cachedTime;
  // The statistics take in the peer's chunks here, so the bitfield has to be filled in before this
  // call.
  download->chunk_statistics()->received_connect(&m_peerChunks);
  m_peerChunks.download_cache()->clear();

  if (!is_seed_connection() && !is_download_complete())
    set_up_interested(true);

  // This comes last because the exchange may ask this peer for pieces at once, which needs the
  // download, the extensions and the poll in place.
  download->metadata_exchange()->receive_peer(this);
}

// Undoes initialize() and may be called more than once: the descriptor is invalid after the first
// pass, so the destructor's call then returns at once. The managers are all reached through
// m_download, which is why it is cleared only at the end.
void
PeerConnectionBase::cleanup() {
  if (!get_fd().is_valid())
    return;

  if (m_download == nullptr)
    throw internal_error("PeerConnection::~PeerConnection() m_fd is valid but m_state and/or m_net is NULL");

  // Requests and chunk handles are given back while the download is still known; the release
  // methods go through its chunk list.
  m_requestList.clear();
  up_chunk_release();
  down_chunk_release();
  m_download->upload_choke_manager()->disconnected(this, &m_upChoke);
  m_download->download_choke_manager()->disconnected(this, &m_downChoke);
  m_download->chunk_statistics()->received_disconnect(&m_peerChunks);
  if (!m_extensions->is_default())
    m_extensions->cleanup();
  m_extensionPayload.reset();
  m_metadataQueue.clear();
  m_download->metadata_exchange()->receive_disconnect(this);

  // The poll has to let go of the event before the descriptor is closed below, as it can no longer
  // be unregistered by a closed number.
  remove_from_poll();

  manager->connection_manager()->dec_socket_count();
  m_upThrottle->erase(&m_upNode);
  m_downThrottle->erase(&m_downNode);
  get_fd().close();
  m_fd = -1;
  m_download = nullptr;
  m_downState = m_upState = INTERNAL_ERROR;
}

bool
PeerConnectionBase::is_download_complete() const {
  return m_download->file_list()->bitfield()->is_all_set();
}

// Wakes the writing side only when it is idle. In any other state the poll is left alone, so a
// write that take_quota() stopped in the middle of a piece is not started again without quota.
void
PeerConnectionBase::write_insert_poll_safe() {
  if (m_upState == IDLE)
    manager->poll()->insert_write(this);
}

void
PeerConnectionBase::receive_requests_wanted() {
  m_tryRequest = true;
  write_insert_poll_safe();
}

bool
PeerConnectionBase::check_requests() {
  // Data held back by our own throttle is not the peer's silence.
  if (m_downThrottle->is_inactive(&m_downNode))
    m_timePieceData = cachedTime;

  // The clock starts at the first request into an empty pipe, in try_request_pieces(), and again
  // whenever requests are released as lost, so one silent stretch is not held against the peer
  // twice.
  const bool silent = cachedTime - m_timePieceData > ulex::timer::from_seconds(request_timeout);
  const bool lost = m_requestList.queued_size() != 0 && m_requestList.release_lost(silent) != 0;

  if (lost)
    m_timePieceData = cachedTime;

  // A wake-up lost on the way would otherwise leave the connection idle
  // until its next keep-alive.
  if (m_upInterested && m_downUnchoked)
    receive_requests_wanted();

  return lost;
}

void
PeerConnectionBase::set_up_interested(bool interested) {
  if (m_upInterested == interested)
    return;

  // The flag is flipped, not set: if interest changes and changes back before anything was sent,
  // the two flips cancel out and the peer need not hear of either.
  m_upInterested = interested;
  m_sendInterested = !m_sendInterested;
  m_peerChunks.download_cache()->clear();
  write_insert_poll_safe();
}

// Carries out a choke or unchoke for the upload slot. Asking for the state it is already in is an
// error of the caller and throws.
bool
PeerConnectionBase::receive_upload_choke(bool choke) {
  if (choke == !m_upChoke.unchoked())
    throw internal_error("PeerConnectionBase::receive_upload_choke(...) already set to the same state.");

  write_insert_poll_safe();
  m_sendChoked = true;
  m_upChoke.set_unchoked(!choke);
  m_upChoke.set_time_last_choke(cachedTime);
  return true;
}

bool
PeerConnectionBase::receive_download_choke(bool choke) {
  if (choke == !m_downChoke.unchoked())
    throw internal_error("PeerConnectionBase::receive_download_choke(...) already set to the same state.");

  write_insert_poll_safe();
  m_downChoke.set_unchoked(!choke);
  m_downChoke.set_time_last_choke(cachedTime);

  // An open slot is of use only with our interest declared, so both are set together and a request
  // round is asked for.
  if (!choke) {
    m_tryRequest = true;
    set_up_interested(true);
    return true;
  }

  m_peerChunks.download_cache()->clear();

  // With blocks still arriving or queued the node stays in the throttle list, because down_chunk()
  // and down_chunk_skip() throw when it is not there.
  if (!m_requestList.is_downloading() && m_requestList.queued_size() == 0)
    m_downThrottle->erase(&m_downNode);

  // If the peer has us unchoked, giving up the slot also withdraws our interest. If it does not,
  // only the queued mark goes, interest stays as it was, and the result is false.
  if (m_downUnchoked) {
    set_up_interested(false);
    return true;
  }

  m_downChoke.set_queued(false);
  return false;
}

// Unlike a peer that gave its slot up itself, it may take one again only
// 10 seconds later.
void
PeerConnectionBase::lose_upload_slot() {
  m_download->upload_choke_manager()->set_not_queued(this, &m_upChoke);
  m_upChoke.set_time_last_choke(cachedTime);
}

// An interested peer that was snubbed asks for its slot again: snubbing
// dropped its place in the queue.
void
PeerConnectionBase::set_upload_snubbed(bool snubbed) {
  ChokeManager* choke = m_download->upload_choke_manager();

  if (snubbed) {
    choke->set_snubbed(this, &m_upChoke);
    return;
  }

  choke->set_not_snubbed(this, &m_upChoke);

  if (m_downInterested && (is_seed_connection() || !m_peerChunks.is_seeder()))
    choke->set_queued(this, &m_upChoke);
}

// In the endgame a stalling peer gets requests only while the download is
// slow.
bool
PeerConnectionBase::should_request() const {
  // All three must hold: our own slot is open, we have declared interest, and the peer lets us
  // ask.
  if (!m_downChoke.unchoked() || !m_upInterested || !m_downUnchoked)
    return false;

  if (m_download->delegator()->is_aggressive() && m_stallCount > 1)
    return m_download->info()->down_rate()->rate() < endgame_slow_rate;

  return true;
}

// Fills the pipe in batches rather than one request for each block that arrives. It starts only
// when the outstanding requests have fallen below about half the pipe, then asks until the pipe or
// the write buffer is full.
bool
PeerConnectionBase::try_request_pieces() {
  if (m_requestList.queued_size() == 0)
    m_stallCount = 0;

  uint32_t pipe = m_requestList.calculate_pipe_size(m_downNode.rate()->rate());
  uint32_t queued = m_requestList.outstanding_size();

  // With a pipe of 50 the first bound is 30, so 29 outstanding requests are topped up to 50 and 30
  // are left alone. With a pipe of 4 the first bound is 7, so the second one stops at 4.
  if (queued >= (pipe + 10) / 2 || queued >= pipe)
    return false;

  // Nothing was owed until now, so the time since the last data must not count as silence in
  // check_requests().
  if (queued == 0)
    m_timePieceData = cachedTime;

  bool success = false;

  while (m_writeBuffer.reserved_left() >= peer_wire::request_size) {
    const Piece* piece = m_requestList.delegate();
    // Having nothing to ask for ends our interest, unless the request list still has a use for
    // this peer in chunks already under way.
    if (piece == nullptr) {
      if (!m_requestList.is_interested_in_active())
        lose_download_interest();
      return success;
    }

    // A piece outside the files, or of a chunk the peer lacks, can come only from an error on our
    // side, hence an internal error and not one blamed on the peer.
    if (!m_download->file_list()->is_valid_piece(piece->index(), piece->offset(), piece->length()) ||
        !m_peerChunks.bitfield()->get(piece->index()))
      throw internal_error("PeerConnectionBase::try_request_pieces() tried to use an invalid piece.");

    m_writeBuffer.move_end(peer_wire::write_request(m_writeBuffer.end(), *piece));
    success = true;

    if (++queued >= pipe)
      return true;
  }

  // The rest once the buffer is out.
  return true;
}

// Withdraws interest and also gives up the place with the choke manager, so that the slot can go
// to a connection that has something to fetch.
void
PeerConnectionBase::lose_download_interest() {
  set_up_interested(false);
  m_download->download_choke_manager()->set_not_queued(this, &m_downChoke);
}

void
PeerConnectionBase::read_request_piece(const Piece& piece) {
  PeerChunks::piece_list_type* queue = m_peerChunks.upload_queue();
  request_key key(piece.index(), piece.offset(), piece.length());

  // Requests from a peer without a slot, or for too long a block, are dropped without closing the
  // connection.
  if (!m_upChoke.unchoked() || piece.length() > peer_wire::max_block_length)
    return;

  // The peer loses its slot until it declares its interest again.
  if (queue->size() >= max_upload_queue) {
    m_download->info()->signal_network_log().emit(m_peerInfo->address()->address_str() + " queued more than " +
                                                  std::to_string(max_upload_queue) + " requests: choked.");
    lose_upload_slot();
    return;
  }

  // m_uploadKeys mirrors the upload queue with one key for each entry, so a request repeated while
  // it waits is ignored. Whatever changes one must change the other.
  if (!m_uploadKeys.insert(key).second)
    return;

  queue->push_back(piece);
  write_insert_poll_safe();
}

// The set answers whether the request is queued at all, so that cancels
// of pieces already sent cost no walk of a deep queue.
void
PeerConnectionBase::read_cancel_piece(const Piece& piece) {
  if (m_uploadKeys.erase(request_key(piece.index(), piece.offset(), piece.length())) == 0)
    return;

  PeerChunks::piece_list_type* queue = m_peerChunks.upload_queue();
  // The key was in the set, so the piece is in the queue and the search finds it. If the two ever
  // differed, this would erase the end iterator.
  queue->erase(std::find(queue->begin(), queue->end(), piece));
}

void
PeerConnectionBase::cancel_transfer(BlockTransfer* transfer) {
  if (!get_fd().is_valid())
    throw internal_error("PeerConnectionBase::cancel_transfer(...) !get_fd().is_valid().");

  // The block now being received is left to finish: its bytes are already on the way and must be
  // read off the stream in any case.
  if (transfer == m_requestList.transfer())
    return;

  // Its place in the pipe is free for another request.
  receive_requests_wanted();
  m_peerChunks.cancel_queue()->push_back(transfer->piece());
}

// Leads from a block's transfer to the connection that carries it. Either link may be null, as
// when the peer has gone, and then there is no one to send a cancel to.
void
PeerConnectionBase::cancel_transfer_hook(BlockTransfer* transfer) {
  PeerInfo* info = transfer->peer_info();
  if (info != nullptr && info->connection() != nullptr)
    info->connection()->cancel_transfer(transfer);
}

void
PeerConnectionBase::event_error() {
  m_download->connection_list()->erase(this, 0);
}

// Opens the receipt of a block. True means that this transfer leads its block and its bytes are to
// be written to the chunk; false means they go through the skip methods, because the block was not
// accepted or another transfer leads it.
bool
PeerConnectionBase::down_chunk_start(const Piece& piece) {
  if (!m_requestList.downloading(piece)) {
    if (piece.length() == 0)
      m_download->info()->signal_network_log().emit("Received piece with length zero.");
    return false;
  }

  if (!m_download->file_list()->is_valid_piece(piece.index(), piece.offset(), piece.length()))
    throw internal_error("Incoming pieces list contains a bad piece.");

  // The handle is kept from block to block, so consecutive blocks of one chunk share it. The old
  // one is released only when the index changes.
  if (!m_downChunk.is_valid() || m_downChunk.index() != piece.index()) {
    down_chunk_release();
    m_downChunk = get_chunk(piece.index(), true);
  }

  return m_requestList.transfer()->is_leader();
}

// Turns a failed lookup into a storage_error that names the cause, so callers get a valid handle
// or an exception. The handle has to be released to the chunk list.
ChunkHandle
PeerConnectionBase::get_chunk(uint32_t index, bool writable) {
  ChunkHandle handle = m_download->chunk_list()->get(index, writable);

  if (!handle.is_valid()) {
    const std::string cause = m_download->file_list()->chunk_error(handle.error_number());
    throw storage_error(writable ? "File chunk write error: " + cause + "." : "File chunk read error: " + cause);
  }

  return handle;
}

// Returns what the node may transfer now. At zero it also takes the event out of the poll and
// deactivates the node, since a ready socket would otherwise wake us again and again with nothing
// allowed.
uint32_t
PeerConnectionBase::take_quota(ThrottleList* list, ThrottleNode* node, void (Poll::*remove)(Event*)) {
  uint32_t quota = list->node_quota(node);
  if (quota == 0) {
    (manager->poll()->*remove)(this);
    list->node_deactivate(node);
  }
  return quota;
}

void
PeerConnectionBase::count_piece_data(ThrottleList* list, ThrottleNode* node, Rate* rate, uint32_t bytes) {
  list->node_used(node, bytes);
  rate->insert(bytes);
}

// Reads the socket straight into the mapped chunk, as far as the quota
// allows.
bool
PeerConnectionBase::down_chunk() {
  if (!m_downThrottle->is_throttled(&m_downNode))
    throw internal_error("PeerConnectionBase::down_chunk() tried to read a piece but is not in throttle list");

  Chunk* chunk = m_downChunk.chunk();
  if (!chunk->is_writable())
    throw internal_error("PeerConnectionBase::down_part() chunk not writable, permission denided");

  uint32_t quota = take_quota(m_downThrottle, &m_downNode, &Poll::remove_read);
  if (quota == 0)
    return false;

  BlockTransfer* transfer = m_requestList.transfer();
  // The read never goes past the block, as what follows belongs to the next message. With a quota
  // of 10000 and a block of 16384 bytes at position 8192, left is 8192.
  uint32_t left = std::min(quota, transfer->piece().length() - transfer->position());
  uint32_t total = 0;

  // A chunk may be mapped in several parts, and each pass stops at the end of one. If 8192 bytes
  // are left and the part ends after 3000, the next pass reads up to 5192 from the following part.
  while (left != 0) {
    uint32_t pos = transfer->piece().offset() + transfer->position();
    Chunk::iterator part = chunk->at_position(pos);
    Chunk::data_type data = chunk->at_memory(pos, part);
    uint32_t n = mapped_transfer(*part, [&] { return read_stream_throws(data.data, std::min(left, data.length)); });

    if (n == 0)
      break;

    // Decrypted where it landed: the mapping is guarded as the read was.
    if (m_encryption.is_encrypted()) {
      auto decrypt = [&] { m_encryption.decrypt(data.data, n); };
      part->access(decrypt);
    }

    transfer->adjust_position(n);
    left -= n;
    total += n;
  }

  count_piece_data(m_downThrottle, &m_downNode, m_download->info()->down_rate(), total);
  return transfer->is_finished();
}

// Reads bytes of a block that this transfer does not lead into a scratch buffer, once per call and
// no more than the buffer holds. down_chunk_skip_process() moves the position and may make this
// transfer the leader.
bool
PeerConnectionBase::down_chunk_skip() {
  if (!m_downThrottle->is_throttled(&m_downNode))
    throw internal_error("PeerConnectionBase::down_chunk_skip() tried to read a piece but is not in throttle list");

  uint32_t quota = take_quota(m_downThrottle, &m_downNode, &Poll::remove_read);
  if (quota == 0)
    return false;

  BlockTransfer* transfer = m_requestList.transfer();
  uint32_t left = std::min(quota, transfer->piece().length() - transfer->position());
  uint32_t n = read_decrypted(m_nullBuffer, std::min<uint32_t>(left, null_buffer_size));

  down_chunk_skip_process(m_nullBuffer, n);
  return transfer->is_finished();
}

// Writes received bytes at the transfer's position in the chunk and returns how many it took. The
// length is cut at the end of the block, so the caller must move on by the result and not by what
// it offered.
uint32_t
PeerConnectionBase::down_chunk_process(const void* data, uint32_t length) {
  BlockTransfer* transfer = m_requestList.transfer();

  if (!m_downChunk.is_valid() || m_downChunk.index() != transfer->index())
    throw internal_error("PeerConnectionBase::down_chunk_process(...) !m_downChunk.is_valid() || "
                         "m_downChunk.index() != m_downloadQueue.transfer()->index().");

  length = std::min(length, transfer->piece().length() - transfer->position());
  m_downChunk.chunk()->from_buffer(data, transfer->piece().offset() + transfer->position(), length);
  transfer->adjust_position(length);
  count_piece_data(m_downThrottle, &m_downNode, m_download->info()->down_rate(), length);
  return length;
}

// Handles bytes of a block that another transfer leads: they are compared with what the leader has
// written, and if they reach past it this transfer takes the lead. With the leader at 10000, our
// position at 8000 and 5000 bytes, 2000 are compared and the other 3000 are written to the chunk.
void
PeerConnectionBase::down_chunk_skip_process(const void* data, uint32_t length) {
  BlockTransfer* transfer = m_requestList.transfer();
  length = std::min(length, transfer->piece().length() - transfer->position());

  count_piece_data(m_downThrottle, &m_downNode, m_download->info()->down_rate(), length);
  m_download->info()->skip_rate()->insert(length);

  // An invalid transfer has no block to compare with; its position still moves so that the end of
  // the message is found.
  if (!transfer->is_valid()) {
    transfer->adjust_position(length);
    return;
  }

  Block* block = transfer->block();
  if (!block->is_transfering())
    throw internal_error("PeerConnectionBase::down_chunk_skip_process(...) block is not transfering, yet we have "
                         "non-leaders.");

  BlockTransfer* leader = block->leader();
  // A transfer that does not lead can be level with the leader but not ahead. The subtraction
  // below is unsigned and depends on it.
  if (transfer->position() > leader->position())
    throw internal_error("PeerConnectionBase::down_chunk_skip_process(...) transfer is past the Block's position.");

  uint32_t compare = std::min(length, leader->position() - transfer->position());
  ChunkHandle handle = m_downChunk;
  // True when our current chunk is a different one and a handle is taken just for the comparison;
  // that one is released right after, while m_downChunk is left alone.
  bool owned = !handle.is_valid() || handle.index() != transfer->index();
  if (owned)
    handle = get_chunk(transfer->index(), true);

  bool same = handle.chunk()->compare_buffer(data, transfer->piece().offset() + transfer->position(), compare);
  if (owned)
    m_download->chunk_list()->release(&handle);

  // Which side is wrong cannot be told here. The mismatch goes to the request list, and the rest
  // of these bytes is passed over without being written.
  if (!same) {
    m_download->info()->signal_network_log().emit("Data does not match what was previously downloaded.");
    m_requestList.transfer_dissimilar();
    transfer->adjust_position(length);
    return;
  }

  transfer->adjust_position(compare);
  // All the bytes lay within what the leader already has, so it keeps the lead.
  if (compare == length)
    return;

  // The lead changes before the write, and the chunk is made current, because down_chunk_process()
  // writes only through m_downChunk. The rest fits in the block, as length was cut to it above; a
  // smaller result is therefore an error.
  block->change_leader(transfer);
  if (!m_downChunk.is_valid() || m_downChunk.index() != transfer->index()) {
    down_chunk_release();
    m_downChunk = get_chunk(transfer->index(), true);
  }
  if (down_chunk_process(static_cast<const char*>(data) + compare, length - compare) != length - compare)
    throw internal_error("PeerConnectionBase::down_chunk_skip_process(...) down_chunk_process(...) returned wrong "
                         "value.");
}

bool
PeerConnectionBase::down_chunk_from_buffer() {
  uint32_t n = down_chunk_process(m_readBuffer.position(), m_readBuffer.remaining());
  m_readBuffer.move_position(n);

  BlockTransfer* transfer = m_requestList.transfer();
  // Bytes may be left over only when the block is complete, and then they start the next message.
  // Otherwise the whole buffer belonged to this block and must have been used up.
  if (!transfer->is_finished() && m_readBuffer.remaining() != 0)
    throw internal_error("PeerConnectionBase::down_chunk_from_buffer() !transfer->is_finished() && "
                         "m_down->buffer()->remaining() != 0.");

  return transfer->is_finished();
}

// Closes the current transfer, as finished if it leads the block and as skipped if it only
// followed. It must have all its bytes by then.
void
PeerConnectionBase::down_chunk_finished() {
  BlockTransfer* transfer = m_requestList.transfer();

  if (!transfer->is_finished())
    throw internal_error("PeerConnectionBase::down_chunk_finished() Transfer not finished.");

  if (transfer->is_leader()) {
    if (!m_downChunk.is_valid())
      throw internal_error("PeerConnectionBase::down_chunk_finished() Transfer is the leader, but no chunk allocated.");
    m_requestList.finished();
  } else {
    m_requestList.skipped();
  }

  // Each completed block works off one stall, so a peer that delivers again gets back under the
  // endgame limit in should_request().
  if (m_stallCount > 0)
    m_stallCount--;

  write_insert_poll_safe();
}

void
PeerConnectionBase::up_chunk_release() {
  if (m_upChunk.is_valid())
    m_download->chunk_list()->release(&m_upChunk);
}

void
PeerConnectionBase::down_chunk_release() {
  if (m_downChunk.is_valid())
    m_download->chunk_list()->release(&m_downChunk);
}

// Takes the oldest request off the queue, which must not be empty, and writes its header. From
// here on m_upPiece is what is left to send: its offset grows and its length shrinks to 0.
void
PeerConnectionBase::write_prepare_piece() {
  m_upPiece = m_peerChunks.upload_queue()->front();
  m_peerChunks.upload_queue()->pop_front();
  // With the key gone the peer may ask for the same block again.
  m_uploadKeys.erase(request_key(m_upPiece.index(), m_upPiece.offset(), m_upPiece.length()));

  // Checked only now, when the piece is due: it must lie within the files and be of a chunk we
  // have. Anything else is the peer's error.
  if (!m_download->file_list()->is_valid_piece(m_upPiece.index(), m_upPiece.offset(), m_upPiece.length()) ||
      !m_download->file_list()->bitfield()->get(m_upPiece.index())) {
    char text[128];
    std::snprintf(text, sizeof(text), "Peer requested an invalid piece: %u %u %u", m_upPiece.index(),
                  m_upPiece.length(), m_upPiece.offset());
    throw communication_error(text);
  }

  m_writeBuffer.move_end(peer_wire::write_piece_header(m_writeBuffer.end(), m_upPiece));
  m_upLast = peer_wire::PIECE;
}

// A file changed on disk since the data was verified holds bytes that are
// not the torrent's any more: they are not sent.
void
PeerConnectionBase::load_up_chunk() {
  // Blocks of the chunk already held skip the check of the files, which is made when a chunk is
  // loaded.
  if (m_upChunk.is_valid() && m_upChunk.index() == m_upPiece.index())
    return;

  up_chunk_release();

  std::string changed = m_download->file_stamps()->changed(m_upPiece.index(), m_upPiece.index() + 1);

  if (!changed.empty())
    throw storage_error(changed);

  m_upChunk = get_chunk(m_upPiece.index(), false);
}

// Writes straight from the mapped chunk, as far as the quota allows; true
// when the piece is sent.
bool
PeerConnectionBase::up_chunk() {
  if (!m_upThrottle->is_throttled(&m_upNode))
    throw internal_error("PeerConnectionBase::up_chunk() tried to write a piece but is not in throttle list");

  Chunk* chunk = m_upChunk.chunk();
  if (!chunk->is_readable())
    throw internal_error("ProtocolChunk::write_part() chunk not readable, permission denided");

  uint32_t quota = take_quota(m_upThrottle, &m_upNode, &Poll::remove_write);
  if (quota == 0)
    return false;

  // With 16384 bytes left and a quota of 6000, a full write moves the offset by 6000 and leaves a
  // length of 10384; the result is false and the next call goes on from there.
  uint32_t left = std::min(quota, m_upPiece.length());
  uint32_t total = 0;

  while (left != 0) {
    // Encrypted data goes through a buffer of its own, because encrypting in place would change
    // the mapped file data.
    if (m_encryption.is_encrypted()) {
      const uint32_t n = up_encrypted(left);
      if (n == 0)
        break;
      left -= n;
      total += n;
      continue;
    }

    Chunk::iterator part = chunk->at_position(m_upPiece.offset());
    Chunk::data_type data = chunk->at_memory(m_upPiece.offset(), part);
    uint32_t n = mapped_transfer(*part, [&] { return write_stream_throws(data.data, std::min(left, data.length)); });

    if (n == 0)
      break;

    m_upPiece.set_offset(m_upPiece.offset() + n);
    m_upPiece.set_length(m_upPiece.length() - n);
    left -= n;
    total += n;
  }

  count_piece_data(m_upThrottle, &m_upNode, m_download->info()->up_rate(), total);
  return m_upPiece.length() == 0;
}

// The next bytes of the piece, copied out of the chunk and encrypted in
// the encrypt buffer, which always holds the piece's bytes from the next
// one to send; returns the bytes written.
uint32_t
PeerConnectionBase::up_encrypted(uint32_t left) {
  if (m_encryptBuffer == nullptr)
    m_encryptBuffer.reset(new uint8_t[encrypt_buffer_size]);

  // Filled again only once everything in it is sent. Bytes encrypted but not yet written must be
  // kept and sent as they are, since encrypting them a second time would put the cipher out of
  // step with the peer.
  if (m_encryptPosition == m_encryptEnd) {
    // The fill is bounded by the piece and not by the quota, so part of it may wait for a later
    // call. It stops at the piece's end because the next header has to be encrypted first.
    const uint32_t length = std::min(encrypt_buffer_size, m_upPiece.length());
    m_upChunk.chunk()->to_buffer(m_encryptBuffer.get(), m_upPiece.offset(), length);
    m_encryption.encrypt(m_encryptBuffer.get(), length);
    m_encryptPosition = 0;
    m_encryptEnd = length;
  }

  const uint32_t n =
    write_stream_throws(m_encryptBuffer.get() + m_encryptPosition, std::min(left, m_encryptEnd - m_encryptPosition));
  m_encryptPosition += n;
  m_upPiece.set_offset(m_upPiece.offset() + n);
  m_upPiece.set_length(m_upPiece.length() - n);
  return n;
}

// Decrypts just the bytes that arrived, which may be fewer than asked for.
uint32_t
PeerConnectionBase::read_decrypted(void* buffer, uint32_t length) {
  const uint32_t n = read_stream_throws(buffer, length);
  if (m_encryption.is_encrypted())
    m_encryption.decrypt(buffer, n);
  return n;
}

// Encrypts what was added to the write buffer since the last call. m_writeSettled marks the first
// byte not yet done: at 17 with the end at 30, bytes 17 to 29 are encrypted and the mark moves to
// 30, so a second call does nothing.
void
PeerConnectionBase::settle_write_buffer() {
  uint8_t* from = m_writeBuffer.begin() + m_writeSettled;
  if (m_encryption.is_encrypted() && m_writeBuffer.end() > from)
    m_encryption.encrypt(from, size_t(m_writeBuffer.end() - from));
  m_writeSettled = uint32_t(m_writeBuffer.end() - m_writeBuffer.begin());
}

bool
PeerConnectionBase::is_peer_pex_enabled() const {
  return !m_extensions->is_default() && m_extensions->id(ProtocolExtension::UT_PEX) != 0;
}

// Writes the header and keeps the payload for up_extension() to send. The payload must not be
// empty, as up_extension() throws when its offset is not below the size.
void
PeerConnectionBase::write_prepare_extension(int type, std::shared_ptr<const std::string> payload) {
  const uint8_t id = m_extensions->id(type);
  m_writeBuffer.move_end(peer_wire::write_extension_header(m_writeBuffer.end(), id, uint32_t(payload->size())));
  m_extensionPayload = std::move(payload);
  m_extensionOffset = 0;
  m_extensionUnencrypted = m_encryption.is_encrypted();
  m_upLast = peer_wire::EXTENSION_PROTOCOL;
}

// An encrypted connection sends its own encrypted copy, after the header,
// which the write buffer encrypted first.
bool
PeerConnectionBase::up_extension() {
  if (m_extensionUnencrypted) {
    // The payload is const and may be shared with other connections, so it is the copy that is
    // encrypted. The flag is then cleared, so that a message sent over several calls is encrypted
    // once.
    std::string copy(*m_extensionPayload);
    m_encryption.encrypt(&copy[0], copy.size());
    m_extensionPayload = std::make_shared<const std::string>(std::move(copy));
    m_extensionUnencrypted = false;
  }

  const std::string& payload = *m_extensionPayload;
  if (m_extensionOffset >= payload.size())
    throw internal_error("PeerConnectionBase::up_extension bad offset.");

  const uint32_t n =
    write_stream_throws(payload.data() + m_extensionOffset, uint32_t(payload.size()) - m_extensionOffset);
  // Extension bytes are reported to the throttle but do not wait for quota as piece data does.
  m_upThrottle->node_used_unthrottled(n);
  m_extensionOffset += n;

  if (m_extensionOffset < payload.size())
    return false;

  m_extensionPayload.reset();
  return true;
}

// Collects the payload of one extension message, first from what the read buffer already holds and
// then from the socket. False means that some is still to come and the call has to be repeated;
// the message is acted on only when complete.
bool
PeerConnectionBase::down_extension() {
  const uint32_t buffered = std::min(m_readBuffer.remaining(), m_extensions->read_left());
  std::memcpy(m_extensions->read_position(), m_readBuffer.position(), buffered);
  m_extensions->read_move(buffered);
  m_readBuffer.move_position(buffered);

  if (m_extensions->read_left() != 0) {
    const uint32_t n = read_decrypted(m_extensions->read_position(), m_extensions->read_left());
    m_downThrottle->node_used_unthrottled(n);
    m_extensions->read_move(n);
  }

  if (m_extensions->read_left() != 0)
    return false;

  m_extensions->read_done();
  return true;
}

// A peer that sends extension messages without a handshake of ours gets
// its own object here. Its ut_pex is read while we exchange peers and the
// pool has room for what it offers.
bool
PeerConnectionBase::read_extension_message(uint8_t extension, uint32_t length) {
  if (m_extensions->is_default()) {
    m_extensions = new ProtocolExtension();
    m_extensions->set_connection(m_peerInfo, m_download);
  }

  PeerList* peers = m_download->peer_list();
  const bool wanted =
    m_download->info()->is_pex_enabled() && peers->available_list_size() < peers->available_list()->max_size();
  m_extensions->read_start(extension, length, extension == ProtocolExtension::UT_PEX && !wanted);

  // The state is set before reading, so that a message cut short by the socket is continued as an
  // extension and not read as a new header.
  m_downState = READ_EXTENSION;
  if (!down_extension())
    return false;

  m_downState = IDLE;
  return true;
}

void
PeerConnectionBase::queue_metadata_message(std::shared_ptr<const std::string> payload) {
  m_metadataQueue.push_back(std::move(payload));
  write_insert_poll_safe();
}

// Prepares at most one message per call and returns whether it did. A toggle goes before the
// peers: with pex_enable and pex_send both set, the first call announces the toggle and the second
// sends the list.
bool
PeerConnectionBase::send_pex_message() {
  if (!is_peer_pex_enabled()) {
    m_pexFlags = 0;
    return false;
  }

  if (m_pexFlags & (pex_enable | pex_disable)) {
    // If both toggle flags are set, enabling wins, and both are cleared.
    const bool on = m_pexFlags & pex_enable;
    m_pexFlags &= ~(pex_enable | pex_disable);
    write_prepare_extension(
      ProtocolExtension::HANDSHAKE,
      std::make_shared<const std::string>(ProtocolExtension::generate_toggle_message(ProtocolExtension::UT_PEX, on)));
    return true;
  }

  if (!(m_pexFlags & pex_send)) {
    m_pexFlags = 0;
    return false;
  }

  m_pexFlags &= ~pex_send;
  std::shared_ptr<const std::string> message = m_download->pex_message(m_extensions->is_initial_pex());
  m_extensions->clear_initial_pex();

  // An empty message must stop here, as up_extension() cannot send one.
  if (message == nullptr || message->empty())
    return false;

  write_prepare_extension(ProtocolExtension::UT_PEX, std::move(message));
  return true;
}

}  // namespace vandrel
