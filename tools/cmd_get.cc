/*
 * Downloads torrents named by files, URLs or magnet links, all in one library session. run_get()
 * takes them through fixed stages: network and DHT set-up, building the transfer list, fetching
 * missing metadata, checking the data on disk, then downloading and seeding. Both loops here are
 * driven by run_once() and poll the stop request between passes, so a signal ends a stage at a
 * pass boundary and control still reaches the orderly shutdown. The transfer list owns every
 * transfer, and the helpers only borrow from it.
 */
#include "cmd_get.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.h"
#include "dht_options.h"
#include "limit_options.h"
#include "magnet.h"
#include "network_options.h"
#include "resume_file.h"
#include "session.h"
#include "state_directory.h"
#include "transfer.h"
#include "vandrel/library.h"
#include "vandrel/magnet.h"
#include "vandrel/tracker_list.h"

namespace vandrel_cli {
namespace {

// A tenth of a second per pass at most, so that redials, progress and stop requests are handled
// even when the library is idle.
constexpr int64_t max_loop_wait = 100000;  // microseconds

struct GetOptions {
  std::vector<std::string> torrents;
  std::string directory = ".";
  std::string save_torrent;  // --save-torrent PATH
  std::vector<sockaddr_in> peers;
  NetworkOptions network;
  DhtOptions dht;
  ResumeOptions resume;
  LimitOptions limits;
  Verbosity verbosity = Verbosity::normal;
  unsigned int seed_time = 0;  // seconds
};

// True for an empty list as well, so it has to be asked while the transfers still exist.
bool
all_complete(const TransferList& transfers) {
  for (const auto& transfer : transfers)
    if (!transfer->is_complete())
      return false;
  return true;
}

// Runs the loop until every download completed and then seeded for the
// seed time, or a stop is requested; dials the given peers again while
// they are away and announces each completion.
void
run_downloads(LibrarySession* session, Console* console, DhtSession* dht, const TransferList& transfers,
              std::chrono::seconds seed_time) {
  // Set once and not reset; seed_end has no meaning until it is true.
  bool seeding = false;
  std::chrono::steady_clock::time_point seed_end;
  console->show(transfers, true);

  while (!stop_requested()) {
    session->run_once(max_loop_wait);
    // Comes straight after the library's work, before this pass announces a completion or saves
    // any state.
    throw_storage_errors(transfers);

    const auto now = std::chrono::steady_clock::now();
    bool changed = false;
    for (const auto& transfer : transfers) {
      transfer->redial_peers(now);
      if (transfer->take_finished()) {
        transfer->download().tracker_list()->send_completed();
        transfer->save_state(false);
        changed = true;
      }
      transfer->save_state_when_due(now);
    }
    console->show(transfers, changed);
    dht->report(now);
    if (dht->take_ready())
      announce_soon(transfers);

    // The deadline is fixed in the first pass that finds everything complete. With a seed time of
    // 0, seed_end equals now and the loop ends in that same pass; with 30, it goes on until a pass
    // starts its bookkeeping at least 30 seconds later.
    if (!seeding && all_complete(transfers)) {
      seeding = true;
      seed_end = now + seed_time;
    }
    if (seeding && now >= seed_end)
      break;
  }
  console->show(transfers, true);
  // One end time serves all the summaries, so they are measured to the same moment.
  const auto end = std::chrono::steady_clock::now();
  for (const auto& transfer : transfers)
    console->note(transfer->summary_line(end));
}

// Returns a borrowed pointer, or null when no transfer has the hash. It stays valid while the list
// grows, since the vector moves the owning pointers and not the transfers.
Transfer*
find_transfer(const TransferList& transfers, const vandrel::HashString& info_hash) {
  for (const auto& transfer : transfers)
    if (transfer->download().info_hash() == info_hash)
      return transfer.get();
  return nullptr;
}

// Refuses --save-torrent PATH, before any metadata is fetched, for more
// than one magnet link and for a PATH whose directory is missing.
void
check_save_path(const std::string& path, size_t links) {
  if (links > 1)
    throw_usage("--save-torrent takes a single magnet link; " + std::to_string(links) + " were given");
  // A bare "out.torrent" has an empty parent, meaning the current directory, and passes;
  // "a/out.torrent" needs "a" to exist. A lookup that fails counts as a missing directory.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!parent.empty() && !std::filesystem::is_directory(parent, error))
    throw_usage("--save-torrent " + path + ": " + parent.string() + " is no directory");
}

// The transfers of the arguments: the torrent files and URLs in their
// order, then each magnet link's, whose info hash none before has; the one
// that has it dials the link's peers too. Every link is read before any
// torrent is added, so that a bad one ends the command at once.
TransferList
add_transfers(const GetOptions& options, Console* console, const std::string& state) {
  std::vector<vandrel::MagnetLink> links;
  for (const std::string& argument : options.torrents)
    if (is_magnet_link(argument))
      links.push_back(vandrel::parse_magnet_link(argument));
  if (!options.save_torrent.empty())
    check_save_path(options.save_torrent, links.size());

  TransferList transfers;
  for (const std::string& argument : options.torrents)
    if (!is_magnet_link(argument))
      transfers.push_back(std::make_unique<Transfer>(argument, options.directory, console, state, options.resume));
  for (const vandrel::MagnetLink& link : links) {
    // Searches links already added too: when two links carry one hash, the second only adds its
    // peers to the first one's transfer.
    if (Transfer* same = find_transfer(transfers, link.info_hash)) {
      same->add_link_peers(magnet_peers(link, same->name(), console));
      continue;
    }
    transfers.push_back(
      std::make_unique<Transfer>(link, options.directory, console, state, options.resume, options.save_torrent));
  }

  // Runs after the links are merged, so each transfer gets its limits and network options once.
  for (const auto& transfer : transfers) {
    apply_download_limits(options.limits, transfer->download());
    apply_download_network_options(options.network, transfer->download());
  }
  return transfers;
}

// The peers given and those of the magnet links.
std::vector<sockaddr_in>
all_given_peers(const GetOptions& options, const TransferList& transfers) {
  std::vector<sockaddr_in> peers = options.peers;
  for (const auto& transfer : transfers)
    peers.insert(peers.end(), transfer->link_peers().begin(), transfer->link_peers().end());
  return peers;
}

bool
any_fetching(const TransferList& transfers) {
  for (const auto& transfer : transfers)
    if (transfer->is_fetching())
      return true;
  return false;
}

// Runs the loop until the torrent of every magnet link has its metadata,
// or a stop is requested; dials the given peers again while they are away.
// False when a stop was requested.
bool
fetch_all_metadata(LibrarySession* session, Console* console, DhtSession* dht, const TransferList& transfers,
                   const std::vector<sockaddr_in>& peers) {
  for (const auto& transfer : transfers)
    if (!transfer->has_metadata())
      transfer->fetch_metadata(peers);
  // Nothing is drawn when no metadata is needed, as with torrent files alone.
  if (!any_fetching(transfers))
    return true;

  console->show(transfers, true);
  while (any_fetching(transfers) && !stop_requested()) {
    session->run_once(max_loop_wait);
    const auto now = std::chrono::steady_clock::now();
    // Taken once per pass, before the loop, so that every transfer still fetching acts on the same
    // answer.
    const bool ready = dht->take_ready();
    bool changed = false;
    for (const auto& transfer : transfers) {
      if (!transfer->is_fetching())
        continue;
      // The call stands left of || on purpose: the other way round, once one transfer had set
      // changed, the rest would be skipped in that pass.
      changed = transfer->take_metadata() || changed;
      transfer->redial_peers(now);
      if (ready)
        transfer->download().tracker_list()->manual_request(true);
    }
    console->show(transfers, changed);
    dht->report(now);
  }
  // A stop that arrives in the last pass gives false even if all the metadata is there.
  return !stop_requested();
}

int
run_get(const GetOptions& options) {
  std::error_code error;
  // The error is ignored because the next test decides, which also refuses a path that exists but
  // is not a directory.
  std::filesystem::create_directories(options.directory, error);
  if (!std::filesystem::is_directory(options.directory))
    throw_usage(options.directory + ": Not a directory");

  install_stop_handlers();
  Console console(options.verbosity);
  LibrarySession session;
  const std::string listening = apply_network_options(options.network);
  const std::string state = usable_state_directory(options.dht.state, &console);
  DhtSession dht(options.dht, state, &console);
  dht.start(dht_port(options.network));
  console.note(listening + dht.port_note());
  const std::string limits = apply_global_limits(options.limits);
  if (!limits.empty())
    console.note(limits);

  TransferList transfers = add_transfers(options, &console, state);
  // Keeps the address of transfers, so it is declared after the list and destroyed before it. The
  // peers can be gathered only now, as the links' peers are held by the transfers.
  const HandshakeReport handshakes(&console, &transfers, all_given_peers(options, transfers));

  try {
    // The order matters: the check needs the metadata, and starting comes after the check. A false
    // from either step skips the downloads but not the shutdown below.
    if (fetch_all_metadata(&session, &console, &dht, transfers, options.peers) && check_all(&session, transfers)) {
      for (const auto& transfer : transfers)
        transfer->start(options.peers);
      run_downloads(&session, &console, &dht, transfers, std::chrono::seconds(options.seed_time));
    }
  } catch (const command_error&) {
    // Done here because the transfers are destroyed once the rethrown error leaves this function.
    save_states_on_error(transfers);
    throw;
  }

  // Recorded before the list is cleared, since an empty one would count as complete.
  const bool complete = all_complete(transfers);
  shut_down(&session, transfers);
  transfers.clear();
  dht.close();
  session.close();
  // A stop outranks the usual exit codes, even when everything completed and was only seeding.
  if (stop_requested())
    return report_stop(!complete);
  return complete ? exit_ok : exit_failure;
}

}  // namespace

Command
add_get_command(CLI::App& app) {
  // The option bindings refer to these fields and the callback reads them later, so the callback's
  // copy of the pointer keeps them alive.
  auto options = std::make_shared<GetOptions>();
  CLI::App* sub = app.add_subcommand("get", "Download torrents");

  sub
    ->add_option("TORRENT", options->torrents,
                 "Torrents to download: torrent files, http:// or https:// URLs of torrent files, or magnet links "
                 "(quoted: magnet:?xt=urn:btih:HASH&dn=NAME&tr=TRACKER&x.pe=HOST:PORT)")
    ->required()
    ->type_name("TORRENT");
  sub->add_option("-o,--output", options->directory, "Directory to download into (default .)")->type_name("DIR");
  sub
    ->add_option("--save-torrent", options->save_torrent,
                 "Write the torrent file of the one magnet link given to PATH once its metadata has arrived "
                 "(readable by its owner only); a torrent file or URL given is not copied")
    ->type_name("PATH");
  sub->add_option("--seed-time", options->seed_time, "Seconds to seed once everything is complete (default 0)")
    ->type_name("SECONDS");
  add_peer_option(sub, &options->peers);
  add_network_options(sub, &options->network);
  add_dht_options(sub, &options->dht);
  add_resume_options(sub, &options->resume);
  add_limit_options(sub, &options->limits);
  add_verbosity_options(sub, &options->verbosity);

  return Command{sub, [options] { return run_get(*options); }};
}

}  // namespace vandrel_cli
