// Announces many torrents of one process to a local tracker, over UDP or
// over HTTP (through the client's libcurl), and reports announces per
// second and CPU time per announce. bench/announce_bench.sh runs it
// against a fresh opentracker for each scheme in one run.
//
// Usage: announce_bench hashes N
//          prints the info hashes (hex) of the N torrents, one a line
//        announce_bench run SCHEME PORT N DIRECTORY
//          adds the N torrents (data files in DIRECTORY), starts them at
//          most batch at a time, and prints one line of figures once every
//          torrent's started announce was answered

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "session.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

// Torrents started at once: each UDP announce holds a socket while it runs.
constexpr size_t batch = 200;

std::string
bencoded(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

// Torrent i: one file of 16 KiB, announced to url.
vandrel::Object
metainfo(size_t i, const std::string& url) {
  const std::string name = "t" + std::to_string(i);
  const std::string pieces = std::string(20, char('a' + i % 26)).replace(0, name.size(), name);
  std::istringstream bytes("d8:announce" + bencoded(url) + "4:infod6:lengthi16384e4:name" + bencoded(name) +
                           "12:piece lengthi16384e6:pieces" + bencoded(pieces) + "ee");
  vandrel::Object object;
  bytes >> object;
  return object;
}

double
cpu_seconds() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int
print_hashes(size_t n) {
  for (size_t i = 0; i != n; ++i) {
    vandrel::Object torrent = metainfo(i, "udp://127.0.0.1:1/announce");
    const std::string hash = vandrel::object_sha1(&torrent.get_key("info"));
    std::cout << vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(hash.c_str())) << "\n";
  }
  return 0;
}

int
run(const std::string& scheme, const std::string& port, size_t n, const std::string& directory) {
  vandrel_cli::LibrarySession session;
  vandrel::connection_manager()->set_max_size(0);
  if (!vandrel::connection_manager()->listen_open(40000, 60000)) {
    std::cerr << "announce_bench: no port to listen on\n";
    return 1;
  }

  const std::string url = scheme + "://127.0.0.1:" + port + "/announce";
  std::vector<vandrel::Download> downloads;
  size_t answered = 0, failed = 0, checked = 0;
  for (size_t i = 0; i != n; ++i) {
    vandrel::Download download = vandrel::download_add(new vandrel::Object(metainfo(i, url)));
    download.file_list()->set_root_dir(directory);
    download.signal_tracker_succeded([&answered] { answered++; });
    download.signal_tracker_failed([&failed](const std::string& message) {
      if (failed++ == 0)
        std::cerr << "announce_bench: " << message << "\n";
    });
    download.signal_hash_done([&checked] { checked++; });
    download.open();
    download.set_bitfield(true);
    download.hash_check(false);
    downloads.push_back(download);
  }
  while (checked != n)
    session.run_once(100000);

  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  size_t started = 0;
  const auto deadline = start + std::chrono::seconds(120);
  while (answered + failed != n && std::chrono::steady_clock::now() < deadline) {
    while (started != n && started < answered + failed + batch)
      downloads[started++].start();
    session.run_once(10000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;

  std::printf("%-4s %zu announces answered, %zu failed, in %.3f s: %.0f announces/s, %.0f us CPU per announce\n",
              scheme.c_str(), answered, failed, seconds, answered / seconds, cpu / std::max<size_t>(answered, 1) * 1e6);

  for (vandrel::Download& download : downloads)
    download.stop();
  const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!vandrel::is_inactive() && std::chrono::steady_clock::now() < stop_deadline)
    session.run_once(100000);
  session.close();
  return answered == n ? 0 : 1;
}

}  // namespace

int
main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "hashes")
      return print_hashes(std::strtoul(argv[2], nullptr, 10));
    if (argc == 6 && std::string(argv[1]) == "run")
      return run(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), argv[5]);
  } catch (const std::exception& e) {
    std::cerr << "announce_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: announce_bench hashes N | announce_bench run udp|http PORT N DIRECTORY\n";
  return 2;
}
