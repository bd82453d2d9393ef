#ifndef VANDREL_TRACKER_TRACKER_HTTP_H
#define VANDREL_TRACKER_TRACKER_HTTP_H

#include <cstdint>
#include <sstream>
#include <string>

#include "vandrel/tracker.h"

namespace vandrel {

class Http;
class Object;

// A tracker announced to over HTTP or HTTPS through the client's Http
// object. The request is the announce URL with a query; the answer is a
// bencoded dictionary of at most Http::max_body_size bytes, of which at
// most max_peers peers are taken. Every fault of the answer is a failure
// reported to the list, never an exception.
class TrackerHttp : public Tracker {
public:
  static constexpr uint32_t max_peers = 2000;

  // Takes an Http object from Http::call_factory() and throws what that
  // throws.
  TrackerHttp(TrackerList* parent, const std::string& url);
  // Closes the request in flight, if any.
  ~TrackerHttp() override;

  bool is_busy() const override { return m_data != nullptr; }
  int type() const override { return TRACKER_HTTP; }

  // Closes any request in flight and starts one for event. Throws
  // internal_error "TrackerHttp::send_state(...) does not have a valid
  // m_parent." without a list.
  void send_state(int event) override;
  // Abandons the request in flight, if any, reporting nothing.
  void close() override;

  // The Http object's handlers. receive_done throws internal_error
  // "TrackerHttp::receive_done() called on an invalid object" while idle.
  void receive_done();
  // Takes the message by value: closing may destroy the Http object's copy.
  void receive_failed(std::string message);

private:
  // The announce URL for event with the list's and the download's current
  // values, every parameter percent-encoded.
  std::string request_url(int event) const;
  // Reports the answer, or the failure it amounts to.
  void process_answer(Object& root);
  // The intervals, tracker id and counts of the answer.
  void read_fields(const Object& root);

  Http* m_get;                          // owned
  std::stringstream* m_data = nullptr;  // the body in flight, owned; null while idle
  bool m_dropDelimiter;                 // the URL carries a query already
};

}  // namespace vandrel

#endif
