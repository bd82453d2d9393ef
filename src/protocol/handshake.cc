#include "protocol/handshake.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "download/download_main.h"
#include "protocol/extensions.h"
#include "protocol/handshake_manager.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"
#include "vandrel/poll.h"
#include "vandrel/throttle.h"

namespace vandrel {

namespace {

constexpr uint32_t proxy_read_size = 512;

constexpr int deadline_handshake = 60;
constexpr int deadline_messages = 120;

Poll*
poll() {
  return manager->poll();
}

[[noreturn]] void
fail(int message, int error) {
  throw handshake_error(message, error);
}

// "HTTP/1.x 2xx ...": the proxy opened the tunnel.
bool
is_proxy_success(const uint8_t* first, const uint8_t* last) {
  const char* line = reinterpret_cast<const char*>(first);
  const size_t length = last - first;
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));

  return length > 5 && std::memcmp(line, "HTTP/", 5) == 0 && space != nullptr && line + length - space >= 4 &&
         space[1] == '2' && std::isdigit(static_cast<unsigned char>(space[2])) &&
         std::isdigit(static_cast<unsigned char>(space[3]));
}

}  // namespace

Handshake::Handshake(SocketFd fd, HandshakeManager* owner, int encryption_options)
    : m_manager(owner),
      m_startedTime(cachedTime),
      m_encryption(encryption_options),
      m_extensions(HandshakeManager::default_extension()) {
  set_fd(fd);
  m_taskTimeout.set_slot(ulex::bind_mem_fn(owner, &HandshakeManager::receive_timeout, this));
}

Handshake::~Handshake() noexcept(false) {
  // Each check leaves the member it names safe to destroy, so that the
  // error reaches the caller instead of ending the process.
  if (m_fd >= 0) {
    m_fd = -1;
    throw internal_error("Handshake dtor called but m_fd is still open.");
  }

  if (m_taskTimeout.is_queued()) {
    ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
    throw internal_error("Handshake m_taskTimeout bork bork bork.");
  }
}

void
Handshake::initialize_incoming(const ulex::socket_address& address) {
  m_incoming = true;
  m_address = address;

  if (m_encryption.has_option(ConnectionManager::encryption_allow_incoming | ConnectionManager::encryption_require))
    m_state = READ_ENC_KEY;
  else
    m_state = READ_INFO;

  poll()->open(this);
  poll()->insert_read(this);
  poll()->insert_error(this);
  schedule_timeout(deadline_handshake);
}

void
Handshake::initialize_outgoing(const ulex::socket_address& address, DownloadMain* download, PeerInfo* peer_info) {
  peer_info->set_flags(PeerInfo::flag_handshake);

  m_download = download;
  m_peerInfo = peer_info;
  m_address = address;
  m_state = CONNECTING;

  poll()->open(this);
  poll()->insert_write(this);
  poll()->insert_error(this);
  schedule_timeout(deadline_handshake);
}

void
Handshake::deactivate_connection() {
  m_state = INACTIVE;
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);

  remove_from_poll();
}

void
Handshake::release_connection() {
  m_peerInfo->unset_flags(PeerInfo::flag_handshake);
  m_peerInfo = nullptr;
  m_fd = -1;
  // The connection owns the extension object now.
  m_extensions = HandshakeManager::default_extension();
}

void
Handshake::destroy_connection() {
  if (m_fd >= 0) {
    manager->connection_manager()->dec_socket_count();
    get_fd().close();
    m_fd = -1;
  }

  if (m_peerInfo != nullptr) {
    m_download->peer_list()->disconnected(m_peerInfo, 0);
    m_peerInfo->unset_flags(PeerInfo::flag_handshake);
    m_peerInfo = nullptr;
  }

  if (!m_extensions->is_default()) {
    m_extensions->cleanup();
    delete m_extensions;
  }
  m_extensions = HandshakeManager::default_extension();
}

// Runs one side's step and hands its outcome to the manager: the end of
// the handshake, a failure with its code, or any other network error.
uint32_t
Handshake::read_counted(void* buffer, uint32_t length) {
  uint32_t n = read_stream_throws(buffer, length);
  manager->download_throttle()->throttle_list()->node_used_unthrottled(n);
  return n;
}

uint32_t
Handshake::write_counted(const void* buffer, uint32_t length) {
  uint32_t n = write_stream_throws(buffer, length);
  manager->upload_throttle()->throttle_list()->node_used_unthrottled(n);
  return n;
}

