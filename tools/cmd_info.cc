#include "cmd_info.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "session.h"
#include "vandrel/download.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/tracker_list.h"

namespace vandrel_cli {
namespace {

struct InfoOptions {
  std::string torrent;
  bool json = false;
  bool show_secrets = false;
};

struct FileEntry {
  std::string path;
  uint64_t length;
};

struct TrackerGroup {
  uint32_t group;
  std::vector<std::string> urls;
};

// What the command reports, read from the download before it is removed.
struct TorrentInfo {
  std::string name;
  std::string info_hash;  // hex
  uint32_t piece_length;
  uint32_t piece_count;
  uint64_t total_size;
  bool is_private;
  bool is_multi_file;
  std::vector<FileEntry> files;
  std::vector<TrackerGroup> trackers;  // in group order
};

const std::string ellipsis = "\u2026";

// The masking described in cmd_info.h.
std::string
mask_url(const std::string& url) {
  std::string masked = url;
  const size_t query = masked.find('?');
  if (query != std::string::npos)
    masked.replace(query + 1, std::string::npos, ellipsis);

  // User information ends at the last '@' of the authority, which runs
  // from "//" to the first '/', '?' or '#'.
  const size_t scheme = masked.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(masked.find_first_of("/?#", start), masked.size());
    const size_t at = masked.substr(start, end - start).rfind('@');
    if (at != std::string::npos)
      masked.replace(start, at, ellipsis);
  }
  return masked;
}

// The non-empty components, as the file lies below the root directory.
std::string
join_path(const vandrel::Path& path) {
  std::string joined;
  for (const std::string& component : path)
    if (!component.empty())
      joined += (joined.empty() ? "" : "/") + component;
  return joined;
}

TorrentInfo
read_info(const vandrel::Download& download) {
  const vandrel::FileList* files = download.file_list();
  TorrentInfo info{download.name(),
                   vandrel::hash_string_to_hex(download.info_hash()),
                   files->chunk_size(),
                   files->size_chunks(),
                   files->size_bytes(),
                   download.is_private(),
                   files->is_multi_file(),
                   {},
                   {}};

  for (const vandrel::File* file : *files)
    info.files.push_back(FileEntry{join_path(*file->path()), file->size_bytes()});

  for (const vandrel::Tracker* tracker : *download.tracker_list()) {
    if (info.trackers.empty() || info.trackers.back().group != tracker->group())
      info.trackers.push_back(TrackerGroup{tracker->group(), {}});
    info.trackers.back().urls.push_back(tracker->url());
  }
  return info;
}

void
print_text(const TorrentInfo& info) {
  std::cout << "name:       " << info.name << "\n"
            << "info hash:  " << info.info_hash << "\n"
            << "pieces:     " << info.piece_count << " of " << info.piece_length << " bytes\n"
            << "total size: " << info.total_size << " bytes\n"
            << "private:    " << (info.is_private ? "yes" : "no") << "\n"
            << "files:      " << info.files.size() << "\n";
  for (const FileEntry& file : info.files)
    std::cout << "  " << file.path << " (" << file.length << " bytes)\n";

  std::cout << "trackers:" << (info.trackers.empty() ? "   none" : "") << "\n";
  for (const TrackerGroup& group : info.trackers)
    for (const std::string& url : group.urls)
      std::cout << "  group " << group.group << ": " << mask_url(url) << "\n";
  std::cout << std::flush;
}

void
print_json(const TorrentInfo& info, bool show_secrets) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileEntry& file : info.files)
    files.push_back({{"path", file.path}, {"length", file.length}});

  nlohmann::json trackers = nlohmann::json::array();
  for (const TrackerGroup& group : info.trackers) {
    nlohmann::json urls = nlohmann::json::array();
    for (const std::string& url : group.urls)
      urls.push_back(show_secrets ? url : mask_url(url));
    trackers.push_back({{"group", group.group}, {"urls", urls}});
  }

  const nlohmann::json summary = {
    {"name", info.name},
    {"info_hash", info.info_hash},
    {"piece_length", info.piece_length},
    {"piece_count", info.piece_count},
    {"total_size", info.total_size},
    {"private", info.is_private},
    {"multi_file", info.is_multi_file},
    {"files", files},
    {"tracker_groups", trackers},
  };
  // Names need not be UTF-8; replace what is not rather than fail.
  std::cout << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int
run_info(const InfoOptions& options) {
  LibrarySession session;
  const vandrel::Download download = add_torrent(options.torrent);
  const TorrentInfo info = read_info(download);
  vandrel::download_remove(download);
  session.close();

  if (options.json)
    print_json(info, options.show_secrets);
  else
    print_text(info);
  return exit_ok;
}

} // namespace

Command
add_info_command(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Show what a torrent file holds");

  sub->add_option("FILE", options->torrent, "Torrent file to read")->required()->type_name("FILE.torrent");
  CLI::Option* json = sub->add_flag("--json", options->json, "Print JSON instead of text");
  sub->add_flag("--show-secrets", options->show_secrets,
                "Show tracker URLs in full, passkeys included, in the JSON output")
    ->needs(json);

  return Command{sub, [options] { return run_info(*options); }};
}

} // namespace vandrel_cli
