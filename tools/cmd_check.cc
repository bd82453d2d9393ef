#include "cmd_check.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sigc++/connection.h>

#include "session.h"
#include "vandrel/bitfield.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"

namespace vandrel_cli {
namespace {

// A check whose count of handled and completed pieces stays the same this
// long has stalled.
constexpr std::chrono::seconds stall_limit(60);
// The longest wait of one pass of the loop, so that progress and the stall
// are looked at even while the library has nothing due.
constexpr int64_t max_loop_wait = 100000;  // microseconds

struct CheckOptions {
  std::string torrent;
  DataDirectory directory;
  bool json = false;
};

struct CheckResult {
  std::string name;
  std::string info_hash;  // hex
  uint32_t piece_count;
  uint32_t pieces_complete;
  uint64_t total_size;
  uint64_t bytes_complete;
  std::vector<uint32_t> incomplete;  // piece indices, ascending
};

// The share of pieces handled, on standard error: redrawn in place on a
// terminal, a line for every 10% step otherwise. The line is ended when the
// progress is destroyed, so that what is printed next starts on its own.
class Progress {
public:
  explicit Progress(uint32_t total) : m_total(total), m_terminal(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (m_terminal && m_shown >= 0)
      std::cerr << std::endl;
  }

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(uint32_t hashed) {
    const int percent = m_total == 0 ? 100 : static_cast<int>(uint64_t(hashed) * 100 / m_total);
    const int shown = m_terminal ? percent : percent / 10 * 10;
    if (shown <= m_shown || (!m_terminal && shown == 0))
      return;

    m_shown = shown;
    std::cerr << (m_terminal ? "\r" : "") << "checking: " << percent << "% (" << hashed << "/" << m_total << " pieces)"
              << (m_terminal ? "" : "\n") << std::flush;
  }

private:
  uint32_t m_total;
  bool m_terminal;
  int m_shown = -1;  // the percent last printed, in steps of 10 off a terminal
};

// Disconnects a slot on leaving the scope, before the locals it refers to
// go; the download may outlive them when an error ends the check.
class ScopedConnection {
public:
  explicit ScopedConnection(sigc::connection connection) : m_connection(connection) {}
  ~ScopedConnection() { m_connection.disconnect(); }

  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;

private:
  sigc::connection m_connection;
};

// Runs the library's loop until the check ends; throws command_error
// (exit_usage) when it reports a storage error or stalls.
void
run_hash_check(LibrarySession* session, vandrel::Download download) {
  bool done = false;
  bool failed = false;
  std::string error;  // the storage error reported
  const ScopedConnection on_done(download.signal_hash_done([&done] { done = true; }));
  const ScopedConnection on_error(download.signal_storage_error([&failed, &error](const std::string& message) {
    failed = true;
    error = message;
  }));

  try {
    download.open();
  } catch (const vandrel::storage_error& e) {
    throw_usage(e.what());
  }

  const vandrel::FileList* files = download.file_list();
  Progress progress(files->size_chunks());
  uint64_t seen = ~uint64_t();
  auto last_change = std::chrono::steady_clock::now();

  download.hash_check(false);
  while (!done) {
    session->run_once(max_loop_wait);
    progress.update(download.chunks_hashed());

    const uint64_t now_seen = uint64_t(download.chunks_hashed()) + files->completed_chunks();
    const auto now = std::chrono::steady_clock::now();
    if (now_seen != seen) {
      seen = now_seen;
      last_change = now;
    } else if (now - last_change >= stall_limit) {
      throw_usage("the check made no progress for " + std::to_string(stall_limit.count()) + " seconds");
    }
  }

  if (failed)
    throw_usage(error.empty() ? "storage error" : error);
}

CheckResult
read_result(const vandrel::Download& download) {
  const vandrel::FileList* files = download.file_list();
  CheckResult result{download.name(),
                     vandrel::hash_string_to_hex(download.info_hash()),
                     files->size_chunks(),
                     files->completed_chunks(),
                     files->size_bytes(),
                     download.bytes_done(),
                     {}};

  const vandrel::Bitfield* bitfield = files->bitfield();
  for (uint32_t index = 0; index < result.piece_count; index++)
    if (!bitfield->get(index))
      result.incomplete.push_back(index);
  return result;
}

// "3, 7-9": runs of consecutive indices as ranges.
std::string
format_ranges(const std::vector<uint32_t>& indices) {
  std::ostringstream text;
  for (size_t first = 0; first < indices.size();) {
    size_t last = first;
    while (last + 1 < indices.size() && indices[last + 1] == indices[last] + 1)
      last++;
    text << (first == 0 ? "" : ", ") << indices[first];
    if (last > first)
      text << "-" << indices[last];
    first = last + 1;
  }
  return text.str();
}

void
print_result(const CheckOptions& options, const std::string& directory, const CheckResult& result) {
  if (!options.json) {
    std::cout << result.pieces_complete << "/" << result.piece_count << " pieces, " << result.bytes_complete << "/"
              << result.total_size << " bytes complete\n";
    if (!result.incomplete.empty())
      std::cout << "incomplete pieces: " << format_ranges(result.incomplete) << "\n";
    std::cout << std::flush;
    return;
  }

  const nlohmann::json summary = {
    {"torrent", options.torrent},
    {"directory", directory},
    {"name", result.name},
    {"info_hash", result.info_hash},
    {"complete", result.incomplete.empty()},
    {"piece_count", result.piece_count},
    {"pieces_complete", result.pieces_complete},
    {"total_size", result.total_size},
    {"bytes_complete", result.bytes_complete},
    {"incomplete_pieces", result.incomplete},
  };
  // Names need not be UTF-8; replace what is not rather than fail.
  std::cout << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int
run_check(const CheckOptions& options) {
  const std::string directory = given_directory(options.directory);

  LibrarySession session;
  const vandrel::Download download = add_torrent(options.torrent);
  check_data_directory(download, directory);
  place_download(download, directory);

  run_hash_check(&session, download);
  const CheckResult result = read_result(download);
  vandrel::download_remove(download);
  session.close();

  print_result(options, directory, result);
  return result.incomplete.empty() ? exit_ok : exit_failure;
}

}  // namespace

Command
add_check_command(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* sub = app.add_subcommand("check", "Hash-check a torrent's data on disk");

  sub->add_option("FILE", options->torrent, "Torrent file, or its http:// or https:// URL, to check against")
    ->required()
    ->type_name("FILE.torrent");
  add_data_directory_options(sub, &options->directory,
                             "Directory holding the torrent's file, or its directory of files");
  sub->add_flag("--json", options->json, "Print JSON instead of text");

  return Command{sub, [options] { return run_check(*options); }};
}

}  // namespace vandrel_cli
