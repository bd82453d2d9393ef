#include "protocol/peer_connection_base.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "download/download_main.h"
#include "transfer/block_transfer.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/connection_list.h"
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

// Letters, digits and '-' as they are, every other byte as %XX.
std::string
escape_id(const char* id, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (std::isalnum(c) || c == '-') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The payload length each fixed-size message type must declare.
bool
has_exact_length(uint8_t type, uint32_t length) {
  switch (type) {
  case PeerConnectionBase::CHOKE:
  case PeerConnectionBase::UNCHOKE:
  case PeerConnectionBase::INTERESTED:
  case PeerConnectionBase::NOT_INTERESTED: return length == 1;
  case PeerConnectionBase::HAVE: return length == 5;
  case PeerConnectionBase::REQUEST:
  case PeerConnectionBase::CANCEL: return length == 13;
  case PeerConnectionBase::PORT: return length == 3;
  case PeerConnectionBase::PIECE: return length >= 9 && length <= 9 + PeerConnectionBase::max_block_length;
  default: return true;
  }
}

Piece
read_piece_fields(PeerConnectionBase::Buffer* buffer) {
  uint32_t index = buffer->read_32();
  uint32_t offset = buffer->read_32();
  uint32_t length = buffer->read_32();
  return Piece(index, offset, length);
}

} // namespace

bool
PeerConnectionBase::receive_keepalive() {
  if (cachedTime - m_timeLastRead > ulex::timer::from_seconds(silence_limit))
    return false;

  if (m_upState == IDLE && m_writeBuffer.reserved_left() >= 4) {
    manager->poll()->insert_write(this);
    m_writeBuffer.write_32(0);
    m_upLast = KEEP_ALIVE;
  }

  m_tryRequest = true;

  if (m_requestList.canceled_size() != 0 && m_stallCount > 5) {
    m_requestList.cancel();
  } else if (m_requestList.queued_size() != 0 && m_stallCount++ > 0) {
    m_requestList.stall();
  }

  return true;
}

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

  try {
    throw;
  } catch (const close_connection&) {
  } catch (const blocked_connection&) {
    download->info()->signal_network_log().emit(reading ? "Momentarily blocked read connection."
                                                        : "Momentarily blocked write connection.");
  } catch (const network_error& e) {
    std::string text = m_peerInfo->address()->address_str() + " " + escape_id(m_peerInfo->id().data(), 8) +
                       ": " + e.what();
    download->info()->signal_network_log().emit(text);
  } catch (const storage_error& e) {
    download->defer_storage_error(e.what());
  } catch (const internal_error&) {
    throw;
  } catch (const base_error& e) {
    std::string text = std::string(reading ? "Connection read fd(" : "Connection write fd(") +
                       std::to_string(get_fd().get_fd()) + "," + std::to_string(reading ? m_downState : m_upState) +
                       "," + std::to_string(reading ? m_downLast : m_upLast) + ") \"" + e.what() + "\"";
    throw internal_error(text);
  }

  download->connection_list()->erase(this, 0);
}

