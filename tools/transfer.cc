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
#include "session.h"
#include "vandrel/connection_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/rate.h"

namespace vandrel_cli {
namespace {

// The longest wait of one pass of the loop, so that a requested stop is
// seen soon even while the library has nothing due.
constexpr int64_t max_loop_wait = 100000;  // microseconds
// How long a shutdown waits for trackers to answer the stopped announces.
constexpr std::chrono::seconds shutdown_limit(3);
constexpr std::chrono::seconds terminal_interval(1);
constexpr std::chrono::seconds plain_interval(5);

// The signal that requested the stop; 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void
on_stop_signal(int number) {
  if (g_stop_signal != 0 && number == SIGINT)
    ::_exit(128 + SIGINT);
  if (g_stop_signal == 0)
    g_stop_signal = number;
}

// A decimal port of 1 to 65535, the whole text and nothing else.
bool
parse_port(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "1.5 MiB": bytes in binary units with one decimal, plain below 1 KiB.
std::string
format_size(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  double value = bytes / 1024.0;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024;
    unit++;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

// "1h02m", "2m05s", "7s"; "-" when nothing arrives.
std::string
format_eta(uint64_t remaining, uint32_t rate) {
  if (rate == 0)
    return "-";
  const uint64_t seconds = (remaining + rate - 1) / rate;
  char text[32];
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

} // namespace

sockaddr_in
parse_peer(const std::string& text) {
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  uint16_t port = 0;

  if (colon == std::string::npos || !parse_port(text.substr(colon + 1), &port) ||
      inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1)
    throw_usage("invalid peer '" + text + "': expected HOST:PORT with an IPv4 address or localhost");

  address.sin_port = htons(port);
  return address;
}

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

Transfer::Transfer(const std::string& torrent, const std::string& directory) : m_download(add_torrent(torrent)) {
  place_download(m_download, directory);

  m_connections.push_back(m_download.signal_hash_done([this] { m_checked = true; }));
  m_connections.push_back(m_download.signal_download_done([this] { m_finished = true; }));
  m_connections.push_back(m_download.signal_storage_error([this](const std::string& message) {
    m_storage_error = message.empty() ? "storage error" : message;
  }));
}

Transfer::~Transfer() {
  for (sigc::connection& connection : m_connections)
    connection.disconnect();
}

void
Transfer::begin_check() {
  try {
    m_download.open();
  } catch (const vandrel::storage_error& e) {
    throw_usage(e.what());
  }
  m_download.hash_check(false);
}

bool
Transfer::is_complete() const {
  const vandrel::FileList* files = m_download.file_list();
  return files->completed_chunks() == files->size_chunks();
}

void
Transfer::start(const std::vector<sockaddr_in>& peers) {
  m_download.start();
  // A download complete from the start finished nothing in this run.
  m_finished = false;
  // Every peer at once, even for a complete download: a seed given a peer
  // offers it the data. The library dials a second port of a host that is
  // in a handshake in its next round.
  for (const sockaddr_in& peer : peers)
    dial(peer);
  m_redial = PeerRedial(peers, std::chrono::steady_clock::now());
}

void
Transfer::redial_peers(PeerRedial::time_point now) {
  if (!m_download.is_active() || is_complete())
    return;

  vandrel::ConnectionList* connections = m_download.connection_list();
  const auto connected = [connections](const sockaddr_in& peer) {
    return connections->find(reinterpret_cast<const sockaddr*>(&peer)) != connections->end();
  };
  for (const sockaddr_in& peer : m_redial.take_due(now, connected))
    dial(peer);
}

void
Transfer::dial(const sockaddr_in& peer) {
  m_download.add_peer(reinterpret_cast<const sockaddr*>(&peer), ntohs(peer.sin_port));
}

bool
Transfer::take_finished() {
  const bool finished = m_finished;
  m_finished = false;
  return finished;
}

std::string
Transfer::status_line() const {
  const uint64_t total = m_download.file_list()->size_bytes();
  const uint64_t done = is_complete() ? total : m_download.bytes_done();
  const uint32_t down = m_download.down_rate()->rate();
  const double percent = total == 0 ? 100.0 : done * 100.0 / total;
  char share[16];
  std::snprintf(share, sizeof(share), "%.1f%%", percent);

  std::ostringstream line;
  line << m_download.name() << "  " << share << "  " << format_size(done) << "/" << format_size(total) << "  down "
       << format_size(down) << "/s  up " << format_size(m_download.up_rate()->rate()) << "/s  peers "
       << m_download.connection_list()->size() << "  ETA "
       << (done == total ? std::string("done") : format_eta(total - done, down));
  return line.str();
}

void
Transfer::stop() {
  if (m_download.is_active())
    m_download.stop();
}

void
Transfer::close_and_remove() {
  if (m_download.is_open())
    m_download.close();
  vandrel::download_remove(m_download);
}

void
throw_storage_errors(const TransferList& transfers) {
  for (const auto& transfer : transfers)
    if (!transfer->storage_error().empty())
      throw command_error(exit_failure, transfer->download().name() + ": " + transfer->storage_error());
}

bool
check_all(LibrarySession* session, const TransferList& transfers) {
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

  for (const auto& transfer : transfers)
    if (!transfer->storage_error().empty())
      throw_usage(transfer->download().name() + ": " + transfer->storage_error());
  return !stop_requested();
}

void
shut_down(LibrarySession* session, const TransferList& transfers) {
  for (const auto& transfer : transfers)
    transfer->stop();

  const auto deadline = std::chrono::steady_clock::now() + shutdown_limit;
  while (!vandrel::is_inactive() && std::chrono::steady_clock::now() < deadline)
    session->run_once(max_loop_wait);

  for (const auto& transfer : transfers)
    transfer->close_and_remove();
}

StatusDisplay::StatusDisplay() : m_terminal(::isatty(STDERR_FILENO) == 1) {}

void
StatusDisplay::show(const TransferList& transfers, bool now) {
  const auto time = std::chrono::steady_clock::now();
  if (!now && m_last.time_since_epoch().count() != 0 &&
      time - m_last < (m_terminal ? terminal_interval : plain_interval))
    return;
  m_last = time;

  std::string lines;
  for (const auto& transfer : transfers)
    lines += (m_terminal ? "\r\033[K" : "") + transfer->status_line() + "\n";
  // What is asked for at once need not be repeated.
  if (now && lines == m_lines)
    return;
  m_lines = lines;

  if (m_terminal && m_drawn != 0)
    std::cerr << "\033[" << m_drawn << "A";
  m_drawn = transfers.size();
  std::cerr << lines << std::flush;
}

} // namespace vandrel_cli
