/*
 * Announces a download to an HTTP tracker and reads the bencoded reply. send_state() drops a
 * running request, builds the URL and starts m_get, which writes the body into m_data;
 * receive_done() then takes the body over, parses it and passes it to process_answer(). A request
 * ends in one call to the parent list, receive_success() with the peers or receive_failed() with a
 * message, unless close() drops it first. A non-null m_data marks a request as running, and one
 * Http object serves all requests of the tracker.
 */
#include "tracker/tracker_http.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <sigc++/functors/mem_fun.h>

#include "core/manager.h"
#include "download/download_info.h"
#include "net/address_list.h"
#include "net/socket_address_compact.h"
#include "ulex/escape.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/http.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

namespace {

// Seconds allowed for one request.
constexpr uint32_t request_timeout = 120;

// A count of the answer: negative values are 0, others keep their low 32
// bits.
uint32_t
answer_count(int64_t value) {
  // For example, -1 gives 0 and 4294967297 gives 1.
  return value < 0 ? 0 : static_cast<uint32_t>(value);
}

// The bytes of the stream from its read position on.
std::streamoff
unread_size(std::stringstream* stream) {
  std::streambuf* buffer = stream->rdbuf();
  const std::streampos position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);

  // Measuring moved the read position to the end; without this step the parser would find nothing
  // left to read.
  buffer->pubseekpos(position, std::ios::in);
  return end - position;
}

const char*
event_text(int event) {
  switch (event) {
  case DownloadInfo::STARTED:
    return "&event=started";
  case DownloadInfo::STOPPED:
    return "&event=stopped";
  case DownloadInfo::COMPLETED:
    return "&event=completed";
  default:
    return "";
  }
}

}  // namespace

TrackerHttp::TrackerHttp(TrackerList* parent, const std::string& url)
    : Tracker(parent, url),
      m_get(Http::call_factory()) {
  m_get->signal_done().connect(sigc::mem_fun(*this, &TrackerHttp::receive_done));
  m_get->signal_failed().connect(sigc::mem_fun(*this, &TrackerHttp::receive_failed));

  const std::string::size_type query = url.rfind('?');
  m_dropDelimiter = query != std::string::npos && url.find('/', query) == std::string::npos;
}

TrackerHttp::~TrackerHttp() {
  // close() still uses m_get, so it has to run before the delete.
  close();
  delete m_get;
}

void
TrackerHttp::send_state(int event) {
  close();

  if (m_parent == nullptr)
    throw internal_error("TrackerHttp::send_state(...) does not have a valid m_parent.");

  // Built before m_data is allocated, so an exception thrown while building leaves no request
  // marked as running.
  const std::string url = request_url(event);

  m_data = new std::stringstream;
  m_get->set_url(url);
  m_get->set_stream(m_data);
  m_get->set_timeout(request_timeout);

  // A failure reported from inside start() has closed the request already:
  // nothing may touch it after this call.
  m_get->start();
}

void
TrackerHttp::close() {
  // Makes a repeated close harmless, as when receive_done() has already taken the body and then
  // calls receive_failed().
  if (m_data == nullptr)
    return;

  // The transfer is stopped and the stream detached before the buffer is deleted, so m_get is not
  // left with a dangling pointer.
  m_get->close();
  m_get->set_stream(nullptr);

  delete m_data;
  m_data = nullptr;
}

std::string
TrackerHttp::request_url(int event) const {
  DownloadInfo* info = m_parent->info();
  const ConnectionManager* connections = manager->connection_manager();
  std::ostringstream request;
  // A global locale with digit grouping would write 1234 as "1,234" and spoil the numbers in the
  // URL.
  request.imbue(std::locale::classic());

  request << m_url;
  if (!m_dropDelimiter)
    request << '?';
  else if (m_url.back() != '?' && m_url.back() != '&')
    request << '&';

  request << "info_hash=" << ulex::copy_escape_html(info->hash().str())
          << "&peer_id=" << ulex::copy_escape_html(info->local_id().str());

  // The key is padded to eight hex digits, so 0x1a2b is sent as 00001a2b. std::dec must follow, or
  // the port and the byte counts would come out in hex too.
  if (m_parent->key() != 0)
    request << "&key=" << std::hex << std::setw(8) << std::setfill('0') << m_parent->key() << std::dec;

  if (!m_trackerId.empty())
    request << "&trackerid=" << ulex::copy_escape_html(m_trackerId);

  const ulex::socket_address* local = reinterpret_cast<const ulex::socket_address*>(connections->local_address());
  if (local->family() == AF_INET && local->address() != 0)
    request << "&ip=" << local->address_str();

  if (info->is_compact())
    request << "&compact=1";

  // A negative numwant leaves the choice to the tracker, and a stopping client needs no peers.
  if (m_parent->numwant() >= 0 && event != DownloadInfo::STOPPED)
    request << "&numwant=" << m_parent->numwant();

  if (connections->listen_port() != 0)
    request << "&port=" << connections->listen_port();

  // Totals are reported relative to their baselines. The comparison keeps the unsigned subtraction
  // from wrapping: a total of 800 over a baseline of 500 sends 300, and 500 over 800 sends 0.
  const uint64_t uploaded = info->up_rate()->total();
  const uint64_t completed = info->slot_completed()();

  request << "&uploaded=" << (uploaded > info->uploaded_baseline() ? uploaded - info->uploaded_baseline() : 0)
          << "&downloaded=" << (completed > info->completed_baseline() ? completed - info->completed_baseline() : 0)
          << "&left=" << info->slot_left()() << event_text(event);

  return request.str();
}