void
PeerConnectionBase::read_loop() {
  m_timeLastRead = cachedTime;

  while (true) {
    switch (m_downState) {
    case IDLE: {
      bool filled = false;
      if (m_readBuffer.remaining() < read_step) {
        uint32_t want = read_step - m_readBuffer.remaining();
        m_readBuffer.move_unused();
        uint32_t n = read_stream_throws(m_readBuffer.end(), want);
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
      m_downState = transfer->is_leader() ? READ_PIECE : READ_SKIP_PIECE;
      m_timePieceData = cachedTime;

      if (!(m_downState == READ_PIECE ? down_chunk() : down_chunk_skip()))
        return;

      m_tryRequest = true;
      m_downState = IDLE;
      down_chunk_finished();
      break;
    }

    case READ_BITFIELD:
      if (m_readBuffer.remaining() == 0) {
        m_readBuffer.reset();
        uint32_t want = std::min<uint32_t>(read_step, m_peerChunks.bitfield()->size_bytes() - m_bitfieldOffset);
        uint32_t n = read_stream_throws(m_readBuffer.end(), want);
        m_downThrottle->node_used_unthrottled(n);
        m_readBuffer.move_end(n);
        if (n == 0)
          return;
      }
      if (read_late_bitfield())
        m_downState = IDLE;
      break;

    default: throw internal_error("PeerConnection::event_read() wrong state.");
    }
  }
}

bool
PeerConnectionBase::read_late_bitfield() {
  const uint32_t bits = m_peerChunks.bitfield()->size_bits();
  const uint32_t total = m_peerChunks.bitfield()->size_bytes();

  while (m_readBuffer.remaining() != 0 && m_bitfieldOffset != total) {
    const uint8_t byte = m_readBuffer.read_8();

    for (uint32_t bit = 0; bit != 8; ++bit) {
      const uint32_t index = m_bitfieldOffset * 8 + bit;
      if (index < bits && (byte & (0x80 >> bit)))
        read_have_chunk(index);
    }
    m_bitfieldOffset++;
  }

  return m_bitfieldOffset == total;
}

bool
PeerConnectionBase::read_message() {
  Buffer* buf = &m_readBuffer;
  Buffer::iterator start = buf->position();

  if (buf->remaining() < 4)
    return false;

  uint32_t length = buf->read_32();

  if (length == 0) {
    m_downLast = KEEP_ALIVE;
    return true;
  }

  if (length > max_message_length)
    throw communication_error("PeerConnection::read_message() got an invalid message length.");

  if (buf->remaining() < 1) {
    buf->set_position(start);
    return false;
  }

  uint8_t type = buf->peek_8();

  if (!has_exact_length(type, length))
    throw communication_error("PeerConnection::read_message() got an invalid message length.");

  static const uint32_t needed[] = {0, 0, 0, 0, 4, 0, 12, 8, 12, 2};
  if (type <= PORT && buf->remaining() < 1 + needed[type]) {
    buf->set_position(start);
    return false;
  }

  buf->move_position(1);
  m_downLast = type;

  if (is_seed_connection() && (type == CHOKE || type == UNCHOKE))
    return true;
  if (is_seed_connection() && type == PIECE)
    throw communication_error("Received a piece but the connection is strictly for seeding.");

  switch (type) {
  case CHOKE:
    m_downUnchoked = false;
    m_requestList.cancel();
    m_downThrottle->erase(&m_downNode);
    return true;

  case UNCHOKE:
    m_downUnchoked = true;
    m_tryRequest = true;
    write_insert_poll_safe();
    return true;

  // Every interested peer is unchoked at once: the upload slots are not
  // rationed yet.
  case INTERESTED:
    m_downInterested = true;
    if (!m_upUnchoked && (is_seed_connection() || !m_peerChunks.is_seeder()))
      receive_upload_choke(false);
    return true;

  case NOT_INTERESTED:
    m_downInterested = false;
    return true;

  case HAVE:
    read_have_chunk(buf->read_32());
    return true;

  case REQUEST: {
    Piece piece = read_piece_fields(buf);
    if (m_upUnchoked)
      read_request_piece(piece);
    return true;
  }

  case PIECE: return read_piece(length - 9);

  // Some peers send their bitfield again later in place of haves.
  case BITFIELD:
    if (length != 1 + m_peerChunks.bitfield()->size_bytes())
      throw communication_error("PeerConnection::read_message() got an invalid message length.");
    m_bitfieldOffset = 0;
    m_downState = READ_BITFIELD;
    return false;

  case CANCEL:
    read_cancel_piece(read_piece_fields(buf));
    return true;

  case PORT:
    buf->move_position(2);
    return true;

  default: throw communication_error("Received unsupported message type.");
  }
}

void
PeerConnectionBase::read_have_chunk(uint32_t index) {
  Bitfield* bits = m_peerChunks.bitfield();

  if (index >= bits->size_bits())
    throw communication_error("Peer sent HAVE message with out-of-range index.");

  if (bits->get(index))
    return;

  m_download->chunk_statistics()->received_have_chunk(&m_peerChunks, index,
                                                      m_download->file_list()->chunk_index_size(index));

  if (bits->is_all_set() && (is_seed_connection() || is_download_complete()))
    throw close_connection();

  if (is_seed_connection())
    return;

  if (is_download_complete())
    return;

  if (!m_upInterested) {
    if (!m_download->chunk_selector()->received_have_chunk(&m_peerChunks, index))
      return;
    set_up_interested(true);
  } else if (m_tryRequest || !m_download->chunk_selector()->received_have_chunk(&m_peerChunks, index)) {
    return;
  }

  m_tryRequest = true;
  write_insert_poll_safe();
}

// The piece header is consumed; the data follows in the buffer and on the
// socket.
bool
PeerConnectionBase::read_piece(uint32_t length) {
  uint32_t index = m_readBuffer.read_32();
  uint32_t offset = m_readBuffer.read_32();
  m_timePieceData = cachedTime;

  bool leader = down_chunk_start(Piece(index, offset, length));
  bool finished;

  if (leader) {
    finished = down_chunk_from_buffer();
  } else {
    uint32_t n = std::min(m_readBuffer.remaining(), length);
    down_chunk_skip_process(m_readBuffer.position(), n);
    m_readBuffer.move_position(n);
    finished = m_requestList.transfer()->is_finished();
  }

  if (!finished) {
    m_downState = leader ? READ_PIECE : READ_SKIP_PIECE;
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
      fill_write_buffer();
      if (m_writeBuffer.remaining() == 0) {
        manager->poll()->remove_write(this);
        return;
      }
      m_upState = MSG;
      break;

    case MSG: {
      // A piece header leaves in one segment with the start of its data.
      uint32_t n = write_stream_throws(m_writeBuffer.position(), m_writeBuffer.remaining(), m_upLast == PIECE);
      m_upThrottle->node_used_unthrottled(n);
      m_writeBuffer.move_position(n);
      if (m_writeBuffer.remaining() != 0)
        return;

      m_writeBuffer.reset();
      if (m_upLast == PIECE) {
        load_up_chunk();
        m_upState = WRITE_PIECE;
      } else {
        m_upState = IDLE;
      }
      break;
    }

    case WRITE_PIECE:
      if (!up_chunk())
        return;
      m_upLast = NONE;
      m_upState = IDLE;
      break;

    default: throw internal_error("PeerConnection::event_write() wrong state.");
    }
  }
}