void
Handshake::run_step(void (Handshake::*step)()) {
  try {
    (this->*step)();
  } catch (const handshake_succeeded&) {
    m_manager->receive_succeeded(this);
  } catch (const handshake_error& e) {
    m_manager->receive_failed(this, e.type(), e.error());
  } catch (const network_error&) {
    m_manager->receive_failed(this, ConnectionManager::handshake_failed, ce_network_error);
  }
}

void
Handshake::event_read() {
  run_step(&Handshake::read_steps);
}

void
Handshake::event_write() {
  run_step(&Handshake::write_step);
}

void
Handshake::event_error() {
  if (!is_active())
    throw internal_error("Handshake::event_error() called on an inactive handshake.");

  m_manager->receive_failed(this, ConnectionManager::handshake_failed, ce_network_error);
}

// Reading. Each step reads only the bytes it needs, so that nothing that
// belongs to the connection is consumed.

void
Handshake::read_steps() {
  bool more = true;

  while (more) {
    switch (m_state) {
    case PROXY_CONNECT:
      more = read_proxy_connect();
      break;
    case READ_ENC_KEY:
      more = read_encryption_key();
      break;
    case READ_ENC_SYNC:
      more = read_encryption_sync();
      break;
    case READ_ENC_SKEY:
      more = read_encryption_skey();
      break;
    case READ_ENC_NEGOT:
      more = read_encryption_negotiation();
      break;
    case READ_ENC_PAD:
      more = read_encryption_pad();
      break;
    case READ_ENC_IA:
      more = read_encryption_ia();
      break;
    case READ_INFO:
      more = read_info();
      break;
    case READ_PEER:
      more = read_peer();
      break;
    case READ_MESSAGE:
      more = read_message();
      break;
    case READ_BITFIELD:
      more = read_bitfield();
      break;
    case READ_EXT:
      more = read_extension();
      break;
    default:
      throw internal_error("Handshake::event_read() called in invalid state.");
    }
  }

  if (m_writeBuffer.remaining() != 0)
    insert_write_now();
}

bool
Handshake::fill_read_buffer(uint32_t size) {
  if (m_readBuffer.remaining() >= size)
    return true;

  uint32_t need = size - m_readBuffer.remaining();

  if (need > m_readBuffer.reserved_left()) {
    const uint32_t shift = uint32_t(m_readBuffer.position() - m_readBuffer.begin());
    m_plainEnd = m_plainEnd > shift ? m_plainEnd - shift : 0;
    m_readBuffer.move_unused();
  }

  if (need > m_readBuffer.reserved_left())
    throw internal_error("Handshake::fill_read_buffer(...) Buffer overflow.");

  m_readBuffer.move_end(read_counted(m_readBuffer.end(), need));

  // Past the key exchange everything the peer sends is in one state,
  // encrypted or not.
  if (m_state >= READ_INFO)
    decrypt_read_buffer(m_readBuffer.remaining());

  return m_readBuffer.remaining() >= size;
}

// The proxy's answer is kept whole until its empty line, so that its status
// line can be checked: only a 2xx status opens the tunnel. Bytes after the
// empty line are the peer's and stay in the buffer.
bool
Handshake::read_proxy_connect() {
  static const char terminator[] = "\r\n\r\n";

  uint32_t room = std::min(proxy_read_size, m_readBuffer.reserved_left());

  if (room != 0)
    m_readBuffer.move_end(read_counted(m_readBuffer.end(), room));

  uint8_t* found = std::search(m_readBuffer.position(), m_readBuffer.end(), terminator, terminator + 4);

  if (found == m_readBuffer.end()) {
    if (m_readBuffer.reserved_left() == 0)
      fail(ConnectionManager::handshake_failed, ce_network_unreachable);
    return false;
  }

  static const char line_end[] = "\r\n";
  uint8_t* status_end = std::search(m_readBuffer.position(), found + 2, line_end, line_end + 2);

  if (!is_proxy_success(m_readBuffer.position(), status_end))
    fail(ConnectionManager::handshake_failed, ce_network_unreachable);

  m_readBuffer.move_position(uint32_t(found + 4 - m_readBuffer.position()));
  m_readBuffer.move_unused();

  m_state = PROXY_DONE;
  insert_write_now();
  return true;
}

