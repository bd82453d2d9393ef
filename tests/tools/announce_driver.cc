// A peer for the HTTP tracker tests: one download of a torrent, announced
// to its trackers through the client's libcurl Http in the client's loop,
// which reports what the trackers answer on standard output, one line per
// event:
//
//   ready PORT                           listening and started
//   dump event=E peers=A,B,...           each answer as it arrives (E: started,
//                                        stopped, completed or none; peers sorted)
//   success focus=F next=T available=N scraped=I:C:D,...
//   failed focus=F next=T message=M
//   stopped                              the stopped announce is over
//
// F is the tracker list's focus (an index, or the list's size for none), T
// the seconds until the next announce, N the size of the peer list's pool
// of addresses and I:C:D the index, seeders and leechers of each tracker
// whose counts have arrived.
//
// Usage: announce_driver TORRENT DIRECTORY PORT [--complete] [--hurry]
// [--seconds S]. It listens on 127.0.0.1:PORT, on any port for 0. The
// download's data is in DIRECTORY; --complete declares
// it all present (a seed), else none (a leech). --hurry brings every retry
// after a failure forward to 2 seconds. SIGUSR1 asks for an announce within
// 2 seconds; SIGTERM, or S seconds (default 30), stop the download with
// the stopped announce and end the program.
//
// The driver makes no peer connections, so the pool keeps every address
// the trackers gave.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver_listen.h"
#include "session.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/peer_list.h"
#include "vandrel/tracker_list.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t announce_requested = 0;

void
on_signal(int number) {
  if (number == SIGTERM)
    stop_requested = 1;
  else
    announce_requested = 1;
}

struct Options {
  std::string torrent;
  std::string directory;
  uint16_t port = 0;
  bool complete = false;
  bool hurry = false;
  int seconds = 30;
};

Options
parse_options(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: announce_driver TORRENT DIRECTORY PORT [--complete] [--hurry] [--seconds S]\n";
    std::exit(2);
  }
  Options options;
  options.torrent = argv[1];
  options.directory = argv[2];
  options.port = static_cast<uint16_t>(std::atoi(argv[3]));
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--complete")
      options.complete = true;
    else if (arg == "--hurry")
      options.hurry = true;
    else if (arg == "--seconds" && i + 1 < argc)
      options.seconds = std::atoi(argv[++i]);
  }
  return options;
}

std::string
address_text(uint32_t address, uint16_t port) {
  in_addr in = {address};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &in, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(port));
}

// The peers of an answer, compact or as a list of dictionaries.
std::vector<std::string>
answer_peers(const char* body, unsigned int length) {
  std::istringstream input(std::string(body, length));
  vandrel::Object root;
  input >> root;
  std::vector<std::string> peers;
  if (input.fail() || !root.is_map() || !root.has_key("peers"))
    return peers;

  const vandrel::Object& value = root.get_key("peers");
  if (value.is_string()) {
    const std::string& compact = value.as_string();
    for (size_t i = 0; i + 6 <= compact.size(); i += 6) {
      uint32_t address;
      uint16_t port;
      std::memcpy(&address, compact.data() + i, 4);
      std::memcpy(&port, compact.data() + i + 4, 2);
      peers.push_back(address_text(address, port));
    }
  } else if (value.is_list()) {
    for (const vandrel::Object& peer : value.as_list())
      if (peer.is_map() && peer.has_key_string("ip") && peer.has_key_value("port"))
        peers.push_back(peer.get_key_string("ip") + ":" + std::to_string(peer.get_key_value("port")));
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// The announce's event, read from the request URL, which is not printed.
std::string
url_event(const std::string& url) {
  const size_t start = url.find("&event=");
  if (start == std::string::npos)
    return "none";
  const size_t value = start + 7;
  return url.substr(value, url.find('&', value) - value);
}

std::string
joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : ",") + item;
  return text;
}

std::string
list_state(const vandrel::TrackerList* list) {
  return "focus=" + std::to_string(list->focus() - list->begin()) +
         " next=" + std::to_string(list->time_next_connection());
}

std::string
scraped(const vandrel::TrackerList* list) {
  std::vector<std::string> counts;
  for (size_t i = 0; i < list->size(); ++i) {
    const vandrel::Tracker* tracker = list->at(i);
    if (tracker->scrape_time_last() != 0)
      counts.push_back(std::to_string(i) + ":" + std::to_string(tracker->scrape_complete()) + ":" +
                       std::to_string(tracker->scrape_incomplete()));
  }
  return joined(counts);
}

int
run(const Options& options) {
  vandrel_cli::LibrarySession session;
  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  if (!listen_on_loopback(options.port, "announce_driver"))
    return 1;
  connections->set_max_size(0);

  vandrel::Download download = vandrel_cli::add_torrent(options.torrent);
  vandrel::FileList* files = download.file_list();
  files->set_root_dir(files->is_multi_file() ? options.directory + "/" + download.name() : options.directory);
  vandrel::TrackerList* trackers = download.tracker_list();

  download.signal_tracker_dump([](const std::string& url, const char* body, unsigned int length) {
    std::cout << "dump event=" << url_event(url) << " peers=" << joined(answer_peers(body, length)) << std::endl;
  });
  download.signal_tracker_succeded([&] {
    std::cout << "success " << list_state(trackers) << " available=" << download.peer_list()->available_list_size()
              << " scraped=" << scraped(trackers) << std::endl;
  });
  download.signal_tracker_failed([&](const std::string& message) {
    std::cout << "failed " << list_state(trackers) << " message=" << message << std::endl;
    if (options.hurry && download.is_active())
      trackers->manual_request(true);
  });

  // With the completion declared there is nothing to hash, but the check
  // still ends through the loop.
  bool checked = false;
  download.signal_hash_done([&checked] { checked = true; });
  download.open();
  download.set_bitfield(options.complete);
  download.hash_check(false);
  const auto check_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!checked && std::chrono::steady_clock::now() < check_deadline)
    session.run_once(100000);
  download.start();
  std::cout << "ready " << connections->listen_port() << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
    if (announce_requested) {
      announce_requested = 0;
      trackers->manual_request(true);
    }
    session.run_once(100000);
  }

  download.stop();
  const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!vandrel::is_inactive() && std::chrono::steady_clock::now() < stop_deadline)
    session.run_once(100000);
  if (vandrel::is_inactive())
    std::cout << "stopped" << std::endl;
  session.close();
  return 0;
}

}  // namespace

int
main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGUSR1, on_signal);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "announce_driver: " << e.what() << std::endl;
    return 1;
  }
}
