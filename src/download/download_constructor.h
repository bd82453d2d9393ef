#ifndef VANDREL_DOWNLOAD_DOWNLOAD_CONSTRUCTOR_H
#define VANDREL_DOWNLOAD_DOWNLOAD_CONSTRUCTOR_H

#include <list>
#include <string>

#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/path.h"

namespace vandrel {

class DownloadWrapper;

// Checks a metainfo dictionary and fills a new download with what it
// describes: name, private flag, file layout (padding files flagged as
// such), piece hashes, trackers and DHT bootstrap nodes. A hybrid torrent
// is read by its first-version keys; the rest is left alone. Used once per
// download_add.
class DownloadConstructor {
public:
  // Entries of "nodes" handed to the DHT, at most.
  static constexpr size_t max_dht_nodes = 64;

  DownloadConstructor() = default;
  DownloadConstructor(const DownloadConstructor&) = delete;
  DownloadConstructor& operator=(const DownloadConstructor&) = delete;

  void set_download(DownloadWrapper* d) { m_download = d; }
  void set_encoding_list(const EncodingList* e) { m_encodingList = e; }

  // Throws input_error for content that is no valid torrent, bencode_error
  // for missing keys and wrong types, with the download partly filled; the
  // caller discards it.
  void initialize(const Object& metainfo);
  // The same without the trackers and DHT nodes: for a download that has
  // its trackers already.
  void initialize_info(const Object& metainfo);
  // The trackers ("announce-list", else "announce"), the DHT tracker of a
  // public torrent and its "nodes".
  void parse_tracker(const Object& metainfo);

private:
  typedef std::list<Path> path_list;

  void parse_name(const Object& info);
  void parse_info(const Object& info);

  void parse_single_file(const Object& info, uint32_t chunk_size);
  void parse_multi_files(const Object& files, uint32_t chunk_size);

  void add_tracker_group(const Object& group);
  void add_tracker_single(const Object& url, int group);
  void add_dht_node(const Object& node);

  // "name" and its valid "name.ENCODING" alternatives.
  path_list name_candidates(const Object& info) const;
  // "path" and its "path.ENCODING" alternatives of one file entry.
  path_list path_candidates(const Object& entry) const;
  Path create_path(const Object::list_type& components, const std::string& encoding) const;
  Path choose_path(const path_list& candidates) const;

  DownloadWrapper* m_download = nullptr;
  const EncodingList* m_encodingList = nullptr;
  std::string m_defaultEncoding;
};

}  // namespace vandrel

#endif
