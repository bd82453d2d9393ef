// A seeding peer for the peer-to-peer tests: one complete download of a
// torrent, listening on 127.0.0.1, with no trackers asked. It prints
// "ready PORT" once it listens and has started, and "peer" when a peer
// connection was made.
//
// Usage: seed_driver TORRENT DIRECTORY PORT [--seconds S]. The data is in
// DIRECTORY. SIGTERM, or S seconds (default 30), end the program.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver_listen.h"
#include "session.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void
on_signal(int) {
  stop_requested = 1;
}

int
run(const std::string& torrent, const std::string& directory, uint16_t port, int seconds) {
  vandrel_cli::LibrarySession session;
  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  if (!listen_on_loopback(port, "seed_driver"))
    return 1;

  vandrel::Download download = vandrel_cli::add_torrent(torrent);
  vandrel::FileList* files = download.file_list();
  files->set_root_dir(files->is_multi_file() ? directory + "/" + download.name() : directory);
  download.signal_network_log([](const std::string& line) { std::cout << "log " << line << std::endl; });
  download.connection_list()->signal_connected().connect([](vandrel::Peer*) { std::cout << "peer" << std::endl; });

  bool checked = false;
  download.signal_hash_done([&checked] { checked = true; });
  download.open();
  download.hash_check(false);
  const auto check_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!checked && std::chrono::steady_clock::now() < check_deadline)
    session.run_once(100000);
  download.start();
  std::cout << "ready " << connections->listen_port() << " complete=" << files->completed_chunks() << "/"
            << files->size_chunks() << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline)
    session.run_once(100000);

  download.stop();
  session.close();
  return 0;
}

}  // namespace

int
main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: seed_driver TORRENT DIRECTORY PORT [--seconds S]\n";
    return 2;
  }
  int seconds = 30;
  if (argc >= 6 && std::string(argv[4]) == "--seconds")
    seconds = std::atoi(argv[5]);
  std::signal(SIGTERM, on_signal);
  try {
    return run(argv[1], argv[2], static_cast<uint16_t>(std::atoi(argv[3])), seconds);
  } catch (const std::exception& e) {
    std::cerr << "seed_driver: " << e.what() << std::endl;
    return 1;
  }
}