void
PeerConnectionBase::fill_write_buffer() {
  Buffer* buf = &m_writeBuffer;

  if (m_sendChoked && buf->reserved_left() > 4) {
    m_sendChoked = false;
    buf->write_32(1);
    buf->write_8(m_upUnchoked ? UNCHOKE : CHOKE);
    m_upLast = m_upUnchoked ? UNCHOKE : CHOKE;

    if (m_upUnchoked) {
      m_upThrottle->insert(&m_upNode);
    } else {
      m_upThrottle->erase(&m_upNode);
      up_chunk_release();
      m_peerChunks.upload_queue()->clear();
      m_uploadKeys.clear();
    }
  }

  if (!is_seed_connection())
    fill_leech_messages();

  if (m_upUnchoked && !m_peerChunks.upload_queue()->empty() && buf->reserved_left() > 12)
    write_prepare_piece();
}

// Interest, cancels, requests and haves: what only a leech sends.
void
PeerConnectionBase::fill_leech_messages() {
  Buffer* buf = &m_writeBuffer;

  if (m_sendInterested && buf->reserved_left() > 4) {
    m_sendInterested = false;
    buf->write_32(1);
    buf->write_8(m_upInterested ? INTERESTED : NOT_INTERESTED);
    m_upLast = m_upInterested ? INTERESTED : NOT_INTERESTED;
  }

  // Cancels go ahead of requests: a request given up and asked for again
  // must not be cancelled once more by the peer.
  PeerChunks::piece_list_type* cancels = m_peerChunks.cancel_queue();
  while (!cancels->empty() && buf->reserved_left() >= 17) {
    write_request(buf, CANCEL, cancels->front());
    cancels->pop_front();
    m_upLast = CANCEL;
  }

  if (m_tryRequest) {
    const uint32_t startSize = buf->remaining();
    m_tryRequest = false;
    if (should_request()) {
      m_tryRequest = try_request_pieces();
      if (!m_tryRequest && !m_requestList.is_interested_in_active())
        set_up_interested(false);
    }
    if (buf->remaining() != startSize)
      m_upLast = REQUEST;
  }

  DownloadMain::have_queue_type* haves = m_download->have_queue();
  if (!haves->empty() && haves->front().first >= m_haveTimer && buf->reserved_left() > 8) {
    auto announced = [this](const DownloadMain::have_queue_type::value_type& v) { return v.first < m_haveTimer; };
    auto last = std::find_if(haves->begin(), haves->end(), announced);

    while (last != haves->begin() && buf->reserved_left() > 8) {
      --last;
      buf->write_32(5);
      buf->write_8(HAVE);
      buf->write_32(last->second);
      m_haveTimer = last->first + 1;
      m_upLast = HAVE;
    }
  }

}

} // namespace vandrel
