/*
 * Checks that a torrent's data is complete, then uploads it to peers until a stop is requested.
 * Parsing fills one shared set of options; run_seed() builds the console, session, DHT and
 * transfer in that order, applies the limits, has the data checked and hands over to serve(). That
 * loop alternates between the session's events and timed work: status lines, redialling, saving
 * state. A command_error passes through run_seed(), which saves the states first, while a normal
 * end closes everything explicitly, transfers first and session last.
 */
#include "cmd_seed.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "console.h"
#include "dht_options.h"
#include "format.h"
#include "limit_options.h"
#include "network_options.h"
#include "resume_file.h"
#include "session.h"
#include "state_directory.h"
#include "transfer.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/rate.h"

namespace vandrel_cli {
namespace {

// A tenth of a second: the longest wait serve() asks of one run_once(), so that the stop request
// and the timed work are looked at again on a quiet network.
constexpr int64_t max_loop_wait = 100000;  // microseconds

struct SeedOptions {
  std::string torrent;
  DataDirectory directory;
  std::vector<sockaddr_in> peers;
  NetworkOptions network;
  DhtOptions dht;
  ResumeOptions resume;
  LimitOptions limits;
  bool initial = false;  // initial seeding
  Verbosity verbosity = Verbosity::normal;
};

void
require_complete(const Transfer& transfer, const std::string& directory) {
  if (transfer.is_complete())
    return;
  const vandrel::FileList* files = transfer.download().file_list();
  // With 99 of 100 pieces complete the message reads "(99/100 pieces); nothing to seed".
  throw command_error(exit_failure, transfer.name() + ": the data in " + directory + " is incomplete (" +
                                      std::to_string(files->completed_chunks()) + "/" +
                                      std::to_string(files->size_chunks()) + " pieces); nothing to seed");
}

// Seeds the checked torrent until a signal stops it. Throws command_error
// when its data is incomplete or a storage error ends it.
void
serve(LibrarySession* session, Console* console, DhtSession* dht, const TransferList& transfers,
      const SeedOptions& options, const std::string& directory) {
  Transfer* transfer = transfers.front().get();
  require_complete(*transfer, directory);
  // Set before start() and read back after it, because the library may not grant the type: the
  // note reports the type in force, not the option.
  if (options.initial)
    transfer->download().set_connection_type(vandrel::Download::CONNECTION_INITIAL_SEED);
  transfer->start(options.peers);
  if (options.initial)
    console->note(transfer->name() +
                  (transfer->download().connection_type() == vandrel::Download::CONNECTION_INITIAL_SEED
                     ? ": initial seeding"
                     : ": initial seeding is not available; seeding as usual"));

  bool initial_seeding = transfer->download().connection_type() == vandrel::Download::CONNECTION_INITIAL_SEED;
  console->show(transfers, true);
  while (!stop_requested()) {
    session->run_once(max_loop_wait);
    // Leaves the loop as an exception, so the summary line at the end is printed only after a
    // requested stop.
    throw_storage_errors(transfers);
    // The type can change while seeding, so each pass compares it with the remembered state.
    // Clearing the flag prints the note once; otherwise each later pass would repeat it.
    if (initial_seeding && transfer->download().connection_type() != vandrel::Download::CONNECTION_INITIAL_SEED) {
      initial_seeding = false;
      console->note(transfer->name() + ": initial seeding done after " +
                    format_size(transfer->download().up_rate()->total()) + " uploaded; seeding as usual");
    }
    const auto now = std::chrono::steady_clock::now();
    console->show(transfers);
    transfer->redial_peers(now);
    transfer->save_state_when_due(now);
    dht->report(now);
    if (dht->take_ready())
      announce_soon(transfers);
  }
  console->note(transfer->summary_line(std::chrono::steady_clock::now()));
}

int
run_seed(const SeedOptions& options) {
  const std::string directory = given_directory(options.directory);

  install_stop_handlers();
  Console console(options.verbosity);
  LibrarySession session;
  // The DHT comes before the torrent, which then finds peers through it.
  const std::string listening = apply_network_options(options.network);
  const std::string state = usable_state_directory(options.dht.state, &console);
  // Locals are destroyed in reverse order: when an exception leaves this function, the transfers
  // go before the DHT, and the DHT before the session and the console it points to.
  DhtSession dht(options.dht, state, &console);

  TransferList transfers;
  transfers.push_back(std::make_unique<Transfer>(options.torrent, directory, &console, state, options.resume));
  Transfer* transfer = transfers.front().get();
  check_data_directory(transfer->download(), directory);
  dht.start(dht_port(options.network));
  console.note(listening + dht.port_note());
  const std::string limits = apply_global_limits(options.limits);
  if (!limits.empty())
    console.note(limits);
  apply_download_limits(options.limits, transfer->download());
  apply_download_network_options(options.network, transfer->download());
  const HandshakeReport handshakes(&console, &transfers, options.peers);

  try {
    // A false result skips serving but not the shutdown below.
    if (check_all(&session, transfers))
      serve(&session, &console, &dht, transfers, options, directory);
  } catch (const command_error&) {
    // The rethrow skips the shutdown below and destroys the transfers, so this is the last point
    // here where their states can be saved.
    save_states_on_error(transfers);
    throw;
  }

  shut_down(&session, transfers);
  // Destroys the transfers while the DHT and the session are still open; shut_down() before it
  // needs them in the list.
  transfers.clear();
  dht.close();
  session.close();
  // Only a signal ends seeding.
  return report_stop(false);
}

}  // namespace

Command
add_seed_command(CLI::App& app) {
  // The parser writes through pointers into this object after this function has returned. The run
  // lambda's copy of the shared pointer keeps it alive until then.
  auto options = std::make_shared<SeedOptions>();
  CLI::App* sub = app.add_subcommand("seed", "Serve a torrent's complete data to peers");

  sub->add_option("FILE", options->torrent, "Torrent file to seed")->required()->type_name("FILE.torrent");
  add_data_directory_options(sub, &options->directory,
                             "Directory holding the torrent's file, or its directory of files");
  add_peer_option(sub, &options->peers);
  add_network_options(sub, &options->network);
  add_dht_options(sub, &options->dht);
  add_resume_options(sub, &options->resume);
  add_limit_options(sub, &options->limits);
  sub->add_flag("--initial", options->initial,
                "Initial seeding: offer each peer pieces no other peer has, so that the first copy spreads with the "
                "least upload");
  add_verbosity_options(sub, &options->verbosity);

  return Command{sub, [options] { return run_seed(*options); }};
}

}  // namespace vandrel_cli
