/*
 * Drives one peer connection from poll events, with a separate state machine for reading and for
 * writing; each loops until its socket side can do no more. Incoming bytes gather in the read
 * buffer, where messages are decoded one by one; a message with a long body switches the read
 * state until the body is taken. The write side fills its buffer with the small messages that are
 * due, sends them, and then sends the body that the last header announced. The read handlers
 * seldom write themselves: they set flags such as m_tryRequest, which the next write pass
 * consumes. Failures of either loop meet in handle_error().
 */
#include "protocol/peer_connection_base.h"

#include <algorithm>
#include <string>

#include "bandwidth/choke_manager.h"
#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "download/download_main.h"
#include "protocol/extensions.h"
#include "transfer/block_transfer.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "transfer/delegator.h"
#include "ulex/escape.h"
#include "vandrel/connection_list.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/poll.h"

// The message loop: parsing what the peer sends and filling what we send.

namespace vandrel {

namespace {

// The peer's read buffer is refilled in steps of this many bytes.
constexpr uint32_t read_step = 64;
// Seconds of silence after which a peer is dropped at the keep-alive tick.
constexpr int32_t silence_limit = 240;

// The bytes of a peer id shown in the network log.
constexpr size_t shown_id_size = 8;

}  // namespace

// Besides the silence check this ages our requests. With requests queued, the first call only
// raises m_stallCount from 0 to 1 and later calls stall the list; unless the count is reset in
// between, six such calls bring it to 6, and from then on a call that finds canceled requests
// drops them with cancel() instead.
bool
PeerConnectionBase::receive_keepalive() {
  // The limit is only tested at the tick, so a peer can stay longer than 240 seconds. With ticks
  // 120 seconds apart and the last read 10 seconds after one of them, the next ticks see 110, 230
  // and 350 seconds, and the third ends it.
  if (cachedTime - m_timeLastRead > ulex::timer::from_seconds(silence_limit))
    return false;

  // In the other write states something is already on its way to the peer, so no keep-alive is
  // needed.
  if (m_upState == IDLE && m_writeBuffer.reserved_left() >= peer_wire::keep_alive_size) {
    manager->poll()->insert_write(this);
    m_writeBuffer.move_end(peer_wire::write_keep_alive(m_writeBuffer.end()));
    // The bytes must be encrypted here: the IDLE step of write_loop() takes what it finds in the
    // buffer as settled and would send it as it stands.
    settle_write_buffer();
    m_upLast = peer_wire::KEEP_ALIVE;
  }

  m_tryRequest = true;

  if (m_requestList.canceled_size() != 0 && m_stallCount > 5) {
    m_requestList.cancel();
  } else if (m_requestList.queued_size() != 0 && m_stallCount++ > 0) {
    m_requestList.stall();
  }

  return true;
}

// Nothing may follow handle_error() here, since it can erase this connection from its list.
void
PeerConnectionBase::event_read() {
  try {
    read_loop();
  } catch (...) {
    handle_error(true);
  }
}

void
PeerConnectionBase::event_write() {
  try {
    write_loop();
  } catch (...) {
    handle_error(false);
  }
}

// Ends the connection for a peer, socket or storage failure, a storage
// failure stopping the download as well once the event is over; any other
// library error is a fault of ours and escapes as internal_error.
void
PeerConnectionBase::handle_error(bool reading) {
  DownloadMain* download = m_download;

  // Rethrows the exception that the calling event method is handling, so this method may only be
  // called from within a catch block. The handlers are tried from the top, which is why base_error
  // comes last.
  try {
    throw;
  } catch (const close_connection&) {
  } catch (const blocked_connection&) {
    download->info()->signal_network_log().emit(reading ? "Momentarily blocked read connection."
                                                        : "Momentarily blocked write connection.");
  } catch (const network_error& e) {
    const char* id = m_peerInfo->id().data();
    std::string text = m_peerInfo->address()->address_str() + " ";
    // The id consists of bytes the peer chose, so it is escaped before it enters the log text.
    ulex::copy_escape_html(id, id + shown_id_size, text);
    download->info()->signal_network_log().emit(text + ": " + e.what());
  } catch (const storage_error& e) {
    download->defer_storage_error(e.what());
  } catch (const internal_error&) {
    throw;
  } catch (const base_error& e) {
    // The state is printed as its number in state_type: for a read failure, 2 is READ_PIECE and 8
    // is READ_BITFIELD. The number after it is the type of the last message.
    std::string text = std::string(reading ? "Connection read fd(" : "Connection write fd(") +
                       std::to_string(get_fd().get_fd()) + "," + std::to_string(reading ? m_downState : m_upState) +
                       "," + std::to_string(reading ? m_downLast : m_upLast) + ") \"" + e.what() + "\"";
    throw internal_error(text);
  }

  // Reached by the kinds that were not thrown on, a blocked connection included.
  download->connection_list()->erase(this, 0);
}

void
PeerConnectionBase::read_loop() {
  // Stamped once per read event, however few bytes it brings; receive_keepalive() measures the
  // silence from here.
  m_timeLastRead = cachedTime;

  while (true) {
    switch (m_downState) {
    case IDLE: {
      bool filled = false;
      // Small refills keep most piece data out of this buffer, so that it can go from the socket
      // to the chunk directly. With 10 bytes left over, 54 are asked for; if only 20 come, filled
      // stays false, the messages among the 30 bytes are handled and the loop returns to wait for
      // the poll. A complete refill means that the socket may hold more, so the loop goes round
      // again.
      if (m_readBuffer.remaining() < read_step) {
        uint32_t want = read_step - m_readBuffer.remaining();
        m_readBuffer.move_unused();
        uint32_t n = read_decrypted(m_readBuffer.end(), want);
        m_downThrottle->node_used_unthrottled(n);
        m_readBuffer.move_end(n);
        filled = m_readBuffer.remaining() == read_step;
      }

      while (m_downState == IDLE && read_message())
        ;

      m_readBuffer.move_unused();
      if (m_downState == IDLE && !filled)
        return;
      break;
    }

    case READ_PIECE:
    case READ_SKIP_PIECE: {
      if (!m_requestList.is_downloading())
        throw internal_error("ProtocolRead::READ_PIECE state but RequestList is not downloading.");

      BlockTransfer* transfer = m_requestList.transfer();
      // Whether the transfer leads is asked anew on each pass, so a block begun as skipped can go
      // on as READ_PIECE, and the other way round.
      m_downState = transfer->is_leader() ? READ_PIECE : READ_SKIP_PIECE;
      m_timePieceData = cachedTime;

      if (!(m_downState == READ_PIECE ? down_chunk() : down_chunk_skip()))
        return;

      // A finished block leaves room in the pipe for another request.
      m_tryRequest = true;
      m_downState = IDLE;
      down_chunk_finished();
      break;
    }

    case READ_EXTENSION:
      if (!down_extension())
        return;
      m_downState = IDLE;
      break;

    case READ_BITFIELD:
      // Buffered bytes are used up before the socket is read, and no more is read than the
      // bitfield still lacks: with 60 of 100 bytes taken, 40 are asked for. m_bitfieldOffset keeps
      // the place when the socket runs dry.
      if (m_readBuffer.remaining() == 0) {
        m_readBuffer.reset();
        uint32_t want = std::min<uint32_t>(read_step, m_peerChunks.bitfield()->size_bytes() - m_bitfieldOffset);
        uint32_t n = read_decrypted(m_readBuffer.end(), want);
        m_downThrottle->node_used_unthrottled(n);
        m_readBuffer.move_end(n);
        if (n == 0)
          return;
      }
      if (read_late_bitfield())
        m_downState = IDLE;
      break;

    case READ_SKIP_MESSAGE:
      if (!read_skip_message())
        return;
      m_downState = IDLE;
      break;

    default:
      throw internal_error("PeerConnection::event_read() wrong state.");
    }
  }
}

// The highest bit of a byte is its lowest chunk: 0xA0 at offset 2 names chunks 16 and 18. Bits
// that are clear take nothing away from what the peer announced before.
bool
PeerConnectionBase::read_late_bitfield() {
  const uint32_t bits = m_peerChunks.bitfield()->size_bits();
  const uint32_t total = m_peerChunks.bitfield()->size_bytes();

  while (m_readBuffer.remaining() != 0 && m_bitfieldOffset != total) {
    const uint8_t byte = m_readBuffer.read_8();

    for (uint32_t bit = 0; bit != 8; ++bit) {
      const uint32_t index = m_bitfieldOffset * 8 + bit;
      // The last byte may have spare bits. With 20 chunks in 3 bytes, indexes 20 to 23 are passed
      // over here; read_have_chunk() would throw for them.
      if (index < bits && (byte & (0x80 >> bit)))
        read_have_chunk(index);
    }
    m_bitfieldOffset++;
  }

  return m_bitfieldOffset == total;
}

// Uses the read buffer as scratch space and can be resumed at a later event, as m_skipLeft holds
// what is still to come.
bool
PeerConnectionBase::read_skip_message() {
  while (m_skipLeft != 0) {
    if (m_readBuffer.remaining() == 0) {
      m_readBuffer.reset();
      const uint32_t n = read_decrypted(m_readBuffer.end(), std::min(m_readBuffer.reserved_left(), m_skipLeft));
      m_downThrottle->node_used_unthrottled(n);
      m_readBuffer.move_end(n);
      if (n == 0)
        return false;
    }
    // The buffer may hold more than the rest of this message. With 40 bytes to skip and 64
    // buffered, the last 24 stay for the next message.
    const uint32_t n = std::min(m_readBuffer.remaining(), m_skipLeft);
    m_readBuffer.move_position(n);
    m_skipLeft -= n;
  }
  return true;
}

// Haves and bitfields name chunks of a size not known yet; we ask for no
// chunk and serve none.
bool
PeerConnectionBase::is_message_for_metadata_fetch(const peer_wire::Message& message) {
  switch (message.type) {
  case peer_wire::PIECE:
    throw communication_error("Received a piece before the metadata.");
  case peer_wire::BITFIELD:
    // The length also counts the type byte, which is consumed already: a length of 101 leaves 100
    // bytes to skip.
    m_skipLeft = message.length - 1;
    m_downState = READ_SKIP_MESSAGE;
    return false;
  case peer_wire::HAVE:
  case peer_wire::INTERESTED:
  case peer_wire::NOT_INTERESTED:
  case peer_wire::REQUEST:
  case peer_wire::CANCEL:
    return false;
  default:
    return true;
  }
}

// Consumes nothing until the decoder has what it needs, so an incomplete message is decoded again
// from the same start once more bytes are there. Returning true tells read_loop() to try the next
// message at once.
bool
PeerConnectionBase::read_message() {
  const bool fetching = !m_download->info()->has_metadata();
  // Without metadata the number of chunks is unknown, so a bitfield of any size has to pass the
  // decoder.
  const peer_wire::Message message =
    peer_wire::decode_message(m_readBuffer.position(), m_readBuffer.remaining(),
                              fetching ? peer_wire::any_bitfield_size : m_peerChunks.bitfield()->size_bytes());

  if (message.status == peer_wire::decode_status::incomplete)
    return false;

  if (message.status == peer_wire::decode_status::invalid) {
    if (message.violation == peer_wire::violation_type::unsupported_type)
      throw communication_error("Received unsupported message type.");
    throw communication_error("PeerConnection::read_message() got an invalid message length.");
  }

  m_readBuffer.move_position(message.size);
  m_downLast = message.type;

  // An ignored message lets the loop go on; a bitfield to be skipped has changed the state and
  // must stop it, or its bytes would be decoded as messages.
  if (fetching && !is_message_for_metadata_fetch(message))
    return m_downState == IDLE;

  if (is_seed_connection() && (message.type == peer_wire::CHOKE || message.type == peer_wire::UNCHOKE))
    return true;
  if (is_seed_connection() && message.type == peer_wire::PIECE)
    throw communication_error("Received a piece but the connection is strictly for seeding.");

  switch (message.type) {
  case peer_wire::KEEP_ALIVE:
    return true;

  case peer_wire::CHOKE:
    // A choke voids what we asked for, so the requests, the wait for a download slot and the place
    // in the throttle list all go together.
    m_downUnchoked = false;
    m_requestList.cancel();
    m_download->download_choke_manager()->set_not_queued(this, &m_downChoke);
    m_downThrottle->erase(&m_downNode);
    return true;

  case peer_wire::UNCHOKE:
    // Remembered even when we are not interested: if a later have makes us so, read_have_chunk()
    // sees the flag and queues for a slot then.
    m_downUnchoked = true;
    m_tryRequest = true;
    if (m_upInterested)
      m_download->download_choke_manager()->set_queued(this, &m_downChoke);
    write_insert_poll_safe();
    return true;

  case peer_wire::INTERESTED:
    m_downInterested = true;
    if (is_seed_connection() || !m_peerChunks.is_seeder())
      m_download->upload_choke_manager()->set_queued(this, &m_upChoke);
    return true;

  case peer_wire::NOT_INTERESTED:
    m_downInterested = false;
    m_download->upload_choke_manager()->set_not_queued(this, &m_upChoke);
    return true;

  case peer_wire::HAVE:
    read_have_chunk(message.index);
    return true;

  case peer_wire::REQUEST:
    // The manager's decision counts here, not the message on the wire: requests that arrive after
    // we decided to choke, but before the choke is sent, are ignored.
    if (m_upChoke.unchoked())
      read_request_piece(message.piece);
    return true;

  case peer_wire::PIECE:
    return read_piece(message.piece);

  // Some peers send their bitfield again later in place of haves.
  case peer_wire::BITFIELD:
    // Returning false ends the decoding of messages; the bytes that follow belong to the bitfield
    // and are taken in READ_BITFIELD.
    m_bitfieldOffset = 0;
    m_downState = READ_BITFIELD;
    return false;

  case peer_wire::CANCEL:
    read_cancel_piece(message.piece);
    return true;

  // The peer runs a DHT node on this port of its address.
  case peer_wire::PORT:
    manager->dht_manager()->add_node(m_peerInfo->socket_address(), message.port);
    return true;

  case peer_wire::EXTENSION_PROTOCOL:
    // The header size includes the length field, which message.length does not count. What is
    // subtracted is the type and the extension id, so a length of 102 means a payload of 100
    // bytes.
    return read_extension_message(message.extension,
                                  message.length - (peer_wire::extension_header_size - peer_wire::length_size));

  default:
    throw internal_error("PeerConnectionBase::read_message() decoded an unknown message type.");
  }
}

// Takes both single haves and the set bits of a late bitfield. It may throw close_connection,
// which ends the connection quietly through handle_error().
void
PeerConnectionBase::read_have_chunk(uint32_t index) {
  Bitfield* bits = m_peerChunks.bitfield();

  if (index >= bits->size_bits())
    throw communication_error("Peer sent HAVE message with out-of-range index.");

  // A repeated have stops here, so the peer is not counted twice for the same chunk.
  if (bits->get(index))
    return;

  m_download->chunk_statistics()->received_have_chunk(&m_peerChunks, index,
                                                      m_download->file_list()->chunk_index_size(index));

  // Initial seeding keeps a peer that completes.
  const bool seen = receive_seen_chunk(index);

  // When both sides have all they want, neither has a use for the other.
  if (!seen && bits->is_all_set() && (is_seed_connection() || is_download_complete()))
    throw close_connection();

  // A seeder wants no upload slot.
  if (bits->is_all_set())
    m_download->upload_choke_manager()->set_not_queued(this, &m_upChoke);

  if (seen || is_seed_connection())
    return;

  if (is_download_complete())
    return;

  if (!m_upInterested) {
    if (!is_chunk_to_ask(index))
      return;
    set_up_interested(true);
    if (m_downUnchoked)
      m_download->download_choke_manager()->set_queued(this, &m_downChoke);
  } else if (m_tryRequest || !is_chunk_to_ask(index)) {
    // With m_tryRequest set, the next write tries for requests anyway and needs no further
    // prompting.
    return;
  }

  m_tryRequest = true;
  write_insert_poll_safe();
}

// A chunk in transfer counts too: a peer that left may have dropped its
// blocks, and this peer may be the only one left to bring them.
bool
PeerConnectionBase::is_chunk_to_ask(uint32_t index) {
  if (m_download->chunk_selector()->received_have_chunk(&m_peerChunks, index))
    return true;

  const TransferList* transfers = m_download->delegator()->transfer_list();
  return transfers->find(index) != transfers->end();
}

// The piece header is consumed; the data follows in the buffer and on the
// socket.
bool
PeerConnectionBase::read_piece(const Piece& piece) {
  m_timePieceData = cachedTime;

  bool leader = down_chunk_start(piece);
  bool finished;

  if (leader) {
    // The buffer may already hold the whole block, which then finishes without another read.
    finished = down_chunk_from_buffer();
  } else {
    uint32_t n = std::min(m_readBuffer.remaining(), piece.length());
    down_chunk_skip_process(m_readBuffer.position(), n);
    m_readBuffer.move_position(n);
    finished = m_requestList.transfer()->is_finished();
  }

  if (!finished) {
    m_downState = leader ? READ_PIECE : READ_SKIP_PIECE;
    // The rest has to come from the socket, where the download throttle limits it.
    m_downThrottle->insert(&m_downNode);
    return false;
  }

  m_tryRequest = true;
  down_chunk_finished();
  return true;
}

void
PeerConnectionBase::write_loop() {
  while (true) {
    switch (m_upState) {
    case IDLE:
      m_writeBuffer.move_unused();
      // Bytes found here, such as a keep-alive, are encrypted already. Marking them settled makes
      // settle_write_buffer() encrypt only what fill_write_buffer() adds: after a keep-alive of 4
      // bytes and a have of 9, only those 9.
      m_writeSettled = m_writeBuffer.remaining();
      fill_write_buffer();
      settle_write_buffer();
      if (m_writeBuffer.remaining() == 0) {
        // With nothing to send, staying in the write set would only wake us in vain;
        // write_insert_poll_safe() puts the socket back.
        manager->poll()->remove_write(this);
        return;
      }
      m_upState = MSG;
      break;

    case MSG: {
      // A piece header leaves in one segment with the start of its data.
      uint32_t n =
        write_stream_throws(m_writeBuffer.position(), m_writeBuffer.remaining(), m_upLast == peer_wire::PIECE);
      m_upThrottle->node_used_unthrottled(n);
      m_writeBuffer.move_position(n);
      // After a partial write the state stays MSG, and the next write event sends the rest.
      if (m_writeBuffer.remaining() != 0)
        return;

      m_writeBuffer.reset();
      m_writeSettled = 0;
      // m_upLast names the last message put into the buffer, so a header with a body must be the
      // last one there. fill_write_buffer() keeps to this by adding nothing after it.
      if (m_upLast == peer_wire::PIECE) {
        load_up_chunk();
        m_upState = WRITE_PIECE;
      } else if (m_upLast == peer_wire::EXTENSION_PROTOCOL) {
        m_upState = WRITE_EXTENSION;
      } else {
        m_upState = IDLE;
      }
      break;
    }

    case WRITE_PIECE:
      if (!up_chunk())
        return;
      // Cleared so that the old header is not taken for one just sent.
      m_upLast = peer_wire::NONE;
      m_upState = IDLE;
      break;

    case WRITE_EXTENSION:
      if (!up_extension())
        return;
      m_upLast = peer_wire::NONE;
      m_upState = IDLE;
      break;

    default:
      throw internal_error("PeerConnection::event_write() wrong state.");
    }
  }
}

// Adds messages in order of urgency as far as the buffer has room; what does not fit keeps its
// flag or its place in a queue for the next pass. At most one message with a body is added, and it
// ends the filling.
void
PeerConnectionBase::fill_write_buffer() {
  Buffer* buf = &m_writeBuffer;
  write_choke_change();

  if (!is_seed_connection())
    fill_leech_messages();

  if (buf->reserved_left() >= peer_wire::have_size && offer_chunk(buf))
    m_upLast = peer_wire::HAVE;

  // A peer exchange message goes out on its own, the piece after it.
  if (m_pexFlags != 0 && buf->reserved_left() >= peer_wire::extension_header_size && send_pex_message())
    return;

  if (!m_metadataQueue.empty() && buf->reserved_left() >= peer_wire::extension_header_size) {
    write_prepare_extension(ProtocolExtension::UT_METADATA, std::move(m_metadataQueue.front()));
    m_metadataQueue.pop_front();
    return;
  }

  PeerChunks::piece_list_type* uploads = m_peerChunks.upload_queue();
  bool dropped = false;
  // should_upload() may charge the request against an offer, so it is asked last, when the piece
  // could be written at once. A request it accepts stays at the front, and the same conditions
  // below then hold for write_prepare_piece().
  while (m_upChoke.unchoked() && !uploads->empty() && buf->reserved_left() >= peer_wire::piece_header_size &&
         !should_upload(uploads->front())) {
    // The key goes with the request, or the same block asked for again would look like a
    // duplicate.
    m_uploadKeys.erase(request_key(uploads->front().index(), uploads->front().offset(), uploads->front().length()));
    uploads->pop_front();
    dropped = true;
  }

  // A peer that asked only for what it may not have gives its slot to the
  // next one and waits at the back of the queue.
  if (dropped && uploads->empty()) {
    lose_upload_slot();
    m_download->upload_choke_manager()->set_queued(this, &m_upChoke);
    // The call at the top of this method has already run, so a change made just now needs a second
    // one to go out in this pass.
    write_choke_change();
    return;
  }

  if (m_upChoke.unchoked() && !uploads->empty() && buf->reserved_left() >= peer_wire::piece_header_size)
    write_prepare_piece();
}

// The choke or unchoke the upload manager decided, when there is room for
// it; a choke ends what the peer asked for.
void
PeerConnectionBase::write_choke_change() {
  Buffer* buf = &m_writeBuffer;

  if (!m_sendChoked || buf->reserved_left() < peer_wire::bare_size)
    return;

  m_sendChoked = false;
  // The state is read at the time of writing, so the peer is told what holds now, not what held
  // when the flag was set.
  const message_type type = m_upChoke.unchoked() ? peer_wire::UNCHOKE : peer_wire::CHOKE;
  buf->move_end(peer_wire::write_bare(buf->end(), type));
  m_upLast = type;

  if (m_upChoke.unchoked()) {
    m_upThrottle->insert(&m_upNode);
  } else {
    m_upThrottle->erase(&m_upNode);
    up_chunk_release();
    m_peerChunks.upload_queue()->clear();
    m_uploadKeys.clear();
    // This runs between messages, when the previous piece has gone out whole, so encrypted bytes
    // left over here mean that the write states went wrong.
    if (m_encryptPosition != m_encryptEnd)
      throw internal_error("Deleting encryptBuffer with encrypted data remaining.");
    m_encryptBuffer.reset();
  }
}

// Interest, cancels, requests and haves: what only a leech sends.
void
PeerConnectionBase::fill_leech_messages() {
  Buffer* buf = &m_writeBuffer;

  if (m_sendInterested && buf->reserved_left() >= peer_wire::bare_size) {
    m_sendInterested = false;
    const message_type type = m_upInterested ? peer_wire::INTERESTED : peer_wire::NOT_INTERESTED;
    buf->move_end(peer_wire::write_bare(buf->end(), type));
    m_upLast = type;
  }

  // Cancels go ahead of requests: a request given up and asked for again
  // must not be cancelled once more by the peer.
  PeerChunks::piece_list_type* cancels = m_peerChunks.cancel_queue();
  while (!cancels->empty() && buf->reserved_left() >= peer_wire::request_size) {
    buf->move_end(peer_wire::write_cancel(buf->end(), cancels->front()));
    cancels->pop_front();
    m_upLast = peer_wire::CANCEL;
  }

  if (m_tryRequest) {
    // try_request_pieces() can return true without having written anything, so the growth of the
    // buffer decides whether a request was the last message.
    const uint32_t startSize = buf->remaining();
    // Stays false when we may not request now; an event such as an unchoke sets it again.
    m_tryRequest = false;
    if (should_request())
      m_tryRequest = try_request_pieces();
    if (buf->remaining() != startSize)
      m_upLast = peer_wire::REQUEST;
  }

  DownloadMain::have_queue_type* haves = m_download->have_queue();
  // The queue runs from the newest time to the oldest, so the front alone tells whether there is
  // anything to announce.
  if (!haves->empty() && haves->front().first >= m_haveTimer && buf->reserved_left() >= peer_wire::have_size) {
    auto announced = [this](const DownloadMain::have_queue_type::value_type& v) { return v.first < m_haveTimer; };
    auto last = std::find_if(haves->begin(), haves->end(), announced);

    // Walks back from the oldest unannounced chunk to the newest. With the timer at 50 and times
    // 70, 60, 50 and 40 queued, the haves for 50, 60 and 70 go out and the timer ends at 71. If
    // there is room for only two, it stops at 61 and the next pass goes on with 70.
    while (last != haves->begin() && buf->reserved_left() >= peer_wire::have_size) {
      --last;
      buf->move_end(peer_wire::write_have(buf->end(), last->second));
      m_haveTimer = last->first + 1;
      m_upLast = peer_wire::HAVE;
    }
  }
}

}  // namespace vandrel
