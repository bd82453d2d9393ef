#ifndef VANDREL_TOOLS_CURL_HTTP_H
#define VANDREL_TOOLS_CURL_HTTP_H

// The client's HTTP for tracker requests: libcurl's multi interface, driven
// from the same loop as the library's poll, so that no request
// ever blocks the loop.

#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <string>
#include <vector>

#include "vandrel/http.h"

namespace vandrel_cli {

class CurlHttp;

// The process's libcurl multi handle and the requests that run on it. Each
// pass of the client's loop: wait() with the poll's descriptor, perform().
// Results
// are signalled from perform() only, after curl has returned, never from
// inside a libcurl callback.
class CurlMulti {
public:
  // Throws internal_error when a CurlMulti exists already or libcurl
  // cannot be set up.
  CurlMulti();
  // Detaches the CurlHttp objects still alive: their requests end without
  // a signal, and a later start() fails at once.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Waits until one of curl's descriptors is ready or descriptor can be
  // read, for at most max_wait microseconds: less when a time-out of curl's
  // is due sooner, not at all while a result waits to be signalled.
  void wait(int descriptor, int64_t max_wait);

  // Lets curl do the work that is ready, then emits done or failed for
  // each request that ended, in the order they ended. A handler may start,
  // close or delete any CurlHttp; what a handler throws reaches the caller
  // and the remaining results wait for the next perform().
  void perform();

private:
  friend class CurlHttp;

  void attach(CurlHttp* http) { m_https.push_back(http); }
  void detach(CurlHttp* http);
  void add_transfer(CurlHttp* http);
  void remove_transfer(CurlHttp* http);
  // Queues the result of a request for the next signalling pass.
  void queue_result(CurlHttp* http) { m_results.push_back(http); }
  void drop_result(CurlHttp* http);
  void read_finished();

  CURLM* m_multi;
  std::vector<CurlHttp*> m_https;   // every live CurlHttp on this multi
  std::deque<CurlHttp*> m_results;  // ended, awaiting their signal
};

// One tracker request at a time on a CurlMulti. start() only adds the
// transfer; the body goes to stream() as it arrives and done or failed
// follows from CurlMulti::perform(). Redirects are followed (at most
// max_redirects, http and https only), HTTPS peers are verified, the whole
// request is limited to timeout() seconds (0: no limit), and a body of more
// than the body limit ends it as failed "Tracker reply too large.".
// A status outside 200-299 fails with "HTTP <code> <reason>". No message
// carries the query of a URL, where private trackers keep passkeys. Each
// request goes out from the library's bind address
// (ConnectionManager::bind_address()) when one is set, which requires an
// initialized library, and closes its connection when it ends.
class CurlHttp : public vandrel::Http {
public:
  static constexpr long max_redirects = 5;

  // Throws internal_error when curl cannot make a handle.
  explicit CurlHttp(CurlMulti* multi);
  // Abandons the request in flight without a signal.
  ~CurlHttp() override;

  // Abandons any request in flight, then starts one for url(). Requires a
  // stream (internal_error otherwise). A failure known at once is
  // signalled from the next perform(), or from here when the multi is
  // gone.
  void start() override;
  // Abandons the request in flight, if any; no signal follows, not even a
  // result already waiting in the multi.
  void close() override;

  // The most body bytes a request takes: Http::max_body_size unless set.
  // A longer body fails the request as too large.
  void set_body_limit(uint32_t bytes) { m_bodyLimit = bytes; }
  // True when the request that ended last failed for a body over the limit.
  bool body_too_large() const { return m_tooLarge; }

private:
  friend class CurlMulti;

  static size_t write_body(char* data, size_t size, size_t count, void* self);
  static size_t read_header(char* data, size_t size, size_t count, void* self);

  void set_options();
  // Called by the multi when curl reports the transfer over.
  void finish(CURLcode code);
  // The failure of an ended transfer; empty when it succeeded.
  std::string failure(CURLcode code) const;
  void emit_result();

  CurlMulti* m_multi;      // null once the multi is gone
  CURL* m_handle;          // reused for every request
  bool m_inMulti = false;  // the transfer runs in the multi
  uint32_t m_bodyLimit = max_body_size;
  uint32_t m_received = 0;  // body bytes written to the stream
  bool m_tooLarge = false;  // the body passed max_body_size
  std::string m_reason;     // reason phrase of the last status line
  std::string m_failure;    // the queued result; empty for done
  char m_error[CURL_ERROR_SIZE];
};

// The text with the query of every URL in it masked: the characters after
// a '?', up to the next blank, become "…".
std::string mask_queries(const std::string& text);

}  // namespace vandrel_cli

#endif
