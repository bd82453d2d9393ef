#include "curl_http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <limits>
#include <netinet/in.h>

#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"

namespace vandrel_cli {
namespace {

const CurlMulti* the_multi = nullptr;

// Characters of a reason phrase kept for a message.
constexpr size_t max_reason = 64;

const std::string ellipsis = "\u2026";

// The printable part of the reason phrase of a status line such as
// "HTTP/1.1 404 Not Found\r\n"; empty when it has none (HTTP/2 has none).
std::string
status_reason(const std::string& line) {
  const size_t code = line.find(' ');
  const size_t reason = code == std::string::npos ? code : line.find(' ', code + 1);
  if (reason == std::string::npos)
    return std::string();

  std::string text;
  for (char c : line.substr(reason + 1))
    if (c >= ' ' && c <= '~' && text.size() < max_reason)
      text += c;
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// "host!ADDRESS" for curl's CURLOPT_INTERFACE when the library binds its
// sockets to an IPv4 address; empty for any address.
std::string
bind_interface() {
  const sockaddr* bound = vandrel::connection_manager()->bind_address();
  if (bound->sa_family != AF_INET)
    return std::string();
  const in_addr address = reinterpret_cast<const sockaddr_in*>(bound)->sin_addr;
  char text[INET_ADDRSTRLEN];
  if (address.s_addr == htonl(INADDR_ANY) || inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
    return std::string();
  return std::string("host!") + text;
}

template <typename T>
void
set(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK)
    throw vandrel::internal_error("CurlHttp could not set a libcurl option.");
}

}  // namespace

std::string
mask_queries(const std::string& text) {
  std::string masked;
  size_t position = 0;
  for (size_t query; (query = text.find('?', position)) != std::string::npos;) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", query), text.size());
    masked.append(text, position, query + 1 - position);
    if (end > query + 1)
      masked += ellipsis;
    position = end;
  }
  return masked.append(text, position, std::string::npos);
}

CurlMulti::CurlMulti() {
  if (the_multi != nullptr)
    throw vandrel::internal_error("CurlMulti already exists.");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw vandrel::internal_error("Could not initialize libcurl.");

  m_multi = curl_multi_init();
  if (m_multi == nullptr) {
    curl_global_cleanup();
    throw vandrel::internal_error("Could not create a libcurl multi handle.");
  }
  the_multi = this;
}

CurlMulti::~CurlMulti() {
  while (!m_https.empty()) {
    CurlHttp* http = m_https.back();
    http->close();
    http->m_multi = nullptr;
    m_https.pop_back();
  }
  curl_multi_cleanup(m_multi);
  curl_global_cleanup();
  the_multi = nullptr;
}

void
CurlMulti::wait(int descriptor, int64_t max_wait) {
  curl_waitfd extra = {descriptor, CURL_WAIT_POLLIN, 0};
  const int64_t ms = m_results.empty() ? (std::max<int64_t>(max_wait, 0) + 999) / 1000 : 0;

  curl_multi_wait(m_multi, &extra, 1, static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())),
                  nullptr);
}

void
CurlMulti::perform() {
  int running = 0;
  curl_multi_perform(m_multi, &running);
  read_finished();

  // Each result leaves the queue before its signal, so that a handler that
  // closes or deletes another CurlHttp takes that one's result out too.
  while (!m_results.empty()) {
    CurlHttp* http = m_results.front();
    m_results.pop_front();
    http->emit_result();
  }
}

void
CurlMulti::read_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;

    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    // The message does not survive the removal of its handle.
    const CURLcode code = message->data.result;
    reinterpret_cast<CurlHttp*>(owner)->finish(code);
  }
}

void
CurlMulti::detach(CurlHttp* http) {
  m_https.erase(std::remove(m_https.begin(), m_https.end(), http), m_https.end());
}

void
CurlMulti::add_transfer(CurlHttp* http) {
  const CURLMcode code = curl_multi_add_handle(m_multi, http->m_handle);
  if (code != CURLM_OK) {
    http->m_failure = curl_multi_strerror(code);
    queue_result(http);
    return;
  }
  http->m_inMulti = true;
}

void
CurlMulti::remove_transfer(CurlHttp* http) {
  curl_multi_remove_handle(m_multi, http->m_handle);
  http->m_inMulti = false;
}

void
CurlMulti::drop_result(CurlHttp* http) {
  m_results.erase(std::remove(m_results.begin(), m_results.end(), http), m_results.end());
}

