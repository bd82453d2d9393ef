/*
 * Announces over UDP in up to three stages: resolve the host, obtain a connection id, then send
 * the announce. send_state starts the resolver, start_announce opens the socket and chooses the
 * first datagram, and process_reply moves from the connect reply to the announce. Both datagrams
 * share one write buffer, one timer and the m_action and m_transactionId that a reply must match.
 * Each outcome closes the request before it reaches the TrackerList, which refuses results from a
 * busy tracker.
 */
#include "tracker/tracker_udp.h"

#include <cstring>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sigc++/functors/mem_fun.h>
#include <sys/socket.h>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "net/address_list.h"
#include "tracker/udp_tracker_wire.h"
#include "ulex/functional.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"
#include "vandrel/rate.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

namespace {

// Room for the largest reply we take: an announce reply with max_peers
// peers. Anything longer is cut by the read, so the peers past it go.
constexpr uint32_t read_buffer_size =
  udp_tracker_wire::announce_reply_size + TrackerUdp::max_peers * udp_tracker_wire::peer_size;
// A connect request uses the same buffer and is the shorter of the two.
constexpr uint32_t write_buffer_size = udp_tracker_wire::announce_size;

uint32_t
random_transaction() {
  uint32_t id;
  // Any result but 1 leaves id without usable random bytes, so it must not go out as a transaction
  // id.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1)
    throw internal_error("TrackerUdp: no random bytes for a transaction id.");
  return id;
}

// Clamps at 0 where the subtraction would wrap: 100 against a baseline of 150 gives 0, not a huge
// unsigned total.
uint64_t
minus_baseline(uint64_t value, uint64_t baseline) {
  return value > baseline ? value - baseline : 0;
}

}  // namespace

TrackerUdp::TrackerUdp(TrackerList* parent, const std::string& url) : Tracker(parent, url) {
  m_taskTimeout.set_slot(ulex::mem_fn(this, &TrackerUdp::receive_timeout));
}

TrackerUdp::~TrackerUdp() noexcept(false) {
  close();
}

bool
TrackerUdp::parse_url(const std::string& url, std::string* host, uint16_t* port) {
  static const char prefix[] = "udp://";
  if (url.compare(0, sizeof(prefix) - 1, prefix) != 0)
    return false;

  const std::string::size_type first = sizeof(prefix) - 1;
  const std::string::size_type colon = url.find(':', first);
  if (colon == std::string::npos || colon == first || colon - first > 1023)
    return false;

  // Decimal digits, whatever follows them: a leading zero is no octal
  // prefix.
  uint32_t value = 0;
  std::string::size_type at = colon + 1;
  // The bound on value stops the loop soon after the range is exceeded, so a long run of digits
  // cannot overflow: 70000 is reached, then rejected below.
  for (; at != url.size() && url[at] >= '0' && url[at] <= '9' && value <= 65535; ++at)
    value = value * 10 + uint32_t(url[at] - '0');
  if (at == colon + 1 || value == 0 || value > 65535)
    return false;

  *host = url.substr(first, colon - first);
  *port = uint16_t(value);
  return true;
}

void
TrackerUdp::send_state(int event) {
  // Drops an earlier lookup or socket first, so that a late answer cannot start a second announce.
  close();

  std::string host;
  if (!parse_url(m_url, &host, &m_port))
    return receive_failed("Could not parse UDP hostname or port.");

  m_sendState = event;

  // A resolver that answers before it returns hands back no handle; one
  // that answers later keeps the slot the handle points to until then.
  m_resolverHandle = manager->connection_manager()->slot_resolver()(host.c_str(), AF_INET, SOCK_DGRAM,
                                                                    sigc::mem_fun(*this, &TrackerUdp::start_announce));
}

void
TrackerUdp::close() {
  // A late answer finds an empty slot and reaches no one.
  if (m_resolverHandle != nullptr) {
    m_resolverHandle->disconnect();
    m_resolverHandle = nullptr;
  }

  // Checked only after the resolver is detached, because during a lookup there is no socket yet.
  // It also makes repeated calls harmless.
  if (!get_fd().is_valid())
    return;

  m_readBuffer.reset();
  m_writeBuffer.reset();
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);

  // The poll must let go of the descriptor while it is still open; once closed, its number can be
  // reused by another socket.
  remove_from_poll();

  get_fd().close();
  m_fd = -1;
}

