#ifndef VANDREL_TRACKER_TRACKER_UDP_H
#define VANDREL_TRACKER_TRACKER_UDP_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_datagram.h"
#include "ulex/priority_queue.h"
#include "ulex/socket_address.h"
#include "ulex/timer.h"
#include "vandrel/connection_manager.h"
#include "vandrel/tracker.h"

namespace vandrel {

// A tracker announced to over UDP ("udp://HOST:PORT", any path ignored).
// Each request resolves the host through the connection manager's
// resolver, opens a socket of its own, obtains a connection id with a
// connect request unless the last one is younger than a minute, and sends
// one announce. Each phase sends its request twice, 30 s apart, and fails
// 60 s after the first send. Only datagrams from the tracker's address and
// port count; at most max_peers peers are taken from a reply. Every fault of
// a reply or of the network is a failure reported to the list, never an
// exception.
class TrackerUdp : public SocketDatagram, public Tracker {
public:
  static constexpr uint32_t max_peers = 1000;
  static constexpr uint32_t tries = 2;
  static constexpr int64_t retry_seconds = 30;
  static constexpr int64_t connection_id_seconds = 60;

  TrackerUdp(TrackerList* parent, const std::string& url);
  // Closes the request in flight, if any.
  ~TrackerUdp() noexcept(false) override;

  // Parses the host name (1 to 1023 bytes up to the first ':') and the
  // port (the decimal digits after it, 1 to 65535) of url into host and
  // port; false when they are not there.
  static bool parse_url(const std::string& url, std::string* host, uint16_t* port);

  // From the resolution of the host name to the end of the request: a
  // stopped announce still resolving keeps the download from counting as
  // stopped.
  bool is_busy() const override { return m_resolverHandle != nullptr || get_fd().is_valid(); }
  int type() const override { return TRACKER_UDP; }

  // Closes any request in flight and starts one for event.
  void send_state(int event) override;
  // Abandons the request in flight, if any, and any pending resolution,
  // reporting nothing.
  void close() override;

  // The resolver's answer: the tracker's address, or null.
  void start_announce(const sockaddr* address, int error);

  void event_read() override;
  void event_write() override;
  void event_error() override {}

  // The request of the current phase was sent and is due again, or has
  // failed. Throws internal_error "TrackerUdp::receive_timeout() called but
  // m_taskTimeout is still scheduled." while the timeout is queued.
  void receive_timeout();

  ulex::priority_item* task_timeout() { return &m_taskTimeout; }
  const ulex::socket_address& connect_address() const { return m_connectAddress; }

private:
  // Takes the message by value: it may point into the read buffer.
  void receive_failed(std::string message);

  bool open_socket();
  void prepare_connect();
  void prepare_announce();
  // The phase's request goes out now, and again until its tries are used.
  void send_request();

  bool has_connection_id() const;
  void process_reply(const uint8_t* data, unsigned int size);

  ulex::socket_address m_connectAddress;
  uint16_t m_port = 0;
  int m_sendState = 0;
  ConnectionManager::slot_resolver_result_type* m_resolverHandle = nullptr;  // a pending resolution, or null

  uint32_t m_action = 0;  // of the request in the write buffer
  uint64_t m_connectionId = 0;
  ulex::timer m_connectionIdTime;  // when the connection id arrived; 0 while none
  uint32_t m_transactionId = 0;

  std::unique_ptr<uint8_t[]> m_readBuffer;  // while a request runs
  std::unique_ptr<uint8_t[]> m_writeBuffer;
  uint32_t m_writeSize = 0;
  uint32_t m_triesLeft = 0;

  ulex::priority_item m_taskTimeout;
};

}  // namespace vandrel

#endif
