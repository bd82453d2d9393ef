/*
 * Takes torrents through one run of a command, from being added to the library to being removed
 * from it. A Transfer wraps one library download, and its order is begin_check(), start() once the
 * check has ended, then stop(), save_state() and close_and_remove(); a magnet link without
 * metadata first goes through fetch_metadata() and take_metadata(). Slots connected to the
 * library's signals record flags, times and errors or write console lines, and the code that runs
 * the loop polls those flags afterwards. check_all() and shut_down() run that loop for a whole
 * list of transfers. The signal handler shares only g_stop_signal with the rest, which check_all()
 * tests between passes. HandshakeReport listens to the connection manager by itself and reads the
 * transfers only to put a torrent's name before a line.
 */
#include "transfer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command.h"
#include "console.h"
#include "format.h"
#include "magnet.h"
#include "secrets.h"
#include "session.h"
#include "terminal_text.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/peer.h"
#include "vandrel/peer_info.h"
#include "vandrel/rate.h"
#include "vandrel/tracker_list.h"

namespace vandrel_cli {
namespace {

// The longest wait of one pass of the loop, so that a requested stop is
// seen soon even while the library has nothing due.
constexpr int64_t max_loop_wait = 100000;  // microseconds
// How long a shutdown waits for trackers to answer the stopped announces.
constexpr std::chrono::seconds shutdown_limit(3);

// The signal that requested the stop; 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void
on_stop_signal(int number) {
  // Any earlier stop signal arms this exit, so SIGTERM followed by SIGINT ends the process too.
  // _exit() may be called from a signal handler, unlike exit(), and runs no destructors or atexit
  // handlers, so no state is saved on this path.
  if (g_stop_signal != 0 && number == SIGINT)
    ::_exit(128 + SIGINT);
  // The first signal stays recorded, because report_stop() derives the exit status from it:
  // SIGTERM (15) gives 143 even when more signals follow.
  if (g_stop_signal == 0)
    g_stop_signal = number;
}

// A decimal port of 1 to 65535, the whole text and nothing else.
bool
parse_port(const std::string& text, uint16_t* port) {
  // strtoul() would accept leading blanks, a sign and trailing text, so everything but digits is
  // refused first. The limit of five digits also keeps the value far from overflowing; leading
  // zeros pass, "00080" being 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  // Five digits reach 99999, so the range still needs a test before the value is narrowed to 16
  // bits, where 65537 would turn into 1.
  if (value < 1 || value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "1h02m", "2m05s", "7s".
std::string
format_duration(uint64_t seconds) {
  char text[32];
  // The two largest units are shown and the rest is dropped, not rounded: 3725 s gives 3725 / 3600
  // = 1 and 3725 / 60 % 60 = 2, so "1h02m" without the 5 s. The second unit is padded to two
  // digits.
  if (seconds >= 3600)
    std::snprintf(text, sizeof(text), "%lluh%02llum", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  else if (seconds >= 60)
    std::snprintf(text, sizeof(text), "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof(text), "%llus", static_cast<unsigned long long>(seconds));
  return text;
}

// "2.9s" below a minute, else as format_duration().
std::string
format_elapsed(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // From a minute on, the cast drops the fraction: 125.9 s becomes 125 and shows as "2m05s".
  if (seconds >= 60)
    return format_duration(static_cast<uint64_t>(seconds));
  char text[32];
  std::snprintf(text, sizeof(text), "%.1fs", seconds);
  return text;
}

// The time left at rate; "-" when nothing arrives.
std::string
format_eta(uint64_t remaining, uint64_t rate) {
  // Rounds up, so that a remainder smaller than one second's worth still shows as "1s" and not
  // "0s": 10 bytes at 4 B/s are (10 + 3) / 4 = 3 s. The test for a zero rate comes first because
  // it is the divisor.
  return rate == 0 ? std::string("-") : format_duration((remaining + rate - 1) / rate);
}

// "45.2%".
std::string
format_percent(uint64_t done, uint64_t total) {
  char text[16];
  // An empty torrent counts as complete, which also avoids dividing by zero. Multiplying by 100.0
  // moves the calculation to floating point before the product could overflow 64 bits.
  std::snprintf(text, sizeof(text), "%.1f%%", total == 0 ? 100.0 : done * 100.0 / total);
  return text;
}

// "1.2 MiB/s".
std::string
format_rate(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // When no time has passed the rate is 0, since the division would give infinity or NaN, and
  // neither can be converted to an integer.
  return format_size(seconds <= 0 ? 0 : static_cast<uint64_t>(bytes / seconds)) + "/s";
}

// Where the peer was learned, as the connection line ends.
const char*
source_label(vandrel::PeerInfo::source_type source) {
  switch (source) {
  case vandrel::PeerInfo::source_tracker:
    return ", from tracker";
  case vandrel::PeerInfo::source_pex:
    return ", from PEX";
  case vandrel::PeerInfo::source_incoming:
    return ", incoming";
  case vandrel::PeerInfo::source_given:
    return ", given";
  default:
    return "";
  }
}

// "10.0.0.2:6881".
std::string
format_address(const sockaddr* address) {
  // The cast below is valid only for an IPv4 address, so a null pointer or another family shows as
  // "?". HandshakeReport::receive() uses the result as a map key as well as for display.
  if (address == nullptr || address->sa_family != AF_INET)
    return "?";
  const sockaddr_in* inet = reinterpret_cast<const sockaddr_in*>(address);
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &inet->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(inet->sin_port));
}

// How a connection ended, as the line of its end says after the peer: a
// peer whose strikes passed what the library connects to was dropped for
// data that failed the hash check, and is not connected to again.
std::string
disconnect_text(const vandrel::PeerInfo* info) {
  // The first matching test wins, so a counter at banned_failed_counter or above gets the text
  // about a single sender instead of a number of checks. A counter equal to max_failed_counter is
  // still an ordinary disconnect.
  const uint32_t strikes = info->failed_counter();
  if (strikes >= vandrel::PeerInfo::banned_failed_counter)
    return "banned: it alone sent a piece that failed its hash check";
  if (strikes > vandrel::PeerInfo::max_failed_counter)
    return "banned: its data failed " + std::to_string(strikes) + " hash checks";
  return "disconnected";
}

}  // namespace

sockaddr_in
parse_peer(const std::string& text) {
  // Splits at the last colon, so "a:b:80" has the host "a:b", which inet_pton() then refuses.
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  uint16_t port = 0;

  // The missing colon has to be tested first: npos + 1 wraps to 0, so substr() would return the
  // whole text, and a bare "6881" would pass as a port. inet_pton() returns 1 only for a valid
  // dotted quad, and no other host name than localhost is resolved.
  if (colon == std::string::npos || !parse_port(text.substr(colon + 1), &port) ||
      inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1)
    throw_usage("invalid peer '" + text + "': expected HOST:PORT with an IPv4 address or localhost");

  // Stored in network byte order, as sockets expect; format_address() and dial() convert it back
  // with ntohs().
  address.sin_port = htons(port);
  return address;
}

// The option keeps the peers pointer and fills the vector during parsing, so the vector must live
// until the arguments are parsed.
void
add_peer_option(CLI::App* command, std::vector<sockaddr_in>* peers) {
  command
    ->add_option_function<std::vector<std::string>>(
      "--peer",
      [peers](const std::vector<std::string>& texts) {
        try {
          for (const std::string& text : texts)
            peers->push_back(parse_peer(text));
        } catch (const command_error& e) {
          // Turned into CLI11's own exception, so that a bad address is handled like any other
          // parse error and names the option.
          throw CLI::ValidationError("--peer", e.what());
        }
      },
      "Peer to connect to; repeatable")
    // One address per --peer, so that the torrents may follow.
    ->allow_extra_args(false)
    ->type_name("HOST:PORT");
}

void
install_stop_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the signal cuts the loop's wait short.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool
stop_requested() {
  return g_stop_signal != 0;
}

int
report_stop(bool incomplete) {
  std::cerr << (incomplete ? "stopped; run the same command again to resume" : "stopped") << std::endl;
  return 128 + g_stop_signal;
}

void
announce_soon(const TransferList& transfers) {
  for (const auto& transfer : transfers)
    transfer->download().tracker_list()->manual_request(true);
}

// Members are initialized in the order of their declaration, and m_download comes first in the
// class because m_name and m_resume are built from it. Keep that order when adding members.
Transfer::Transfer(const std::string& torrent, const std::string& directory, Console* console,
                   const std::string& state_directory, const ResumeOptions& resume)
    : m_download(add_torrent(torrent)),
      m_name(terminal_text(m_download.name())),
      m_console(console),
      m_resume(state_directory, m_download, m_name, console),
      m_resumeOptions(resume) {
  place_download(m_download, directory);
  connect_signals();
}

Transfer::Transfer(const vandrel::MagnetLink& link, const std::string& directory, Console* console,
                   const std::string& state_directory, const ResumeOptions& resume, const std::string& save_path)
    : m_download(add_magnet_download(link, state_directory, console)),
      m_name(terminal_text(m_download.name())),
      m_console(console),
      m_resume(state_directory, m_download, m_name, console),
      m_resumeOptions(resume),
      m_linkPeers(magnet_peers(link, m_name, console)),
      m_directory(directory),
      m_stateDirectory(state_directory),
      m_savePath(save_path) {
  // With the metadata at hand, the steps that take_metadata() would do later are done now.
  // Otherwise the directory and save path stay in their members until take_metadata() needs them,
  // and nothing is placed yet.
  if (m_download.has_metadata()) {
    if (!m_savePath.empty())
      save_torrent(m_download, m_savePath);
    place_download(m_download, directory);
  }
  connect_signals();
}

// Each slot captures this, so each connection has to go into m_connections for the destructor to
// cut it.
void
Transfer::connect_signals() {
  // The slot only records the result. take_metadata() acts on it later, so its exceptions reach
  // the code that runs the loop instead of passing through the library's signal.
  m_connections.push_back(m_download.signal_metadata_done([this](const std::string& message) {
    m_metadataDone = true;
    m_metadataError = message;
  }));
  m_connections.push_back(m_download.signal_hash_done([this] { receive_hash_done(); }));
  // take_finished() hands this flag on once, while m_completed stays for summary_line(), which
  // ends the download time there.
  m_connections.push_back(m_download.signal_download_done([this] {
    m_finished = true;
    m_completed = clock::now();
  }));
  // An empty m_storage_error means that there was no error, so an empty message is replaced by a
  // text; otherwise check_all() and throw_storage_errors() would overlook the failure.
  m_connections.push_back(m_download.signal_storage_error(
    [this](const std::string& message) { m_storage_error = message.empty() ? "storage error" : message; }));
  connect_reports();
}

// The slots read the name when they run: a magnet link's torrent takes
// the name of its metadata once that arrives.
void
Transfer::connect_reports() {
  m_connections.push_back(
    m_download.signal_tracker_failed([this](const std::string& message) { receive_tracker_failed(message); }));
  m_connections.push_back(m_download.signal_tracker_succeded([this] { receive_tracker_success(); }));
  m_connections.push_back(m_download.signal_network_log(
    [this](const std::string& message) { m_console->detail(m_name + ": " + terminal_text(message)); }));

  vandrel::ConnectionList* connections = m_download.connection_list();
  m_connections.push_back(connections->signal_connected().connect([this](vandrel::Peer* peer) {
    m_console->detail(m_name + ": peer " + format_address(peer->peer_info()->socket_address()) + " connected, " +
                      (peer->is_encrypted()    ? "encrypted"
                       : peer->is_obfuscated() ? "obfuscated"
                                               : "plaintext") +
                      source_label(peer->peer_info()->source()));
  }));
  m_connections.push_back(connections->signal_disconnected().connect([this](vandrel::Peer* peer) {
    m_console->detail(m_name + ": peer " + format_address(peer->peer_info()->socket_address()) + " " +
                      disconnect_text(peer->peer_info()));
  }));
  m_connections.push_back(m_download.signal_chunk_failed([this](uint32_t index) {
    m_console->note(m_name + ": piece " + std::to_string(index) + " failed its hash check");
  }));
}

// Every failure with --verbose; otherwise each failure once until a
// tracker answers, and "Tried all trackers." only when it is all there is
// to say.
void
Transfer::receive_tracker_failed(const std::string& message) {
  // Null when the message belongs to no single tracker, in which case the note carries no URL.
  const vandrel::Tracker* tracker = m_download.tracker_list()->last_answered();
  // The DHT finds nothing while it bootstraps, which is no news.
  if (tracker != nullptr && tracker->type() == vandrel::Tracker::TRACKER_DHT)
    return m_console->detail(m_name + ": DHT: " + terminal_text(message));
  const std::string note =
    m_name + ": " + (tracker != nullptr ? "tracker " + terminal_text(mask_url(tracker->url())) + ": " : std::string()) +
    terminal_text(message);
  const bool verbose = m_console->verbosity() == Verbosity::verbose;
  // A message without a tracker adds nothing once a failure has been noted, so it is dropped
  // unless everything is to be shown.
  if (tracker == nullptr && !m_tracker_notes.empty() && !verbose)
    return;
  // The insert has to stay on the left of ||, so that it also runs with --verbose:
  // receive_tracker_success() looks at the set to tell whether an answer follows a failure.
  // insert() returns false in second for a note already there, which keeps a repeated failure
  // quiet.
  if (m_tracker_notes.insert(note).second || verbose)
    m_console->note(note);
}

void
Transfer::receive_tracker_success() {
  const vandrel::Tracker* tracker = m_download.tracker_list()->last_answered();
  const std::string url = tracker != nullptr ? terminal_text(mask_url(tracker->url())) : std::string("?");
  const uint32_t peers = tracker != nullptr ? tracker->latest_sum_peers() : 0;
  // Returns before m_tracker_notes is cleared, so a DHT answer does not count as the recovery of a
  // tracker that failed.
  if (tracker != nullptr && tracker->type() == vandrel::Tracker::TRACKER_DHT)
    return m_console->detail(m_name + ": DHT search: " + std::to_string(peers) + (peers == 1 ? " peer" : " peers") +
                             ", next in " + std::to_string(tracker->normal_interval()) + " s");
  const std::string answer = tracker != nullptr
                               ? ": " + std::to_string(peers) + (peers == 1 ? " peer" : " peers") +
                                   ", next announce in " + std::to_string(tracker->normal_interval()) + " s"
                               : std::string();
  // After a noted failure the answer is a note as well, so whoever saw the failure also sees its
  // end; without one it is only a detail.
  if (!m_tracker_notes.empty())
    m_console->note(m_name + ": tracker " + url + " answers" + answer);
  else
    m_console->detail(m_name + ": announced to " + url + answer);
  // From here on the same failure is news again and will be noted once more.
  m_tracker_notes.clear();
}

Transfer::~Transfer() {
  // The slots hold this, and the download can outlive the transfer in the library, so a signal
  // left connected would call into a destroyed object.
  for (sigc::connection& connection : m_connections)
    connection.disconnect();
}

// The download is started before the peers are dialled. start() later sets m_started anew, so the
// time spent on metadata does not count in summary_line().
void
Transfer::fetch_metadata(const std::vector<sockaddr_in>& peers) {
  m_download.start();
  m_fetching = true;
  m_started = clock::now();
  dial_all(peers);
}

bool
Transfer::take_metadata() {
  if (!m_metadataDone)
    return false;
  // Cleared before anything can throw, so one arrival is handled once, whether it succeeds or
  // fails.
  m_metadataDone = false;
  if (!m_metadataError.empty())
    throw_usage(m_name + ": " + m_metadataError);

  // Until now the name was the one the download had without metadata. The slots and the lines
  // below read m_name when they run, so they use the new one from here on.
  m_name = terminal_text(m_download.name());
  const vandrel::FileList* files = m_download.file_list();
  m_console->note(m_name + ": metadata received, " + std::to_string(files->size()) +
                  (files->size() == 1 ? " file, " : " files, ") + format_size(files->size_bytes()));
  // The torrent file is kept and saved before the data is placed, so both are done even when
  // place_download() throws. m_fetching is cleared last and thus stays true after a failure.
  keep_torrent(m_download, m_stateDirectory, m_name, m_console);
  if (!m_savePath.empty())
    save_torrent(m_download, m_savePath);
  place_download(m_download, m_directory);
  m_fetching = false;
  return true;
}

void
Transfer::begin_check() {
  try {
    // When this fails, m_checkBegun stays false, so a later save_state() leaves the existing
    // resume file alone.
    m_download.open();
  } catch (const vandrel::storage_error& e) {
    throw_usage(e.what());
  }
  // The saved state has to be loaded before hash_check() starts, since the check covers only what
  // that state leaves open. m_checkStarted is likewise set first, because receive_hash_done()
  // measures from it.
  m_resume.load(m_resumeOptions.recheck);
  m_checkBegun = true;
  m_checkStarted = clock::now();
  m_download.hash_check(false);
}

void
Transfer::receive_hash_done() {
  m_checked = true;
  const vandrel::FileList* files = m_download.file_list();
  const uint32_t hashed = m_download.chunks_checked();
  // The size is pieces times piece length, so it is slightly high when a shorter last piece was
  // among them. The cast keeps the product in 64 bits: 16384 pieces of 256 KiB are 2^32 bytes, one
  // more than 32 bits can hold.
  m_console->detail(m_name + ": hashed " + std::to_string(hashed) + (hashed == 1 ? " piece (" : " pieces (") +
                    format_size(uint64_t(hashed) * files->chunk_size()) + ") in " +
                    format_elapsed(clock::now() - m_checkStarted) + "; " + std::to_string(files->completed_chunks()) +
                    " of " + std::to_string(files->size_chunks()) + " pieces complete");
}

void
Transfer::save_state(bool stopped) {
  // Before the check the resume file has not been read, and a save would
  // replace what it holds.
  if (!m_checkBegun)
    return;
  m_resume.save(stopped);
  // Every save restarts the interval, the one at the end of check_all() included, so the next
  // periodic save comes a full interval after the latest one.
  m_nextSave = clock::now() + std::chrono::seconds(m_resumeOptions.save_interval);
}

void
Transfer::save_state_when_due(clock::time_point now) {
  if (now >= m_nextSave)
    save_state(false);
}

bool
Transfer::is_complete() const {
  const vandrel::FileList* files = m_download.file_list();
  // Metadata is tested first, so a magnet link still waiting for it is not complete whatever its
  // file list counts.
  return has_metadata() && files->completed_chunks() == files->size_chunks();
}

void
Transfer::start(const std::vector<sockaddr_in>& peers) {
  m_download.start();
  // A download complete from the start finished nothing in this run.
  m_finished = false;
  m_started = clock::now();
  m_nextSave = m_started + std::chrono::seconds(m_resumeOptions.save_interval);
  // The baseline that summary_line() subtracts. It takes the full size for a complete torrent just
  // as summary_line() does, so a seed that fetched nothing reports no download.
  m_bytes_at_start = is_complete() ? m_download.file_list()->size_bytes() : m_download.bytes_done();
  // A private torrent's peers come from its trackers alone; the library
  // dials no other.
  if (m_download.is_private()) {
    // Only the peers passed in are noted; those of the link are passed over silently, and neither
    // kind is dialled or scheduled for redialling here.
    for (const sockaddr_in& peer : peers)
      m_console->note(m_name + ": --peer " + format_address(reinterpret_cast<const sockaddr*>(&peer)) +
                      " ignored: the torrent is private, so its peers come from its trackers only");
    return;
  }
  dial_all(peers);
}

// Every peer at once, the link's too, even for a complete download: a
// seed given a peer offers it the data. The library dials a second port of
// a host that is in a handshake in its next round.
void
Transfer::dial_all(const std::vector<sockaddr_in>& peers) {
  // The given peers come first, then the link's. The combined list also replaces the redial
  // schedule, so start() discards the one that fetch_metadata() set up for the same transfer.
  std::vector<sockaddr_in> all = peers;
  all.insert(all.end(), m_linkPeers.begin(), m_linkPeers.end());
  for (const sockaddr_in& peer : all)
    dial(peer);
  m_redial = PeerRedial(all, std::chrono::steady_clock::now());
}

void
Transfer::redial_peers(PeerRedial::time_point now) {
  if (!m_download.is_active())
    return;

  vandrel::ConnectionList* connections = m_download.connection_list();
  // Lets PeerRedial ask about a peer without knowing the library: a peer counts as connected when
  // the connection list finds its address.
  const auto connected = [connections](const sockaddr_in& peer) {
    return connections->find(reinterpret_cast<const sockaddr*>(&peer)) != connections->end();
  };
  for (const sockaddr_in& peer : m_redial.take_due(now, connected, is_complete()))
    dial(peer);
}

void
Transfer::dial(const sockaddr_in& peer) {
  // The port goes along a second time in host byte order, while the one inside the address stays
  // in network order.
  m_download.add_peer(reinterpret_cast<const sockaddr*>(&peer), ntohs(peer.sin_port));
}

bool
Transfer::take_finished() {
  // Reads and clears the flag in one call, so the caller acts on a completion once however often
  // the loop asks.
  const bool finished = m_finished;
  m_finished = false;
  return finished;
}

void
Transfer::sample_rates(clock::time_point now) {
  // Running totals are passed, not rates; status_line() shows what m_down and m_up make of them,
  // so its speeds depend on this being called regularly.
  m_down.sample(now, m_download.down_rate()->total());
  m_up.sample(now, m_download.up_rate()->total());
}

std::string
Transfer::status_line() const {
  // Comes first because no size is known without metadata, so percentage and ETA would mean
  // nothing.
  if (!has_metadata())
    return m_name + "  fetching metadata (" + std::to_string(m_download.connection_list()->size()) + " peers)";
  const uint64_t total = m_download.file_list()->size_bytes();
  const uint64_t done = is_complete() ? total : m_download.bytes_done();
  const uint64_t down = m_down.rate();

  std::ostringstream line;
  line << m_name << "  " << format_percent(done, total) << "  " << format_size(done) << "/" << format_size(total)
       << "  down " << format_size(down) << "/s  up " << format_size(m_up.rate()) << "/s  peers "
       << m_download.connection_list()->size() << "  ETA "
       << (done == total ? std::string("done") : format_eta(total - done, down));
  return line.str();
}

std::string
Transfer::summary_line(clock::time_point now) const {
  const uint64_t total = m_download.file_list()->size_bytes();
  const bool complete = is_complete();
  const uint64_t done = complete ? total : m_download.bytes_done();
  // Both counts are unsigned, so a value below the baseline gives 0 here instead of wrapping to a
  // huge number.
  const uint64_t fetched = done > m_bytes_at_start ? done - m_bytes_at_start : 0;
  // The clock stops at completion only when that happened after start(). A torrent complete
  // beforehand has no completion time or an earlier one, and is measured up to now.
  const auto elapsed = (complete && m_completed >= m_started ? m_completed : now) - m_started;

  std::string line = m_name + ": " + (complete ? "complete" : format_percent(done, total) + " complete");
  if (fetched != 0)
    line += ", " + format_size(fetched) + " downloaded in " + format_elapsed(elapsed) + " (" +
            format_rate(fetched, elapsed) + " on average)";

  // Uploading goes on after completion, so its average covers the whole run: with a download
  // finished after 10 s of a 60 s run, downloaded bytes are divided by 10 and uploaded bytes by
  // 60.
  const uint64_t uploaded = m_download.up_rate()->total();
  if (uploaded != 0)
    line += ", " + format_size(uploaded) + " uploaded in " + format_elapsed(now - m_started) + " (" +
            format_rate(uploaded, now - m_started) + " on average)";
  return line;
}

void
Transfer::stop() {
  if (m_download.is_active())
    m_download.stop();
}

void
Transfer::close_and_remove() {
  // An open download is closed before it is removed; one that was never opened, such as a magnet
  // link still without metadata, is only removed.
  if (m_download.is_open())
    m_download.close();
  vandrel::download_remove(m_download);
}

void
throw_storage_errors(const TransferList& transfers) {
  // The first transfer in the list with an error decides the message; errors of later ones are not
  // mentioned.
  for (const auto& transfer : transfers)
    if (!transfer->storage_error().empty())
      throw command_error(exit_failure, transfer->name() + ": " + transfer->storage_error());
}

bool
check_all(LibrarySession* session, const TransferList& transfers) {
  // All checks are begun before the loop runs, so one loop serves them together. An exception from
  // one leaves the later transfers without a check, and save_state() skips those.
  for (const auto& transfer : transfers)
    transfer->begin_check();

  const auto unchecked = [&transfers] {
    for (const auto& transfer : transfers)
      if (!transfer->is_checked())
        return true;
    return false;
  };
  while (unchecked() && !stop_requested())
    session->run_once(max_loop_wait);

  // Tested before the stop, so a storage error is reported even when a signal ended the loop.
  for (const auto& transfer : transfers)
    if (!transfer->storage_error().empty())
      throw_usage(transfer->name() + ": " + transfer->storage_error());
  // Nothing is saved here after a stop; shut_down() saves each transfer whose check has begun.
  if (stop_requested())
    return false;
  for (const auto& transfer : transfers)
    transfer->save_state(false);
  return true;
}

void
shut_down(LibrarySession* session, const TransferList& transfers) {
  // Every transfer is stopped before the waiting starts, so they share one limit of 3 seconds
  // instead of having 3 seconds each.
  for (const auto& transfer : transfers)
    transfer->stop();

  const auto deadline = std::chrono::steady_clock::now() + shutdown_limit;
  // The deadline is looked at between passes, so the wait can exceed it by about one pass, 0.1 s
  // at the loop's longest wait.
  while (!vandrel::is_inactive() && std::chrono::steady_clock::now() < deadline)
    session->run_once(max_loop_wait);

  for (const auto& transfer : transfers) {
    // The state is saved while the download is still in the library, since close_and_remove()
    // takes it out.
    transfer->save_state(true);
    transfer->close_and_remove();
  }
}

void
save_states_on_error(const TransferList& transfers) {
  for (const auto& transfer : transfers)
    transfer->save_state(false);
}

// The given peers are copied, but the transfers are read through the pointer at each report, so a
// transfer added to the list later is found too.
HandshakeReport::HandshakeReport(Console* console, const TransferList* transfers, const std::vector<sockaddr_in>& given)
    : m_console(console),
      m_transfers(transfers),
      m_given(given) {
  m_connection = vandrel::connection_manager()->signal_handshake_log().connect(
    [this](const sockaddr* address, int message, int error, const vandrel::HashString* hash) {
      receive(address, message, error, hash);
    });
}

HandshakeReport::~HandshakeReport() {
  // The slot captures this, so it must not stay connected to the connection manager after the
  // report is gone.
  m_connection.disconnect();
}

namespace {

// What a handshake log message says of the peer; empty for the steps on
// the way.
std::string
handshake_outcome(int message, int error) {
  using vandrel::ConnectionManager;
  // A connection that fails while connecting is logged as unreachable.
  if (message == ConnectionManager::handshake_failed && error == vandrel::ce_network_unreachable)
    return "could not connect";
  if (message == ConnectionManager::handshake_failed)
    return std::string("handshake failed: ") + vandrel::strerror(error);
  if (message == ConnectionManager::handshake_dropped)
    return std::string("refused: ") + vandrel::strerror(error);
  // Empty tells receive() that there is nothing to print, which also covers a successful
  // handshake.
  return std::string();
}

}  // namespace

void
HandshakeReport::receive(const sockaddr* address, int message, int error, const vandrel::HashString* hash) {
  const bool given = is_given(address);
  const std::string peer = format_address(address);
  // Success forgets the last failure, so the same failure is noted again if the peer is lost
  // later.
  if (given && message == vandrel::ConnectionManager::handshake_success)
    m_noted.erase(peer);

  const std::string outcome = handshake_outcome(message, error);
  if (outcome.empty() || (!given && m_console->verbosity() != Verbosity::verbose))
    return;

  const std::string line = torrent_name(hash) + "peer " + peer + ": " + outcome;
  // For a peer not seen yet, m_noted[peer] creates an empty entry, which differs from any outcome,
  // so the first failure is printed. Two "could not connect" in a row give one line, and a
  // "refused: ..." after them gives a second. Testing !given first keeps other peers out of the
  // map.
  if (!given || m_noted[peer] != outcome || m_console->verbosity() == Verbosity::verbose)
    m_console->note(line);
  if (given)
    m_noted[peer] = outcome;
}

bool
HandshakeReport::is_given(const sockaddr* address) const {
  if (address == nullptr || address->sa_family != AF_INET)
    return false;
  const sockaddr_in* inet = reinterpret_cast<const sockaddr_in*>(address);
  // Address and port must both match, compared in network byte order as stored. A connection from
  // a given host on another port therefore does not count as given.
  for (const sockaddr_in& peer : m_given)
    if (peer.sin_addr.s_addr == inet->sin_addr.s_addr && peer.sin_port == inet->sin_port)
      return true;
  return false;
}

// "NAME: " for a handshake of one of the transfers, empty otherwise.
std::string
HandshakeReport::torrent_name(const vandrel::HashString* hash) const {
  // A null hash, or one that belongs to none of the transfers, gives no prefix, and the line then
  // starts with "peer".
  if (hash != nullptr)
    for (const auto& transfer : *m_transfers)
      if (transfer->download().info_hash() == *hash)
        return transfer->name() + ": ";
  return std::string();
}

}  // namespace vandrel_cli
