#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sigc++/functors/mem_fun.h>
#include <sstream>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capped_read.h"
#include "command.h"
#include "curl_http.h"
#include "poll_epoll.h"
#include "resolver.h"
#include "secrets.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/http.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel_cli {
namespace {

// The most descriptors the poll is sized for, whatever the limit: the hard
// limit may be "unlimited".
constexpr rlim_t max_poll_descriptors = rlim_t(1) << 20;

// The most sockets the library holds open at once. Below the descriptor
// limit it keeps room for data files, the DHT, curl and the resolver;
// this bounds the memory that connections' buffers take where the limit
// is far higher.
constexpr uint32_t max_connections = 16384;

// The longest wait of one pass of the loop while a URL is fetched.
constexpr int64_t max_fetch_wait = 100000;  // microseconds

// Raises the soft limit on open descriptors to the hard one and returns
// the limit in force, at most max_poll_descriptors.
uint32_t
raise_descriptor_limit() {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 1024;

  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return static_cast<uint32_t>(std::min(limit.rlim_cur, max_poll_descriptors));
}

[[noreturn]] void
throw_too_large(const std::string& path) {
  throw_usage(path + ": larger than " + max_read_size_text + ", the limit for a torrent file");
}

// The bytes of the torrent file at path. A regular file over the limit is
// refused before it is read, anything else (a pipe) once it passes it.
std::string
read_torrent_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (is_magnet_link(path))
      throw_usage("magnet links are taken by get only; give the torrent file instead");
    throw_usage(errno_message(path));
  }
  if (S_ISDIR(st.st_mode))
    throw_usage(path + ": Is a directory");
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_read_size)
    throw_too_large(path);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw_usage(errno_message(path));
  std::string bytes;
  const bool read = read_capped(fd, max_read_size, &bytes);
  const int error = errno;
  ::close(fd);
  if (!read && error == EFBIG)
    throw_too_large(path);
  errno = error;
  if (!read)
    throw_usage(errno_message(path));
  return bytes;
}

// How long the fetch of a torrent file by URL may take.
constexpr uint32_t url_timeout = 60;  // seconds

// The one session alive, which fetches torrent files given by URL.
LibrarySession* g_session = nullptr;

bool
is_url(const std::string& text) {
  return ::strncasecmp(text.c_str(), "http://", 7) == 0 || ::strncasecmp(text.c_str(), "https://", 8) == 0;
}

}  // namespace

bool
is_magnet_link(const std::string& argument) {
  return ::strncasecmp(argument.c_str(), "magnet:", 7) == 0;
}

std::string
LibrarySession::fetch(const std::string& url) {
  std::stringstream body;
  CurlHttp http(m_curl.get());
  http.set_url(url);
  http.set_stream(&body);
  http.set_timeout(url_timeout);
  http.set_body_limit(static_cast<uint32_t>(max_read_size));

  bool ended = false;
  std::string failure;
  http.signal_done().connect([&ended] { ended = true; });
  http.signal_failed().connect([&ended, &failure](const std::string& message) {
    ended = true;
    failure = message;
  });
  http.start();
  // curl ends the request within its time-out; the loop waits a little
  // longer for the result, so that it always ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(url_timeout + 5);
  while (!ended && std::chrono::steady_clock::now() < deadline)
    run_once(max_fetch_wait);

  const std::string shown = mask_url(url);
  if (http.body_too_large())
    throw_too_large(shown);
  if (!ended)
    throw_usage(shown + ": no answer in " + std::to_string(url_timeout) + " s");
  if (!failure.empty())
    throw_usage(shown + ": " + failure);
  return body.str();
}

LibrarySession::LibrarySession() : m_curl(new CurlMulti), m_poll(new EpollPoll(raise_descriptor_limit())) {
  try {
    vandrel::initialize(m_poll);
  } catch (...) {
    delete m_poll;
    throw;
  }
  try {
    m_resolver.reset(new AsyncResolver(m_poll));
  } catch (...) {
    // No descriptor or thread was left for it.
    vandrel::cleanup();
    delete m_poll;
    throw;
  }
  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  connections->set_max_size(std::min(connections->max_size(), max_connections));
  m_builtinResolver = connections->slot_resolver();
  connections->set_resolver(sigc::mem_fun(*m_resolver, &AsyncResolver::resolve));

  CurlMulti* curl = m_curl.get();
  vandrel::Http::set_factory([curl]() -> vandrel::Http* { return new CurlHttp(curl); });
  g_session = this;
}