// The message is held by value, so it outlives the buffers that close frees.
void
TrackerUdp::receive_failed(std::string message) {
  close();
  m_parent->receive_failed(this, message);
}

void
TrackerUdp::start_announce(const sockaddr* address, int) {
  // The lookup is over, so a later close must not disconnect through this handle.
  m_resolverHandle = nullptr;

  if (address == nullptr)
    return receive_failed("Could not resolve hostname.");

  m_connectAddress = ulex::socket_address::from_sockaddr(address);
  // The resolver was given only the host, so the port parsed in send_state is filled in here.
  m_connectAddress.set_port(m_port);

  if (m_connectAddress.family() != AF_INET || m_connectAddress.port() == 0 || m_connectAddress.address() == 0)
    return receive_failed("Invalid tracker address.");

  if (!open_socket())
    return receive_failed("Could not open UDP socket.");

  m_readBuffer.reset(new uint8_t[read_buffer_size]);
  m_writeBuffer.reset(new uint8_t[write_buffer_size]);

  // A connection id that is still valid saves the connect round trip and goes straight to the
  // announce.
  if (has_connection_id())
    prepare_announce();
  else
    prepare_connect();

  Poll* poll = manager->poll();
  poll->insert_read(this);
  poll->insert_error(this);
  send_request();
}

bool
TrackerUdp::open_socket() {
  // The descriptor stays local until set_fd, so the failure paths below must close it themselves;
  // the tracker's own close would not find it.
  SocketFd fd;
  if (!fd.open_datagram())
    return false;

  const ulex::socket_address bind = ulex::socket_address::from_sockaddr(manager->connection_manager()->bind_address());
  if (!fd.set_nonblock() || !fd.bind(bind)) {
    fd.close();
    return false;
  }

  // A descriptor the poll cannot watch fails this request alone.
  if (uint32_t(fd.get_fd()) >= manager->poll()->open_max()) {
    fd.close();
    return false;
  }

  set_fd(fd);
  manager->poll()->open(this);
  return true;
}

bool
TrackerUdp::has_connection_id() const {
  // A zero time means that no id is held. An id taken at time T is used while the clock is below T
  // plus connection_id_seconds, and not at that moment itself.
  return m_connectionIdTime != ulex::timer() &&
         cachedTime < m_connectionIdTime + ulex::timer::from_seconds(connection_id_seconds);
}

void
TrackerUdp::prepare_connect() {
  m_action = udp_tracker_wire::CONNECT;
  m_transactionId = random_transaction();
  m_writeSize = uint32_t(udp_tracker_wire::write_connect(m_writeBuffer.get(), m_transactionId));
}

void
TrackerUdp::prepare_announce() {
  DownloadInfo* info = m_parent->info();
  const ConnectionManager* connections = manager->connection_manager();
  const ulex::socket_address local = ulex::socket_address::from_sockaddr(connections->local_address());

  if (local.family() != AF_INET)
    throw internal_error("TrackerUdp::prepare_announce_input() info->local_address() not of family AF_INET.");

  udp_tracker_wire::Announce request;
  request.connection_id = m_connectionId;
  // A fresh id for each prepared request makes late replies to the previous one fail the match in
  // process_reply. Resends reuse the finished buffer, and so keep the id and the totals.
  request.transaction = m_transactionId = random_transaction();
  request.info_hash = info->hash().data();
  request.peer_id = info->local_id().data();
  request.downloaded = minus_baseline(info->slot_completed()(), info->completed_baseline());
  request.left = info->slot_left()();
  request.uploaded = minus_baseline(info->up_rate()->total(), info->uploaded_baseline());
  request.event = uint32_t(m_sendState);
  request.address = local.address();
  request.key = m_parent->key();
  request.numwant = m_parent->numwant();
  request.port = connections->listen_port();

  m_action = udp_tracker_wire::ANNOUNCE;
  m_writeSize = uint32_t(udp_tracker_wire::write_announce(m_writeBuffer.get(), request));
  if (m_writeSize != udp_tracker_wire::announce_size)
    throw internal_error("TrackerUdp::prepare_announce_input() ended up with the wrong size");
}