bool
Handshake::read_info() {
  fill_read_buffer(peer_wire::handshake_size);

  // A wrong header is refused as soon as the decoder can tell.
  const peer_wire::HandshakeFields info =
    peer_wire::decode_handshake_info(m_readBuffer.position(), m_readBuffer.remaining());

  if (info.status == peer_wire::decode_status::invalid)
    fail(ConnectionManager::handshake_failed, ce_not_bittorrent);

  if (info.status == peer_wire::decode_status::incomplete)
    return false;

  m_encryption.set_retry(HandshakeEncryption::retry_none);
  std::memcpy(m_options, info.reserved, peer_wire::reserved_size);

  const char* hash = reinterpret_cast<const char*>(info.info_hash);

  if (m_download != nullptr) {
    if (std::memcmp(hash, m_download->info()->hash().data(), HashString::size_data) != 0)
      fail(ConnectionManager::handshake_failed, ce_invalid_value);

  } else if ((m_download = m_manager->slot_download_id()(hash)) == nullptr) {
    fail(ConnectionManager::handshake_dropped, ce_unknown_download);
  }

  if (m_incoming) {
    if (!m_download->info()->is_active())
      fail(ConnectionManager::handshake_dropped, ce_download_inactive);

    if (!m_download->info()->is_accepting_new_peers() && !m_download->connection_list()->erase_idle())
      fail(ConnectionManager::handshake_dropped, ce_not_accepting_connections);

    prepare_handshake();
  }

  m_readBuffer.move_position(info.size);
  m_state = READ_PEER;
  return true;
}

bool
Handshake::read_peer() {
  if (!fill_read_buffer(peer_wire::hash_size))
    return false;

  const HashString id = HashString::from_c_str(reinterpret_cast<const char*>(m_readBuffer.position()));

  if (id == m_download->info()->local_id())
    fail(ConnectionManager::handshake_failed, ce_is_self);

  if (m_incoming) {
    m_peerInfo = m_download->peer_list()->connected(m_address.c_sockaddr(), PeerList::connect_incoming);

    if (m_peerInfo == nullptr)
      fail(ConnectionManager::handshake_failed, ce_network_error);

    if (m_peerInfo->failed_counter() > 3)
      fail(ConnectionManager::handshake_dropped, ce_too_many_failed_chunks);

    m_peerInfo->set_flags(PeerInfo::flag_handshake);
    m_peerInfo->set_source(PeerInfo::source_incoming);
  }

  m_readBuffer.move_position(peer_wire::hash_size);
  std::memcpy(m_peerInfo->mutable_options(), m_options, peer_wire::reserved_size);
  m_peerInfo->mutable_id() = id;

  m_initializedTime = cachedTime;

  // Our extension handshake goes ahead of the bitfield, or the keep-alive.
  if (speaks_extensions())
    prepare_extension_handshake();

  if (sends_bitfield()) {
    m_writeBuffer.move_end(peer_wire::write_bitfield_header(m_writeBuffer.end(), bitfield_bytes()));
  } else {
    m_writeBuffer.move_end(peer_wire::write_keep_alive(m_writeBuffer.end()));
    m_writeCounter = bitfield_bytes();
  }

  m_state = READ_MESSAGE;
  poll()->insert_write(this);
  schedule_timeout(deadline_messages);
  return true;
}

// Any message but a bitfield ends reading and stays in the buffer for the
// connection.
bool
Handshake::read_message() {
  fill_read_buffer(peer_wire::frame_size);

  // Only the frame is read here: the length rules of the other messages
  // are the connection's.
  const peer_wire::Message frame = peer_wire::decode_frame(m_readBuffer.position(), m_readBuffer.remaining());

  if (frame.status != peer_wire::decode_status::complete)
    return false;

  if (frame.length == 0) {
    m_readBuffer.move_position(frame.size);
    read_done();
    return false;
  }

  if (frame.type == peer_wire::EXTENSION_PROTOCOL && awaits_extension_handshake())
    return start_extension(frame);

  // Without metadata a bitfield's size is unknown: the connection skips it.
  if (frame.type != peer_wire::BITFIELD || !m_download->info()->has_metadata()) {
    read_done();
    return false;
  }

  // Our own bitfield has the download's size.
  if (!m_bitfield.empty() || frame.length != peer_wire::bitfield_length(bitfield_bytes()))
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_readBuffer.move_position(frame.size);
  m_bitfield.set_size_bits(m_download->file_list()->size_chunks());
  m_bitfield.allocate();
  m_readCounter = 0;

  m_state = READ_BITFIELD;
  return true;
}

