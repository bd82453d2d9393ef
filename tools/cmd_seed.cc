#include "cmd_seed.h"

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "network_options.h"
#include "session.h"
#include "transfer.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"

namespace vandrel_cli {
namespace {

constexpr int64_t max_loop_wait = 100000;  // microseconds

struct SeedOptions {
  std::string torrent;
  std::string directory;
  std::vector<sockaddr_in> peers;
  NetworkOptions network;
};

void
require_complete(const Transfer& transfer, const std::string& directory) {
  if (transfer.is_complete())
    return;
  const vandrel::FileList* files = transfer.download().file_list();
  throw command_error(exit_failure, transfer.download().name() + ": the data in " + directory + " is incomplete (" +
                                      std::to_string(files->completed_chunks()) + "/" +
                                      std::to_string(files->size_chunks()) + " pieces); nothing to seed");
}

int
run_seed(const SeedOptions& options) {
  check_directory(options.directory);

  install_stop_handlers();
  LibrarySession session;
  apply_network_options(options.network);

  TransferList transfers;
  transfers.push_back(std::make_unique<Transfer>(options.torrent, options.directory));

  if (check_all(&session, transfers)) {
    require_complete(*transfers.front(), options.directory);
    transfers.front()->start(options.peers);

    StatusDisplay display;
    display.show(transfers, true);
    while (!stop_requested()) {
      session.run_once(max_loop_wait);
      throw_storage_errors(transfers);
      display.show(transfers);
    }
  }

  shut_down(&session, transfers);
  transfers.clear();
  session.close();
  // Only a signal ends seeding.
  return report_stop(false);
}

} // namespace

Command
add_seed_command(CLI::App& app) {
  auto options = std::make_shared<SeedOptions>();
  CLI::App* sub = app.add_subcommand("seed", "Serve a torrent's complete data to peers");

  sub->add_option("FILE", options->torrent, "Torrent file to seed")->required()->type_name("FILE.torrent");
  sub->add_option("DIR", options->directory, "Directory holding the torrent's file, or its directory of files")
    ->required()
    ->type_name("DIR");
  add_peer_option(sub, &options->peers);
  add_network_options(sub, &options->network);

  return Command{sub, [options] { return run_seed(*options); }};
}

} // namespace vandrel_cli