CurlHttp::CurlHttp(CurlMulti* multi) : m_multi(multi), m_handle(curl_easy_init()) {
  if (m_handle == nullptr)
    throw vandrel::internal_error("Could not create a libcurl easy handle.");
  m_error[0] = '\0';
  m_multi->attach(this);
}

CurlHttp::~CurlHttp() {
  close();
  if (m_multi != nullptr)
    m_multi->detach(this);
  curl_easy_cleanup(m_handle);
}

void
CurlHttp::start() {
  close();
  if (m_stream == nullptr)
    throw vandrel::internal_error("CurlHttp::start() called without a stream.");
  if (m_multi == nullptr) {
    m_signalFailed.emit("The HTTP client is shut down.");
    return;
  }

  m_received = 0;
  m_tooLarge = false;
  m_reason.clear();
  m_failure.clear();
  m_error[0] = '\0';
  set_options();
  m_multi->add_transfer(this);
}

void
CurlHttp::close() {
  if (m_multi == nullptr)
    return;
  if (m_inMulti)
    m_multi->remove_transfer(this);
  m_multi->drop_result(this);
}

void
CurlHttp::set_options() {
  curl_easy_reset(m_handle);
  set(m_handle, CURLOPT_URL, m_url.c_str());
  set(m_handle, CURLOPT_PRIVATE, reinterpret_cast<char*>(this));
  set(m_handle, CURLOPT_ERRORBUFFER, m_error);
  set(m_handle, CURLOPT_NOSIGNAL, 1L);
  set(m_handle, CURLOPT_TIMEOUT, static_cast<long>(m_timeout));
  // Trackers close their end after the answer; a connection kept for
  // reuse would sit in CLOSE-WAIT until the next announce, one socket for
  // each torrent.
  set(m_handle, CURLOPT_FORBID_REUSE, 1L);
  // From the bound IPv4 address only IPv4 reaches the tracker.
  const std::string interface = bind_interface();
  if (!interface.empty()) {
    set(m_handle, CURLOPT_INTERFACE, interface.c_str());
    set(m_handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  }
  set(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
  set(m_handle, CURLOPT_MAXREDIRS, max_redirects);
  // Any encoding curl can decode; the limit applies to the decoded body.
  set(m_handle, CURLOPT_ACCEPT_ENCODING, "");
  set(m_handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_bodyLimit));
  set(m_handle, CURLOPT_USERAGENT, (std::string("vandrel/") + vandrel::version()).c_str());
  set(m_handle, CURLOPT_WRITEFUNCTION, &CurlHttp::write_body);
  set(m_handle, CURLOPT_WRITEDATA, this);
  set(m_handle, CURLOPT_HEADERFUNCTION, &CurlHttp::read_header);
  set(m_handle, CURLOPT_HEADERDATA, this);
}

size_t
CurlHttp::write_body(char* data, size_t size, size_t count, void* self) {
  CurlHttp* http = static_cast<CurlHttp*>(self);
  const size_t length = size * count;

  // Returning less than length makes curl end the transfer with an error.
  if (length > http->m_bodyLimit - http->m_received) {
    http->m_tooLarge = true;
    return 0;
  }
  if (!http->m_stream->write(data, static_cast<std::streamsize>(length)))
    return 0;
  http->m_received += static_cast<uint32_t>(length);
  return length;
}

size_t
CurlHttp::read_header(char* data, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
    static_cast<CurlHttp*>(self)->m_reason = status_reason(std::string(data, length));
  return length;
}

void
CurlHttp::finish(CURLcode code) {
  m_multi->remove_transfer(this);
  m_tooLarge = m_tooLarge || code == CURLE_FILESIZE_EXCEEDED;
  m_failure = failure(code);
  m_multi->queue_result(this);
}

std::string
CurlHttp::failure(CURLcode code) const {
  if (m_tooLarge)
    return "Tracker reply too large.";
  if (code != CURLE_OK)
    return mask_queries(m_error[0] != '\0' ? m_error : curl_easy_strerror(code));

  long status = 0;
  curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300)
    return std::string();
  return "HTTP " + std::to_string(status) + (m_reason.empty() ? "" : " " + m_reason);
}

void
CurlHttp::emit_result() {
  // A handler may delete this object, so nothing of it is used after the
  // signal, and the signal is emitted from a copy: it shares the slots and
  // keeps them alive, where a signal destroyed while it emits leaks them.
  if (m_failure.empty()) {
    signal_void done(m_signalDone);
    done.emit();
    return;
  }
  const std::string message = std::move(m_failure);
  m_failure.clear();
  signal_string failed(m_signalFailed);
  failed.emit(message);
}

}  // namespace vandrel_cli