// The bitfield goes straight into its own storage: it may be larger than
// the read buffer.
bool
Handshake::read_bitfield() {
  const uint32_t bytes = m_bitfield.size_bytes();
  const uint32_t buffered = std::min(m_readBuffer.remaining(), bytes - m_readCounter);

  std::memcpy(m_bitfield.begin() + m_readCounter, m_readBuffer.position(), buffered);
  m_readBuffer.move_position(buffered);
  m_readCounter += buffered;

  if (m_readCounter < bytes) {
    const uint32_t n = read_counted(m_bitfield.begin() + m_readCounter, bytes - m_readCounter);
    if (m_encryption.info()->decrypt_valid())
      m_encryption.info()->decrypt(m_bitfield.begin() + m_readCounter, n);
    m_readCounter += n;
  }

  if (m_readCounter < bytes)
    return false;

  // Spare bits past the last chunk must be zero.
  if (!m_bitfield.is_tail_cleared())
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_state = READ_MESSAGE;

  // A peer of the extension protocol has its extension handshake to come.
  if (awaits_extension_handshake())
    return true;

  read_done();
  return false;
}

// The message is read whole, after its frame, into the read buffer, which
// the length check lets it fit.
bool
Handshake::start_extension(const peer_wire::Message& frame) {
  // The frame's length counts the id, then the extension id and payload.
  if (frame.length > buffer_size || frame.length < peer_wire::extension_header_size - peer_wire::length_size)
    fail(ConnectionManager::handshake_failed, ce_invalid_value);

  m_readBuffer.move_position(frame.size);
  m_extensionSize = frame.length - 1;
  m_state = READ_EXT;
  return true;
}

bool
Handshake::read_extension() {
  if (!fill_read_buffer(m_extensionSize))
    return false;

  const uint32_t payload = m_extensionSize - 1;
  m_extensions->read_start(uint8_t(*m_readBuffer.position()), payload, false);
  m_readBuffer.move_position(1);
  std::memcpy(m_extensions->read_position(), m_readBuffer.position(), payload);
  m_extensions->read_move(payload);
  m_readBuffer.move_position(payload);

  if (m_extensions->read_left() != 0)
    throw internal_error("Could not read extension handshake even though it should be in the read buffer.");

  m_extensions->read_done();
  m_state = READ_MESSAGE;

  // A bitfield may still come, but a peer without chunks may send nothing
  // more until it hears from us: what is not here yet goes to the
  // connection, which reads a late bitfield as haves.
  if (!m_bitfield.empty() || m_readBuffer.remaining() == 0) {
    read_done();
    return false;
  }
  return true;
}

void
Handshake::read_done() {
  if (m_readDone)
    throw internal_error("Handshake::read_done() m_readDone != false.");

  m_readDone = true;
  poll()->remove_read(this);

  if (m_bitfield.empty()) {
    m_bitfield.set_size_bits(m_download->file_list()->size_chunks());
    m_bitfield.allocate();
    m_bitfield.unset_all();
  } else {
    m_bitfield.update();
  }

  // The keep-alive sent in place of our bitfield is the only one: a second
  // right after it counts as flooding to some peers, which then ban us.
  if (m_writeCounter == bitfield_bytes())
    prepare_post_handshake();
}

// Writing.

void
Handshake::write_step() {
  switch (m_state) {
  case CONNECTING:
    if (get_fd().get_error() != 0)
      fail(ConnectionManager::handshake_failed, ce_network_unreachable);

    poll()->insert_read(this);

    if (m_encryption.has_option(ConnectionManager::encryption_use_proxy)) {
      prepare_proxy_connect();
      m_state = PROXY_CONNECT;
    } else {
      start_handshake();
    }
    break;

  case PROXY_DONE:
    start_handshake();
    break;

  case READ_MESSAGE:
  case READ_BITFIELD:
  case READ_EXT:
    write_bitfield();
    return;

  default:
    break;
  }

  if (m_writeBuffer.remaining() == 0)
    throw internal_error("event_write called with empty write buffer.");

  if (!flush_write_buffer())
    return;

  if (m_state == POST_HANDSHAKE)
    write_done();
  else
    poll()->remove_write(this);
}

// An encrypted attempt opens with our key; should the peer not answer it
// in a way we recognise, a retry, where the policy allows one, goes
// plaintext.
void
Handshake::start_handshake() {
  if (m_encryption.has_option(ConnectionManager::encryption_try_outgoing | ConnectionManager::encryption_require)) {
    if (!m_encryption.has_option(ConnectionManager::encryption_require))
      m_encryption.set_retry(HandshakeEncryption::retry_plaintext);

    prepare_key_plus_pad();
    m_state = READ_ENC_KEY;
    return;
  }

  m_encryption.set_retry(HandshakeEncryption::retry_encrypted);
  prepare_handshake();
  m_state = READ_INFO;
}