LibrarySession::~LibrarySession() {
  if (m_poll == nullptr)
    return;
  try {
    close();
  } catch (...) {
  }
}

void
LibrarySession::close() {
  // Released even when cleanup() throws, the resolver before the poll it
  // is registered with.
  std::unique_ptr<EpollPoll> poll(m_poll);
  std::unique_ptr<CurlMulti> curl(std::move(m_curl));
  std::unique_ptr<AsyncResolver> resolver(std::move(m_resolver));
  m_poll = nullptr;
  g_session = nullptr;
  // cleanup() makes no Http object; it deletes those of the trackers,
  // which still need the multi.
  vandrel::Http::set_factory(vandrel::Http::slot_factory());
  // Likewise the trackers disconnect the slots of their pending lookups,
  // which the resolver holds: it outlives cleanup(), which gives it no
  // chance to answer, as only a pass of the poll does. The library keeps
  // no slot into it meanwhile.
  vandrel::connection_manager()->set_resolver(m_builtinResolver);
  vandrel::cleanup();
}

void
LibrarySession::run_once(int64_t max_wait) {
  m_curl->wait(m_poll->descriptor(), std::min(vandrel::next_timeout(), max_wait));
  m_poll->perform(0);
  m_curl->perform();
  vandrel::perform();
}

namespace {

// What the library would refuse with a message about a missing key: a file
// without an info dictionary, and a torrent of the second version only
// (no v1 "pieces").
void
check_supported(const std::string& path, const vandrel::Object& metainfo) {
  if (!metainfo.is_map() || !metainfo.has_key_map("info"))
    throw_usage(path + ": not a torrent file: it has no \"info\" dictionary");

  const vandrel::Object& info = metainfo.get_key("info");
  if (info.has_key_value("meta version") && info.get_key_value("meta version") >= 2 && !info.has_key("pieces"))
    throw_usage(path + ": v2-only torrents are not supported");
}

}  // namespace

vandrel::Download
add_torrent(const std::string& path) {
  if (!is_url(path))
    return add_torrent_bytes(path, read_torrent_file(path));
  // A private tracker's passkey may sit in the URL of its torrent files.
  return add_torrent_bytes(mask_url(path), g_session->fetch(path));
}

vandrel::Download
add_torrent_bytes(const std::string& path, const std::string& bytes) {
  std::istringstream input(bytes);
  auto metainfo = std::make_unique<vandrel::Object>();
  input >> *metainfo;
  if (input.fail())
    throw_usage(path + ": not a torrent file: the bencode is malformed or cut short");
  check_supported(path, *metainfo);

  // The library takes the metainfo only when it accepts it.
  const vandrel::Download download = vandrel::download_add(metainfo.get());
  metainfo.release();
  return download;
}

void
place_download(vandrel::Download download, const std::string& directory) {
  vandrel::FileList* files = download.file_list();
  if (!files->is_multi_file()) {
    files->set_root_dir(directory);
    return;
  }

  const std::string root = directory + "/" + download.name();
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    vandrel::download_remove(download);
    throw_usage(root + ": is a symbolic link; a torrent's files are not written through one");
  }
  files->set_root_dir(root);
}

void
check_data_directory(const vandrel::Download& download, const std::string& directory) {
  const std::filesystem::path given(directory);
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(given, error).lexically_normal();
  const std::string last = (full.has_filename() ? full : full.parent_path()).filename().string();
  const bool named_as_data = last == download.name();
  const std::string instead = "; give the directory that holds it: " + full.parent_path().string();

  struct stat st;
  if (::stat(directory.c_str(), &st) != 0)
    throw_usage(errno_message(directory));
  if (!S_ISDIR(st.st_mode)) {
    if (named_as_data && !download.file_list()->is_multi_file())
      throw_usage(directory + " is the torrent's file" + instead);
    throw_usage(directory + ": Not a directory");
  }

  const std::string data = directory + "/" + download.name();
  if (named_as_data && ::lstat(data.c_str(), &st) != 0)
    throw_usage(directory + " is the torrent's own directory" + instead);
}

}  // namespace vandrel_cli