void
TrackerHttp::receive_done() {
  if (m_data == nullptr)
    throw internal_error("TrackerHttp::receive_done() called on an invalid object");

  // The request ends here: the body is ours, and the Http object is free
  // for the next request even from inside the handlers called below.
  std::unique_ptr<std::stringstream> body(m_data);
  m_data = nullptr;
  m_get->close();
  m_get->set_stream(nullptr);

  // Checked before parsing, so an oversized reply costs no decoding.
  if (unread_size(body.get()) > std::streamoff(Http::max_body_size))
    return receive_failed("Tracker reply too large.");

  DownloadInfo* info = m_parent->info();
  // Emitted before the parse, so listeners also get replies that turn out malformed. str() copies
  // the buffer without moving the read position, and the copy is made only when somebody listens.
  if (!info->signal_tracker_dump().empty()) {
    const std::string bytes = body->str();
    info->signal_tracker_dump().emit(m_get->url(), bytes.data(), static_cast<unsigned int>(bytes.size()));
  }

  Object root;
  *body >> root;

  if (body->fail())
    return receive_failed("Could not parse bencoded data");

  if (!root.is_map())
    return receive_failed("Root not a bencoded map");

  process_answer(root);
}

// The message is taken by value, so it outlives whatever close() releases.
void
TrackerHttp::receive_failed(std::string message) {
  close();
  m_parent->receive_failed(this, message);
}

void
TrackerHttp::process_answer(Object& root) {
  // A failure reply ends here: its other fields are not read, so the intervals and the tracker id
  // keep their values.
  if (root.has_key("failure reason")) {
    const Object& reason = root.get_key("failure reason");
    return receive_failed("Failure reason \"" +
                          (reason.is_string() ? reason.as_string() : std::string("failure reason not a string")) +
                          "\"");
  }

  // Done before the peers are parsed, so the intervals, tracker id and counts stay updated even
  // when the peers turn out to be bad.
  read_fields(root);

  AddressList peers;

  // Only the peers are covered: a bencode_error thrown by the list's own success handler is not
  // turned into a failure. A value that is neither string nor list succeeds with no peers.
  try {
    Object& value = root.get_key("peers");

    if (value.is_string()) {
      // Cut at a multiple of the entry size, so the last address kept is whole.
      std::string& compact = value.as_string();
      if (compact.size() > max_peers * SocketAddressCompact::size_bytes)
        compact.resize(max_peers * SocketAddressCompact::size_bytes);
      peers.parse_address_compact(compact);

    } else if (value.is_list()) {
      Object::list_type& entries = value.as_list();
      if (entries.size() > max_peers)
        entries.resize(max_peers);
      peers.parse_address_normal(entries);
    }

  } catch (const bencode_error& e) {
    return receive_failed(e.what());
  }

  m_parent->receive_success(this, &peers);
}

void
TrackerHttp::read_fields(const Object& root) {
  if (root.has_key_value("interval")) {
    // An interval of 1800 is taken, while 30 or 7200 leaves the former one in force.
    const uint32_t interval = static_cast<uint32_t>(root.get_key_value("interval"));
    if (interval >= 60 && interval <= 3600)
      m_normalInterval = interval;
  }

  if (root.has_key_value("min interval")) {
    // A negative value becomes a huge unsigned one, so -1 fails the upper limit; 0 is accepted.
    const uint32_t interval = static_cast<uint32_t>(root.get_key_value("min interval"));
    if (interval <= 600)
      m_minInterval = interval;
  }

  // request_url() sends the id back in later announces; a reply without one keeps the id already
  // held.
  if (root.has_key_string("tracker id"))
    m_trackerId = root.get_key_string("tracker id");

  // Both counts are needed, so the pair and its time stamp come from the same reply.
  if (root.has_key_value("complete") && root.has_key_value("incomplete")) {
    m_scrapeComplete = answer_count(root.get_key_value("complete"));
    m_scrapeIncomplete = answer_count(root.get_key_value("incomplete"));
    m_scrapeTimeLast = static_cast<uint32_t>(std::time(nullptr));
  }

  if (root.has_key_value("downloaded"))
    m_scrapeDownloaded = answer_count(root.get_key_value("downloaded"));
}

}  // namespace vandrel
