#ifndef VANDREL_TOOLS_TRANSFER_H
#define VANDREL_TOOLS_TRANSFER_H

// What the commands that exchange data with peers share: the --peer
// option, the stop requested by SIGINT or SIGTERM, one torrent taken from
// its file through the check to the end, the live status display and the
// orderly shutdown.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sigc++/connection.h>
#include <string>
#include <vector>

#include "peer_redial.h"
#include "recent_rate.h"
#include "resume_file.h"
#include "vandrel/download.h"
#include "vandrel/hash_string.h"
#include "vandrel/magnet.h"

namespace CLI {
class App;
}

namespace vandrel_cli {

class Console;
class LibrarySession;

// "HOST:PORT" with HOST a dotted quad or "localhost" (127.0.0.1) and PORT
// 1 to 65535. Throws command_error (exit_usage) otherwise.
sockaddr_in parse_peer(const std::string& text);

// Adds --peer HOST:PORT, repeatable, checked while the arguments are
// parsed.
void add_peer_option(CLI::App* command, std::vector<sockaddr_in>* peers);

// Makes the first SIGINT or SIGTERM request a stop, which stop_requested()
// reports from then on; the handler only records the signal. A second
// SIGINT ends the process at once with exit code 130; a repeated SIGTERM,
// which a process group may get twice, changes nothing.
void install_stop_handlers();
bool stop_requested();

// Ends a command that a signal stopped: prints "stopped" on standard
// error, with how to resume when the data is incomplete, and returns the
// status a shell gives a program the signal ended, 128 plus its number
// (130 for SIGINT, 143 for SIGTERM). Requires stop_requested().
int report_stop(bool incomplete);

// One torrent added to the session, its data in directory: the single file
// directory/NAME, or the files below directory/NAME, its state kept in a
// resume file of the state directory. It tells the console what its
// trackers and peers do, and each piece that fails its hash check. The slots it connects are disconnected when it is
// destroyed; the download itself stays in the library until
// close_and_remove().
class Transfer {
public:
  typedef std::chrono::steady_clock clock;

  // Throws as add_torrent does. The state directory is one that
  // usable_state_directory() gave, empty for none. Requires a
  // LibrarySession; the console must outlive the transfer.
  Transfer(const std::string& torrent, const std::string& directory, Console* console,
           const std::string& state_directory, const ResumeOptions& resume);
  // The torrent of a magnet link, from its kept torrent file or, without
  // one, to be fetched (add_magnet_download()), its data placed once it
  // has metadata. The link's peers are dialled with those given to
  // fetch_metadata() and start(). Once the metadata arrives, it is kept
  // in the state directory and written to save_path unless that is empty.
  // Throws as add_magnet_download() does.
  Transfer(const vandrel::MagnetLink& link, const std::string& directory, Console* console,
           const std::string& state_directory, const ResumeOptions& resume, const std::string& save_path);
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  vandrel::Download download() const { return m_download; }
  // The torrent's name, safe to print.
  const std::string& name() const { return m_name; }

  // False while the torrent of a magnet link waits for its metadata.
  bool has_metadata() const { return m_download.has_metadata(); }
  // The magnet links' peers that the transfer dials besides those given;
  // add_link_peers() adds those of another link of the same torrent.
  const std::vector<sockaddr_in>& link_peers() const { return m_linkPeers; }
  void add_link_peers(const std::vector<sockaddr_in>& peers) {
    m_linkPeers.insert(m_linkPeers.end(), peers.begin(), peers.end());
  }

  // Starts the download of a magnet link without metadata, which asks its
  // trackers, the DHT and its peers for it, and dials the peers as
  // start() does.
  void fetch_metadata(const std::vector<sockaddr_in>& peers);
  // True from fetch_metadata() until take_metadata() took it.
  bool is_fetching() const { return m_fetching; }
  // Once, when the metadata arrived: keeps and saves the torrent file and
  // places the data as the constructor of a torrent file does; then the
  // transfer goes on as one from a torrent file, from begin_check(). Throws
  // command_error (exit_usage) with the library's reason when the
  // metadata is no valid torrent, and as place_download() does.
  bool take_metadata();

  // Opens the files, gives the download its saved state and starts the
  // hash check of what that leaves unknown (with --verbose, the end of the
  // check tells how much it hashed). Throws command_error (exit_usage) when
  // the files cannot be opened.
  void begin_check();
  bool is_checked() const { return m_checked; }

  // Saves the state into the resume file; stopped after the download
  // stopped in good order. Without metadata there is nothing to save.
  void save_state(bool stopped);
  // Saves it when the save interval has passed since the last save.
  void save_state_when_due(clock::time_point now);

  // True when every piece is complete; false without metadata.
  bool is_complete() const;

  // Starts the download, with its started announce, and connects to the
  // peers and the link's; for a private torrent, notes each peer as
  // ignored instead.
  // Notes each tracker that this client cannot use. Requires a finished
  // check.
  void start(const std::vector<sockaddr_in>& peers);

