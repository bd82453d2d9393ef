/*
 * Reads a parsed metainfo dictionary into the download given to set_download(), which must be
 * called first. The info dictionary goes first: its private flag decides later whether the DHT
 * tracker is added, and its name becomes the root directory of a torrent with several files. Names
 * and paths may come in several encodings; the candidates are gathered with the plain one in
 * front, and choose_path() picks by the client's list. Lengths, paths and piece hashes are checked
 * before peers or disk depend on them, and a bad value ends the reading with an exception.
 */
#include "download/download_constructor.h"

#include <algorithm>
#include <limits>
#include <strings.h>

#include "core/manager.h"
#include "download/download_wrapper.h"
#include "tracker/tracker_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"

namespace vandrel {

static const char* const bad_name = "Bad torrent file, \"name\" is an invalid path name.";
static const char* const bad_length = "Bad torrent file, invalid length for file.";
static const char* const no_filename = "Bad torrent file, an entry has no valid filename.";

// A path element names nothing outside its directory. An empty one is
// allowed in file paths (the file list drops it); callers decide for names.
static bool
is_valid_path_element(const Object& element) {
  if (!element.is_string())
    return false;

  const std::string& s = element.as_string();

  // A std::string can hold a NUL byte, but system calls stop reading there: an element of "a",
  // NUL, "b" would be opened as "a".
  return s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// A download's name becomes a directory or file name, so it must not be
// empty either.
static bool
is_valid_name(const Object& element) {
  return is_valid_path_element(element) && !element.as_string().empty();
}

// A key shorter than the prefix compares unequal, so "name" does not match "name." while
// "name.utf-8" does.
static bool
has_prefix(const std::string& key, const char* prefix) {
  return key.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whether every component of left begins right: left names right itself or
// one of its directories.
static bool
is_path_prefix(const Path& left, const Path& right) {
  // The size test must come first, as std::equal reads as many components from right as left has.
  // Whole components are compared: a/b is a prefix of a/b/c and of itself, but not of a/bc.
  return left.size() <= right.size() && std::equal(left.begin(), left.end(), right.begin());
}

static uint64_t
file_length(const Object& entry) {
  int64_t length = entry.get_key_value("length");

  // Bencoded integers are signed. Without this test a length of -1 would turn into
  // 18446744073709551615 in the cast.
  if (length < 0)
    throw input_error(bad_length);

  return static_cast<uint64_t>(length);
}

// A file entry whose "attr" holds 'p' is padding (zeros that align the next
// file to a chunk). Other attributes, and a symbolic link's "symlink path",
// are no concern of the byte stream and are passed over.
static bool
is_padding_entry(const Object& entry) {
  return entry.has_key_string("attr") && entry.get_key_string("attr").find('p') != std::string::npos;
}

void
DownloadConstructor::initialize(const Object& metainfo) {
  // This order is needed: parse_tracker() reads the private flag that initialize_info() sets.
  initialize_info(metainfo);
  parse_tracker(metainfo);
}

void
DownloadConstructor::initialize_info(const Object& metainfo) {
  metainfo.check_throw(Object::TYPE_MAP);

  // Read before any name or path, because the plain "name" and "path" candidates are labelled with
  // this encoding.
  if (metainfo.has_key_string("encoding"))
    m_defaultEncoding = metainfo.get_key_string("encoding");

  const Object& info = metainfo.get_key("info");
  DownloadInfo* download_info = m_download->info();

  // Only the value 1 makes a torrent private. Peer exchange is turned off along with it, since
  // DownloadInfo starts with it on.
  if (info.has_key_value("private") && info.get_key_value("private") == 1) {
    download_info->set_private(true);
    download_info->set_pex_enabled(false);
  }

  // The name has to be stored first, as parse_info() builds the root directory from it.
  parse_name(info);
  parse_info(info);
}

void
DownloadConstructor::parse_name(const Object& info) {
  if (!is_valid_name(info.get_key("name")))
    throw input_error(bad_name);

  Path chosen = choose_path(name_candidates(info));

  // The candidates always hold the plain name, so the chosen path has one component and front() is
  // the download's name.
  if (chosen.empty())
    throw internal_error("DownloadConstructor::parse_name(...) Ended up with an empty Path.");

  m_download->info()->set_name(chosen.front());
}

// The plain name goes in first and so is what choose_path() falls back on. An alternative that is
// not a string is skipped, but one that is a string and no valid name rejects the torrent.
DownloadConstructor::path_list
DownloadConstructor::name_candidates(const Object& info) const {
  path_list candidates;
  candidates.push_back(Path{info.get_key_string("name")});
  candidates.back().set_encoding(m_defaultEncoding);

  for (const auto& entry : info.as_map()) {
    if (!has_prefix(entry.first, "name.") || !entry.second.is_string())
      continue;

    if (!is_valid_name(entry.second))
      throw input_error(bad_name);

    candidates.push_back(Path{entry.second.as_string()});
    // Cuts off the five characters of "name.", so the key "name.utf-8" gives the encoding "utf-8".
    candidates.back().set_encoding(entry.first.substr(5));
  }

  return candidates;
}

void
DownloadConstructor::parse_info(const Object& info) {
  FileList* file_list = m_download->main()->file_list();

  // The layout can be built only once; a second pass would divide a file list that already has
  // files.
  if (!file_list->empty())
    throw internal_error("parse_info received an already initialized Content object.");

  // Bencoding wants sorted keys, and the info hash covers the encoded bytes. A dictionary that
  // came unsorted and is written back sorted would no longer have the same hash.
  if (info.flags() & Object::flag_unordered)
    throw input_error("Download has unordered info dictionary.");

  int64_t chunk_size = info.get_key_value("piece length");

  // Accepts 1025 up to 134217728 bytes, so 1024 itself is refused. The upper bound also lets the
  // value pass into the uint32_t parameters below without loss.
  if (chunk_size < 1025 || chunk_size > (1 << 27))
    throw input_error("Torrent has an invalid \"piece length\".");

  // A "length" key decides for a single file, even if "files" is there as well.
  if (info.has_key("length")) {
    parse_single_file(info, chunk_size);

  } else if (info.has_key("files")) {
    parse_multi_files(info.get_key("files"), chunk_size);
    file_list->set_root_dir("./" + m_download->info()->name());

  } else {
    throw input_error("Torrent must have either length or files entry.");
  }

  if (file_list->size_bytes() == 0)
    throw input_error("Torrent has zero length.");

  const std::string& pieces = info.get_key_string("pieces");

  // One SHA-1 for each chunk, exactly: other programs refuse a torrent
  // with any other length, so no peer would ever serve it.
  if (pieces.size() != uint64_t(file_list->size_chunks()) * 20)
    throw bencode_error("Torrent size and 'info:pieces' length does not match.");

  m_download->set_complete_hash(pieces);
}

// The list must be initialized before front() has a file to name. The candidates are those
// parse_name() used, so the file and the download get the same name.
void
DownloadConstructor::parse_single_file(const Object& info, uint32_t chunk_size) {
  if (!is_valid_name(info.get_key("name")))
    throw input_error(bad_name);

  FileList* file_list = m_download->main()->file_list();

  file_list->initialize(file_length(info), chunk_size);
  file_list->set_multi_file(false);

  path_list candidates = name_candidates(info);

  if (candidates.empty())
    throw input_error(no_filename);

  *file_list->front()->mutable_path() = choose_path(candidates);
  file_list->update_paths(file_list->begin(), file_list->end());
}

// Collects all lengths and paths first and touches the file list only after every entry has
// passed, since the total size is needed to initialize it.
void
DownloadConstructor::parse_multi_files(const Object& files, uint32_t chunk_size) {
  const Object::list_type& entries = files.as_list();

  if (entries.empty())
    throw input_error("Bad torrent file, entry has no files.");

  std::vector<FileList::split_type> split;
  std::vector<size_t> padding;  // indices into split
  uint64_t torrent_size = 0;

  for (const Object& entry : entries) {
    entry.check_throw(Object::TYPE_MAP);
    path_list candidates = path_candidates(entry);

    if (candidates.empty())
      throw input_error(no_filename);

    uint64_t length = file_length(entry);

    // Written as a subtraction so that the test itself cannot wrap around, which adding the length
    // first could do.
    if (length > std::numeric_limits<uint64_t>::max() - torrent_size)
      throw input_error("Bad torrent file, the total length of the files is too large.");

    split.emplace_back(length, choose_path(candidates));
    torrent_size += length;

    // Only the index can be kept here, because the File objects come into being with split()
    // below.
    if (is_padding_entry(entry))
      padding.push_back(split.size() - 1);

    // Padding files too, though they lie nowhere: the tree walk over the
    // list needs neighbours that differ.
    if (split.size() > 1 && is_path_prefix(split[split.size() - 2].second, split.back().second))
      throw input_error("Bad torrent file, a file's path is also the path of another file or of a directory.");
  }

  FileList* file_list = m_download->main()->file_list();

  // The list is first set up as one file over the whole size, then split by the collected lengths,
  // which add up to that size. The paths are updated after that, when all files have theirs.
  file_list->set_multi_file(true);
  file_list->initialize(torrent_size, chunk_size);
  file_list->split(file_list->begin(), split.data(), split.data() + split.size());
  file_list->update_paths(file_list->begin(), file_list->end());

  for (size_t index : padding)
    (*file_list)[index]->set_flags(File::flag_padding);
}

// The result may be empty, if the entry has no list under "path" or "path.ENCODING"; the caller
// must test for that before choosing.
DownloadConstructor::path_list
DownloadConstructor::path_candidates(const Object& entry) const {
  path_list candidates;

  if (entry.has_key_list("path"))
    candidates.push_back(create_path(entry.get_key_list("path"), m_defaultEncoding));

  for (const auto& key : entry.as_map())
    if (has_prefix(key.first, "path.") && key.second.is_list())
      candidates.push_back(create_path(key.second.as_list(), key.first.substr(5)));

  return candidates;
}

Path
DownloadConstructor::create_path(const Object::list_type& components, const std::string& encoding) const {
  if (components.empty())
    throw input_error("Bad torrent file, \"path\" has zero entries.");

  Path path;
  path.set_encoding(encoding);

  for (const Object& component : components) {
    if (!is_valid_path_element(component))
      throw input_error("Bad torrent file, \"path\" has zero entries or a zero lenght entry.");

    path.push_back(component.as_string());
  }

  return path;
}

// The outer loop runs over the client's encodings, so their order decides and not that of the
// candidates: with the list utf-8, sjis and the candidates SJIS, UTF-8, the second candidate wins.
// Case is ignored. Without a match the first candidate is taken, so the list must not be empty.
Path
DownloadConstructor::choose_path(const path_list& candidates) const {
  if (m_encodingList != nullptr)
    for (const std::string& encoding : *m_encodingList)
      for (const Path& candidate : candidates)
        if (strcasecmp(encoding.c_str(), candidate.encoding().c_str()) == 0)
          return candidate;

  return candidates.front();
}

void
DownloadConstructor::parse_tracker(const Object& metainfo) {
  TrackerManager* trackers = m_download->main()->tracker_manager();
  DhtManager* dht = manager->dht_manager();
  bool is_private = m_download->info()->is_private();

  // An "announce-list" replaces "announce" entirely; the single URL is then not read.
  if (metainfo.has_key_list("announce-list")) {
    for (const Object& group : metainfo.get_key_list("announce-list"))
      add_tracker_group(group);

  } else if (metainfo.has_key("announce")) {
    add_tracker_single(metainfo.get_key("announce"), 0);
  }

  // A torrent without trackers is still valid: its data can be checked,
  // and its peers given by address (Download::add_peer).

  if (dht->is_valid()) {
    // The current number of groups is the next free group number, so the DHT tracker forms a group
    // of its own behind the torrent's trackers.
    if (!is_private)
      trackers->insert(trackers->group_size(), "dht://");

    // The bootstrap queue keeps the last 64 contacts anyway; more would
    // only cost resolving them.
    if (metainfo.has_key_list("nodes")) {
      const Object::list_type& nodes = metainfo.get_key_list("nodes");
      auto node = nodes.begin();
      for (size_t i = 0; node != nodes.end() && i < max_dht_nodes; ++node, ++i)
        add_dht_node(*node);
    }
  }

  trackers->randomize();
}

void
DownloadConstructor::add_tracker_group(const Object& group) {
  if (!group.is_list())
    throw bencode_error("Tracker group list not a list");

  // Taken once before the loop: the first insert makes the group exist, and asking again would put
  // each following URL in a group of its own.
  int number = m_download->main()->tracker_manager()->group_size();

  for (const Object& url : group.as_list())
    add_tracker_single(url, number);
}

void
DownloadConstructor::add_tracker_single(const Object& url, int group) {
  if (!url.is_string())
    throw bencode_error("Tracker entry not a string");

  static const char* const blank = " \t\n\v\f\r";
  const std::string& text = url.as_string();
  // A text of blanks only has no first character to start from, and substr() would throw on npos,
  // so it becomes an empty string. Otherwise " abc\n" has first 1 and last 3, which keeps 3
  // characters.
  size_t first = text.find_first_not_of(blank);
  std::string trimmed =
    first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blank) - first + 1);

  // The DHT tracker is the library's own, added once at the end.
  if (trimmed.compare(0, 6, "dht://") == 0)
    return;

  m_download->main()->tracker_manager()->insert(group, trimmed);
}

// Entries are host and port pairs. A malformed one is skipped without an error, because the
// torrent can be used without it; further elements after the port are ignored.
void
DownloadConstructor::add_dht_node(const Object& node) {
  if (!node.is_list() || node.as_list().size() < 2)
    return;

  const Object& host = node.as_list().front();
  const Object& port = *std::next(node.as_list().begin());

  if (host.is_string() && port.is_value())
    manager->dht_manager()->add_node(host.as_string(), static_cast<int>(port.as_value()));
}

}  // namespace vandrel