// The bitfield is sent from the download's own bitfield, without a copy.
void
Handshake::write_bitfield() {
  if (m_writeDone)
    throw internal_error("Handshake::event_write() m_writeDone != false.");

  if (!flush_write_buffer())
    return;

  const uint32_t bytes = bitfield_bytes();
  const uint8_t* data = m_download->file_list()->bitfield()->begin();

  // Encrypted, it goes through the write buffer in parts.
  while (m_writeCounter < bytes && m_encryption.info()->is_encrypted()) {
    const uint32_t n = std::min(bytes - m_writeCounter, m_writeBuffer.reserved_left());
    m_writeBuffer.write_range(data + m_writeCounter, n);
    m_writeCounter += n;
    if (!flush_write_buffer())
      return;
  }

  if (m_writeCounter < bytes)
    m_writeCounter += write_counted(data + m_writeCounter, bytes - m_writeCounter);

  if (m_writeCounter < bytes)
    return;

  if (m_readDone)
    prepare_post_handshake();
  else
    poll()->remove_write(this);
}

// A peer that runs a DHT node learns our DHT port.
void
Handshake::prepare_post_handshake() {
  if (m_writeCounter != bitfield_bytes())
    throw internal_error("Handshake::prepare_post_handshake called while bitfield not written completely.");

  m_state = POST_HANDSHAKE;

  DhtManager* dht = manager->dht_manager();
  if ((m_options[7] & 0x01) && dht->is_active() && dht->can_receive_queries()) {
    m_writeBuffer.move_end(peer_wire::write_port(m_writeBuffer.end(), dht->port()));
    dht->inc_port_messages_sent();
  }

  if (m_writeBuffer.remaining() == 0)
    write_done();
  else
    poll()->insert_write(this);
}

void
Handshake::write_done() {
  m_writeDone = true;
  poll()->remove_write(this);

  if (m_readDone)
    throw handshake_succeeded();
}

bool
Handshake::flush_write_buffer() {
  settle_write_buffer();

  if (m_writeBuffer.remaining() != 0)
    m_writeBuffer.move_position(write_counted(m_writeBuffer.position(), m_writeBuffer.remaining()));

  if (m_writeBuffer.remaining() != 0)
    return false;

  m_writeBuffer.reset();
  m_writeSettled = 0;
  return true;
}

void
Handshake::prepare_proxy_connect() {
  char request[64];
  int n = std::snprintf(request, sizeof(request), "CONNECT %s:%hu HTTP/1.0\r\n\r\n", m_address.address_str().c_str(),
                        m_address.port());

  m_writeBuffer.write_range(request, uint32_t(n));
}

void
Handshake::prepare_handshake() {
  uint8_t reserved[peer_wire::reserved_size] = {};
  reserved[5] |= extension_protocol_bit;

  if (manager->dht_manager()->is_active())
    reserved[7] |= 0x01;

  m_writeBuffer.move_end(peer_wire::write_handshake(m_writeBuffer.end(), reserved, m_download->info()->hash().data(),
                                                    m_download->info()->local_id().data()));
}

// The connection gets its own extension object here. ut_pex is offered
// while the download exchanges peers and has a place left for one more
// connection.
void
Handshake::prepare_extension_handshake() {
  m_extensions = new ProtocolExtension();
  m_extensions->set_connection(m_peerInfo, m_download);

  const DownloadInfo* info = m_download->info();
  if (info->is_pex_enabled() && info->is_pex_active() && info->size_pex() < info->max_size_pex())
    m_extensions->set_local_enabled(ProtocolExtension::UT_PEX);

  const std::string message = m_extensions->generate_handshake_message();
  if (peer_wire::extension_header_size + message.size() > m_writeBuffer.reserved_left())
    throw internal_error("Handshake::prepare_extension_handshake() message does not fit the write buffer.");

  m_writeBuffer.move_end(peer_wire::write_extension_header(m_writeBuffer.end(), 0, uint32_t(message.size())));
  m_writeBuffer.write_range(message.data(), uint32_t(message.size()));
}

bool
Handshake::speaks_extensions() const {
  return m_options[5] & extension_protocol_bit;
}

bool
Handshake::awaits_extension_handshake() const {
  return !m_extensions->is_default() && m_extensions->is_initial_handshake();
}

bool
Handshake::sends_bitfield() const {
  return m_download->file_list()->completed_chunks() != 0 && m_download->initial_seeding() == nullptr;
}

uint32_t
Handshake::bitfield_bytes() const {
  return m_download->file_list()->bitfield()->size_bytes();
}

void
Handshake::schedule_timeout(int seconds) {
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout,
                              (cachedTime + ulex::timer::from_seconds(seconds)).round_seconds());
}

void
Handshake::insert_write_now() {
  poll()->insert_write(this);
  write_step();
}

}  // namespace vandrel