  // Dials again, as PeerRedial times it, each peer given to start() that
  // the download has no connection to, while the download is active; once
  // it is complete, only those it never reached, which it has still to
  // offer the data. Called from every pass of the loop.
  void redial_peers(PeerRedial::time_point now);

  // True once after the download completed while it ran; the caller sends
  // the completed announce.
  bool take_finished();

  // The storage error the library reported, empty when none.
  const std::string& storage_error() const { return m_storage_error; }

  // Samples the byte counts that the shown rates come from.
  void sample_rates(clock::time_point now);

  // "NAME  45.2%  1.2 MiB/3.4 MiB  down 0 B/s  up 0 B/s  peers 0  ETA 2m05s",
  // the rates over the last seconds sampled; "NAME  fetching metadata (N
  // peers)" while it has none, N the peers connected.
  std::string status_line() const;

  // What the run did, for its end: "NAME: complete, 1.0 GiB downloaded in
  // 2.9s (350.2 MiB/s on average)" or "NAME: 45.2% complete", with what was
  // downloaded and uploaded when anything was. Requires start().
  std::string summary_line(clock::time_point now) const;

  // Stops an active download, which sends the stopped announce.
  void stop();

  // Writes back and closes the files and removes the download from the
  // library.
  void close_and_remove();

private:
  void dial(const sockaddr_in& peer);
  void dial_all(const std::vector<sockaddr_in>& peers);
  void connect_signals();
  void connect_reports();
  void receive_hash_done();
  void receive_tracker_failed(const std::string& message);
  void receive_tracker_success();

  vandrel::Download m_download;
  std::string m_name;
  Console* m_console;
  ResumeFile m_resume;
  ResumeOptions m_resumeOptions;
  clock::time_point m_nextSave;
  clock::time_point m_checkStarted;
  std::vector<sigc::connection> m_connections;
  PeerRedial m_redial;
  std::vector<sockaddr_in> m_linkPeers;  // a magnet link's peers
  // A magnet link's: where its data goes, the state directory and
  // --save-torrent, for when the metadata arrives.
  std::string m_directory;
  std::string m_stateDirectory;
  std::string m_savePath;
  bool m_fetching = false;
  bool m_metadataDone = false;  // signal_metadata_done came
  std::string m_metadataError;  // what it said
  bool m_checkBegun = false;    // begin_check() loaded the resume file
  bool m_checked = false;
  bool m_finished = false;
  std::string m_storage_error;
  std::set<std::string> m_tracker_notes;  // the tracker failures noted since the last success

  RecentRate m_down;
  RecentRate m_up;
  clock::time_point m_started;
  clock::time_point m_completed;  // when the download finished in this run
  uint64_t m_bytes_at_start = 0;
};

typedef std::vector<std::unique_ptr<Transfer>> TransferList;

// Throws command_error (exit_failure) naming the torrent when one of the
// transfers reported a storage error.
void throw_storage_errors(const TransferList& transfers);

// Checks every transfer, running the loop until each check ended, then
// saves each one's state, so that a crash from then on does not check
// again what this check found. Returns false when a stop was requested
// first. Throws as begin_check() does and command_error (exit_usage) for a
// storage error during the check.
bool check_all(LibrarySession* session, const TransferList& transfers);

// Stops every transfer, runs the loop until the library is inactive (the
// stopped announces are done) or 3 seconds passed, then saves each
// download's state and closes and removes the download.
void shut_down(LibrarySession* session, const TransferList& transfers);

// Saves the state of every transfer as a run that did not stop in good
// order, for a command that ends through an error.
void save_states_on_error(const TransferList& transfers);

// Asks each download's trackers for an announce 2 s from now, when one is
// waiting (for the retry of a failed one, say).
void announce_soon(const TransferList& transfers);

// While it lives, notes each failed handshake with a peer given by
// address, once for each change of its outcome, and with --verbose every
// handshake of the transfers' torrents that failed or was refused.
class HandshakeReport {
public:
  // The console and the transfers must outlive the report.
  HandshakeReport(Console* console, const TransferList* transfers, const std::vector<sockaddr_in>& given);
  ~HandshakeReport();

  HandshakeReport(const HandshakeReport&) = delete;
  HandshakeReport& operator=(const HandshakeReport&) = delete;

private:
  void receive(const sockaddr* address, int message, int error, const vandrel::HashString* hash);
  bool is_given(const sockaddr* address) const;
  std::string torrent_name(const vandrel::HashString* hash) const;

  Console* m_console;
  const TransferList* m_transfers;
  std::vector<sockaddr_in> m_given;
  std::map<std::string, std::string> m_noted;  // a given peer's address, its outcome noted last
  sigc::connection m_connection;
};

}  // namespace vandrel_cli

#endif
