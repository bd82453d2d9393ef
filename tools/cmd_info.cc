#include "cmd_info.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "format.h"
#include "secrets.h"
#include "session.h"
#include "terminal_text.h"
#include "vandrel/download.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/tracker_list.h"

namespace vandrel_cli {
namespace {

struct InfoOptions {
  std::string torrent;
  bool json = false;
  bool show_secrets = false;
};

struct FileEntry {
  // Raw bytes from the torrent, perhaps not UTF-8; the printers make them fit for their output.
  std::string path;
  uint64_t length;
};

// A run of neighbouring trackers that share one group number.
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
  std::vector<FileEntry> files;        // the files on disk, padding left out
  std::vector<FileEntry> padding;      // the padding files, which are kept nowhere
  std::vector<TrackerGroup> trackers;  // in group order
  // The metainfo's own keys; empty when absent or not of their type.
  std::optional<std::string> comment;
  std::optional<std::string> created_by;
  std::optional<int64_t> creation_date;  // seconds since 1970, UTC
};

// The non-empty components, as the file lies below the root directory.
std::string
join_path(const vandrel::Path& path) {
  std::string joined;
  // The separator goes in only once something precedes it, so "a", "", "b" gives "a/b", with no
  // leading or doubled slash.
  for (const std::string& component : path)
    if (!component.empty())
      joined += (joined.empty() ? "" : "/") + component;
  return joined;
}

// The string at key in the metainfo, when there is one.
std::optional<std::string>
metainfo_string(const vandrel::Object* metainfo, const char* key) {
  if (metainfo == nullptr || !metainfo->has_key_string(key))
    return std::nullopt;
  return metainfo->get_key_string(key);
}

// The creation date as the torrent holds it: Download::creation_date()
// cuts it to 32 bits and reads a missing one as 0.
std::optional<int64_t>
metainfo_date(const vandrel::Object* metainfo) {
  // The number is not range-checked here; format_utc() decides whether it can be shown as a date.
  if (metainfo == nullptr || !metainfo->has_key_value("creation date"))
    return std::nullopt;
  return metainfo->get_key_value("creation date");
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
                   {},
                   {},
                   metainfo_string(download.bencode(), "comment"),
                   metainfo_string(download.bencode(), "created by"),
                   metainfo_date(download.bencode())};

  for (const vandrel::File* file : *files)
    (file->is_padding() ? info.padding : info.files).push_back(FileEntry{join_path(*file->path()), file->size_bytes()});

  for (const vandrel::Tracker* tracker : *download.tracker_list()) {
    if (info.trackers.empty() || info.trackers.back().group != tracker->group())
      info.trackers.push_back(TrackerGroup{tracker->group(), {}});
    info.trackers.back().urls.push_back(tracker->url());
  }
  return info;
}

// The bytes of text percent-encoded for a URI query: ASCII letters, digits
// and "-._~" stay, every other byte becomes "%XX".
std::string
uri_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are taken as unsigned so that the shift below yields an index from 0 to 15: 0xE9
  // becomes "%E9". A negative char would index before the table.
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain)
      encoded += static_cast<char>(c);
    else
      encoded += std::string{'%', digits[c >> 4], digits[c & 0xf]};
  }
  return encoded;
}

// The tracker URL as a magnet's "tr" value. Masked, the ellipses stay
// unencoded, so that the reader sees what was left out.
std::string
magnet_tracker(const std::string& url, bool show_secrets) {
  if (show_secrets)
    return uri_encode(url);
  const std::string masked = mask_url(url);
  std::string value;
  size_t start = 0;
  // Encodes the text between marks and copies each mark as it is: masked text "a/b?…" becomes
  // "a%2Fb%3F…". start moves past each mark, so mask_mark must not be empty or the loop would not
  // end.
  for (size_t end; (end = masked.find(mask_mark, start)) != std::string::npos; start = end + mask_mark.size())
    value += uri_encode(masked.substr(start, end - start)) + mask_mark;
  // The rest after the last mark; empty when the text ends in one.
  return value + uri_encode(masked.substr(start));
}

// "magnet:?xt=urn:btih:HASH&dn=NAME&tr=URL..." with every tracker in group
// order, masked unless show_secrets.
std::string
magnet_link(const TorrentInfo& info, bool show_secrets) {
  // The hash is hex and needs no encoding. The name does, or an "&" in it would start a new
  // parameter.
  std::string link = "magnet:?xt=urn:btih:" + info.info_hash + "&dn=" + uri_encode(info.name);
  for (const TrackerGroup& group : info.trackers)
    for (const std::string& url : group.urls)
      link += "&tr=" + magnet_tracker(url, show_secrets);
  return link;
}

// seconds since 1970 as a UTC time in format, when it falls in the years 0
// to 9999.
std::optional<std::string>
format_utc(int64_t seconds, const char* format) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm fields;
  // tm_year counts from 1900, so -1900 is year 0 and 8099 is year 9999. gmtime_r() itself returns
  // null when the year does not fit its field.
  if (::gmtime_r(&time, &fields) == nullptr || fields.tm_year < -1900 || fields.tm_year > 9999 - 1900)
    return std::nullopt;
  // The formats used here give at most 23 characters. A result that does not fit would leave the
  // contents undefined, so a longer format needs a larger array.
  char text[64];
  std::strftime(text, sizeof(text), format, &fields);
  return std::string(text);
}

