#ifndef VANDREL_HTTP_H
#define VANDREL_HTTP_H

#include <cstdint>
#include <istream>
#include <sigc++/signal.h>
#include <sigc++/slot.h>
#include <string>

#include "vandrel/export.h"

namespace vandrel {

// The HTTP client through which the library announces to HTTP trackers. The
// library performs no HTTP itself: the client program derives from Http and
// registers a factory with set_factory() before it adds any torrent with an
// "http://" or "https://" tracker. How it fetches (HTTPS, proxies,
// redirects, the handling of the timeout) is its own choice within this
// contract:
//
// - The library sets url, stream and timeout, then calls start(). start()
//   returns at once, without waiting on the network; the transfer then runs
//   in the client's own event loop, such as a non-blocking multi-transfer
//   handle driven next to the library's Poll.
// - The response body is written to stream(). Once it is complete,
//   signal_done is emitted; when the request cannot be completed,
//   signal_failed is emitted once with a human-readable message, which
//   reaches the download's tracker-failed signal unchanged. Either is
//   emitted from the library's thread, normally from the client's loop
//   after start() has returned; a failure known at once may also be
//   emitted from inside start().
// - The library refuses a body longer than max_body_size bytes ("Tracker
//   reply too large."). An implementation may therefore stop reading once
//   more than max_body_size bytes have arrived and emit signal_failed.
// - After close() no signal may follow. The library calls close() and sets
//   the stream to null before it deletes the stream; an Http object is
//   reused for many requests, one at a time, and deleted by the library.
// - The URL is a secret: a private tracker's announce URL carries the
//   user's passkey. An implementation must not log or show it where others
//   can read it. The library itself never logs.
class VANDREL_EXPORT Http {
public:
  typedef sigc::signal<void> signal_void;
  typedef sigc::signal<void, const std::string&> signal_string;
  typedef sigc::slot<Http*> slot_factory;

  // Bytes of response body the library accepts: 2 MiB.
  static constexpr uint32_t max_body_size = 2 << 20;

  Http() = default;
  virtual ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Begins the request with the current url, stream and timeout.
  virtual void start() = 0;
  // Abandons the request in flight, if any; no signal follows.
  virtual void close() = 0;

  const std::string& url() const { return m_url; }
  void set_url(const std::string& url) { m_url = url; }

  // Where the body goes; not owned.
  std::iostream* stream() { return m_stream; }
  void set_stream(std::iostream* stream) { m_stream = stream; }

  // The limit for the whole request, in seconds.
  uint32_t timeout() const { return m_timeout; }
  void set_timeout(uint32_t seconds) { m_timeout = seconds; }

  signal_void& signal_done() { return m_signalDone; }
  signal_string& signal_failed() { return m_signalFailed; }

  // Stores the slot that creates the client's Http objects.
  static void set_factory(const slot_factory& factory);
  // A new Http object from the factory; the caller owns it. Throws
  // internal_error "Http factory not set." when no factory is stored, and
  // "Http factory returned a NULL object." when it returns null or is
  // blocked.
  static Http* call_factory();

protected:
  std::string m_url;
  std::iostream* m_stream = nullptr;
  uint32_t m_timeout = 0;  // seconds

  signal_void m_signalDone;
  signal_string m_signalFailed;

private:
  static slot_factory m_factory;
};

}  // namespace vandrel

#endif
