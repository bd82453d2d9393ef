#ifndef VANDREL_TESTS_SUPPORT_PADDED_TORRENT_H
#define VANDREL_TESTS_SUPPORT_PADDED_TORRENT_H

// Test torrents laid out as current torrent makers lay them out: every file
// after the first starts on a piece boundary, the gap before it filled by a
// padding file (an entry with "attr" "p" and the path ".pad/SIZE", which
// other programs keep nowhere), and optionally the last file padded too.
// Hybrid ones add the second version's "meta version" 2, "file tree" with
// each file's SHA-256 merkle root, and "piece layers" at the top level.
// Only the real files are written to disk.

#include <openssl/sha.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/object.h"

struct PaddedTorrent : TestTorrent {
  static constexpr size_t block_size = 16384;  // of the merkle tree's leaves

  bool pad_last = false;  // padding after the last file as well
  bool hybrid = false;    // piece_length must then be a power of two, at least a block
  // Extra keys of the real files' entries by index, such as "attr" "x".
  std::vector<vandrel::Object> extra;

  size_t padding_count = 0;  // of the last create()
  size_t padding_bytes = 0;

  // Writes the real files under root/name and returns the metainfo; data
  // holds the byte stream, padding as zeros.
  vandrel::Object create(const TempDir& root, unsigned int seed = 1) {
    std::mt19937 random(seed);
    data.clear();
    padding_count = padding_bytes = 0;
    vandrel::Object list = vandrel::Object::create_list();
    vandrel::Object tree = vandrel::Object::create_map();
    vandrel::Object layers = vandrel::Object::create_map();
    mkdir((root / name).c_str(), 0755);

    for (size_t i = 0; i < files.size(); ++i) {
      const std::string bytes = random_bytes(random, files[i].second);
      make_parents(root, name + "/" + files[i].first);
      root.write(name + "/" + files[i].first, bytes);
      data += bytes;
      list.as_list().push_back(file_entry(files[i].first, bytes.size()));
      if (i < extra.size() && extra[i].is_map())
        for (const auto& key : extra[i].as_map())
          list.as_list().back().insert_key(key.first, key.second);
      if (hybrid)
        add_to_tree(tree, layers, files[i].first, bytes);
      if (i + 1 < files.size() || pad_last)
        add_padding(list);
    }

    vandrel::Object info = vandrel::Object::create_map();
    info.insert_key("name", name);
    info.insert_key("piece length", int64_t(piece_length));
    info.insert_key("files", list);
    info.insert_key("pieces", piece_hashes());
    vandrel::Object metainfo = vandrel::Object::create_map();
    if (hybrid) {
      info.insert_key("meta version", int64_t(2));
      info.insert_key("file tree", tree);
      metainfo.insert_key("piece layers", layers);
    }
    metainfo.insert_key("announce", std::string("http://127.0.0.1:1/announce"));
    metainfo.insert_key("info", info);
    return metainfo;
  }

  static std::string sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
  }

  // The merkle root of a non-empty file's 16 KiB blocks, the leaves past its
  // end zero hashes up to a power of two; the hashes of the layer whose
  // nodes cover a piece each, one per piece of the file, into layer when
  // the file is longer than a piece.
  std::string merkle_root(const std::string& bytes, std::string* layer) const {
    std::vector<std::string> nodes;
    for (size_t offset = 0; offset < bytes.size(); offset += block_size)
      nodes.push_back(sha256(bytes.substr(offset, block_size)));
    size_t leaves = 1;
    while (leaves < nodes.size())
      leaves *= 2;
    nodes.resize(leaves, std::string(SHA256_DIGEST_LENGTH, '\0'));

    layer->clear();
    const size_t pieces = (bytes.size() + piece_length - 1) / piece_length;
    for (size_t covered = block_size; nodes.size() > 1; covered *= 2) {
      if (covered == piece_length && bytes.size() > piece_length)
        for (size_t i = 0; i < pieces; ++i)
          *layer += nodes[i];
      std::vector<std::string> up;
      for (size_t i = 0; i < nodes.size(); i += 2)
        up.push_back(sha256(nodes[i] + nodes[i + 1]));
      nodes.swap(up);
    }
    return nodes.front();
  }

private:
  // Pads the stream to the next piece boundary.
  void add_padding(vandrel::Object& list) {
    const size_t size = (piece_length - data.size() % piece_length) % piece_length;
    if (size == 0)
      return;
    vandrel::Object entry = file_entry(".pad/" + std::to_string(size), size);
    entry.insert_key("attr", std::string("p"));
    list.as_list().push_back(entry);
    data.append(size, '\0');
    ++padding_count;
    padding_bytes += size;
  }

  void add_to_tree(vandrel::Object& tree, vandrel::Object& layers, const std::string& path,
                   const std::string& bytes) const {
    vandrel::Object* node = &tree;
    for (size_t first = 0, slash; first <= path.size(); first = slash + 1) {
      slash = std::min(path.find('/', first), path.size());
      const std::string component = path.substr(first, slash - first);
      if (!node->has_key(component))
        node->insert_key(component, vandrel::Object::create_map());
      node = &node->get_key(component);
    }
    vandrel::Object leaf = vandrel::Object::create_map();
    leaf.insert_key("length", int64_t(bytes.size()));
    if (!bytes.empty()) {
      std::string layer;
      const std::string root = merkle_root(bytes, &layer);
      leaf.insert_key("pieces root", root);
      if (!layer.empty())
        layers.insert_key(root, layer);
    }
    node->insert_key("", leaf);
  }
};

// A layout of padded files for tables of tests.
struct PaddedLayout {
  const char* label;
  TestTorrent::file_sizes files;
  uint32_t piece_length;
  bool pad_last;
  bool hybrid;
  const char* first_attr;  // "attr" of the first file, "" for none

  PaddedTorrent torrent(const std::string& name) const {
    PaddedTorrent torrent;
    torrent.name = name;
    torrent.files = files;
    torrent.piece_length = piece_length;
    torrent.pad_last = pad_last;
    torrent.hybrid = hybrid;
    if (*first_attr != '\0') {
      torrent.extra.push_back(vandrel::Object::create_map());
      torrent.extra.back().insert_key("attr", std::string(first_attr));
    }
    return torrent;
  }
};

inline std::ostream&
operator<<(std::ostream& out, const PaddedLayout& layout) {
  return out << layout.label;
}

// One file padded at the end; several with padding between them (hybrid);
// several padded between and at the end, the first executable (hybrid).
// A hybrid torrent's files are in the order of its "file tree", whose keys
// are sorted at every level, or other programs refuse it.
inline const std::vector<PaddedLayout>&
padded_layouts() {
  static const std::vector<PaddedLayout> layouts = {
    {"one_file_padded_at_the_end", {{"only.bin", 40000}}, 16384, true, false, ""},
    {"files_with_padding_between", {{"a.bin", 30000}, {"c.bin", 16384}, {"sub/b.bin", 20001}}, 16384, false, true, ""},
    {"files_padded_between_and_at_the_end", {{"a.sh", 5000}, {"d/y", 70000}}, 32768, true, true, "x"},
  };
  return layouts;
}

#endif