// "1.5 GiB (1610612736 bytes)"; "N bytes" alone below 1 KiB.
std::string
size_text(uint64_t bytes) {
  const std::string exact = std::to_string(bytes) + " bytes";
  return bytes < 1024 ? exact : format_size(bytes) + " (" + exact + ")";
}

uint64_t
padding_size(const TorrentInfo& info) {
  uint64_t size = 0;
  for (const FileEntry& file : info.padding)
    size += file.length;
  return size;
}

nlohmann::json
file_entries(const std::vector<FileEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const FileEntry& file : entries)
    list.push_back({{"path", file.path}, {"length", file.length}});
  return list;
}

void
print_text(const TorrentInfo& info) {
  std::cout << "name:       " << terminal_text(info.name) << "\n"
            << "info hash:  " << info.info_hash << "\n"
            << "pieces:     " << info.piece_count << " of " << info.piece_length << " bytes\n"
            << "total size: " << size_text(info.total_size) << "\n"
            << "private:    " << (info.is_private ? "yes" : "no") << "\n";
  if (info.comment)
    std::cout << "comment:    " << terminal_text(*info.comment) << "\n";
  if (info.created_by)
    std::cout << "created by: " << terminal_text(*info.created_by) << "\n";
  if (info.creation_date)
    std::cout << "created on: "
              << format_utc(*info.creation_date, "%Y-%m-%d %H:%M:%S UTC")
                   .value_or(std::to_string(*info.creation_date) + " seconds since 1970, out of range")
              << "\n";

  std::cout << "files:      " << info.files.size();
  if (!info.padding.empty())
    std::cout << ", plus " << info.padding.size() << " padding file" << (info.padding.size() == 1 ? "" : "s") << " of "
              << size_text(padding_size(info));
  std::cout << "\n";
  for (const FileEntry& file : info.files)
    std::cout << "  " << terminal_text(file.path) << "  " << size_text(file.length) << "\n";

  std::cout << "trackers:" << (info.trackers.empty() ? "   none" : "") << "\n";
  for (const TrackerGroup& group : info.trackers)
    for (const std::string& url : group.urls)
      std::cout << "  group " << group.group << ": " << terminal_text(mask_url(url)) << "\n";
  std::cout << "magnet:     " << magnet_link(info, false) << std::endl;
}

// value, or null when there is none.
template <typename T>
nlohmann::json
nullable(const std::optional<T>& value) {
  // The key stays in the output with a null value, so the JSON has the same top-level keys for
  // every torrent.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void
print_json(const TorrentInfo& info, bool show_secrets) {
  nlohmann::json trackers = nlohmann::json::array();
  for (const TrackerGroup& group : info.trackers) {
    nlohmann::json urls = nlohmann::json::array();
    for (const std::string& url : group.urls)
      urls.push_back(show_secrets ? url : mask_url(url));
    trackers.push_back({{"group", group.group}, {"urls", urls}});
  }

  const std::optional<std::string> creation_date_utc =
    info.creation_date ? format_utc(*info.creation_date, "%Y-%m-%dT%H:%M:%SZ") : std::nullopt;
  const nlohmann::json summary = {
    {"name", info.name},
    {"info_hash", info.info_hash},
    {"piece_length", info.piece_length},
    {"piece_count", info.piece_count},
    {"total_size", info.total_size},
    {"private", info.is_private},
    {"multi_file", info.is_multi_file},
    {"comment", nullable(info.comment)},
    {"created_by", nullable(info.created_by)},
    {"creation_date", nullable(info.creation_date)},
    {"creation_date_utc", nullable(creation_date_utc)},
    {"files", file_entries(info.files)},
    {"padding_files", file_entries(info.padding)},
    {"padding_size", padding_size(info)},
    {"tracker_groups", trackers},
    {"magnet", magnet_link(info, show_secrets)},
  };
  // The strings keep their bytes, control characters escaped by the JSON
  // writer. Names and comments need not be UTF-8, and a JSON string holds
  // Unicode only: a byte that is no UTF-8 becomes U+FFFD rather than fail.
  std::cout << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int
run_info(const InfoOptions& options) {
  LibrarySession session;
  const vandrel::Download download = add_torrent(options.torrent);
  const TorrentInfo info = read_info(download);
  // info holds its own copies by now. Nothing after this may use download.
  vandrel::download_remove(download);
  session.close();

  if (options.json)
    print_json(info, options.show_secrets);
  else
    print_text(info);
  return exit_ok;
}

}  // namespace

Command
add_info_command(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Show what a torrent file holds");

  sub->add_option("FILE", options->torrent, "Torrent file, or its http:// or https:// URL, to read")
    ->required()
    ->type_name("FILE.torrent");
  CLI::Option* json = sub->add_flag("--json", options->json, "Print JSON instead of text");
  sub
    ->add_flag("--show-secrets", options->show_secrets,
               "Show tracker URLs in full, passkeys included, in the JSON output")
    ->needs(json);

  return Command{sub, [options] { return run_info(*options); }};
}

}  // namespace vandrel_cli