void
TrackerUdp::send_request() {
  // Called once for the connect and again for the announce, so each stage gets the full number of
  // tries and a new timer.
  m_triesLeft = tries;
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout,
                              (cachedTime + ulex::timer::from_seconds(retry_seconds)).round_seconds());
  manager->poll()->insert_write(this);
}

void
TrackerUdp::receive_timeout() {
  if (m_taskTimeout.is_queued())
    throw internal_error("TrackerUdp::receive_timeout() called but m_taskTimeout is still scheduled.");

  // The first datagram counts as a try: if tries were 3, two timeouts would resend and the third
  // would report the failure, after three datagrams.
  if (--m_triesLeft == 0)
    return receive_failed("Unable to connect to UDP tracker.");

  ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout,
                              (cachedTime + ulex::timer::from_seconds(retry_seconds)).round_seconds());
  manager->poll()->insert_write(this);
}

void
TrackerUdp::event_write() {
  if (m_writeSize == 0)
    throw internal_error("TrackerUdp::write() called but the write buffer is empty.");

  // A datagram that does not go out counts as lost: the resend covers it.
  write_datagram(m_writeBuffer.get(), m_writeSize, &m_connectAddress);
  // Without this the poll would keep reporting a writable socket and the datagram would go out
  // over and over. receive_timeout asks for writing again when a resend is due.
  manager->poll()->remove_write(this);
}

void
TrackerUdp::event_read() {
  ulex::socket_address from;
  const int size = read_datagram(m_readBuffer.get(), read_buffer_size, &from);

  // Only the tracker's own address and port may answer.
  if (size < 0 || from.family() != AF_INET || from.address() != m_connectAddress.address() ||
      from.port() != m_connectAddress.port())
    return;

  DownloadInfo* info = m_parent->info();
  // The dump comes before process_reply, which may close the request and free the read buffer.
  if (!info->signal_tracker_dump().empty())
    info->signal_tracker_dump().emit(m_url, reinterpret_cast<const char*>(m_readBuffer.get()), unsigned(size));

  process_reply(m_readBuffer.get(), unsigned(size));
}

void
TrackerUdp::process_reply(const uint8_t* data, unsigned int size) {
  udp_tracker_wire::Reply reply;
  // An unreadable or mismatched reply is ignored and the timer keeps running, so a stray datagram
  // neither ends the request nor delays the resend.
  if (!udp_tracker_wire::read_reply(data, size, &reply) || reply.transaction != m_transactionId)
    return;

  switch (reply.action) {
  case udp_tracker_wire::CONNECT:
    if (m_action != udp_tracker_wire::CONNECT)
      return;
    m_connectionId = reply.connection_id;
    m_connectionIdTime = cachedTime;
    // Overwrites the connect request in the write buffer and sets a new action and transaction id,
    // so a duplicate connect reply is dropped.
    prepare_announce();
    send_request();
    return;

  case udp_tracker_wire::ANNOUNCE: {
    if (m_action != udp_tracker_wire::ANNOUNCE)
      return;
    // An interval outside 60 to 3600 seconds leaves the previous one in force: 30 is ignored, 1800
    // is taken.
    if (reply.interval >= 60 && reply.interval <= 3600)
      m_normalInterval = reply.interval;

    AddressList peers;
    // Parsed before close, because reply.peers points into the read buffer that close frees. The
    // list is local, so receivers may use the pointer only during the call.
    peers.parse_address_compact(std::string(reinterpret_cast<const char*>(reply.peers), reply.peers_size));
    close();
    m_parent->receive_success(this, &peers);
    return;
  }

  case udp_tracker_wire::ERROR:
    // A stale connection id is not used again.
    m_connectionIdTime = ulex::timer();
    // The text is copied out of the read buffer before receive_failed closes the request. With the
    // id time cleared above, the next announce begins with a connect.
    return receive_failed("Received error message: " + std::string(reply.message, reply.message_size));
  }
}

}  // namespace vandrel
