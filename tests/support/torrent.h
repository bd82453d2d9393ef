#ifndef VANDREL_TESTS_SUPPORT_TORRENT_H
#define VANDREL_TESTS_SUPPORT_TORRENT_H

#include <openssl/sha.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"

// size bytes drawn from random.
inline std::string
random_bytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

// size bytes of a generator seeded with seed: the same for the same seed.
inline std::string
random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  return random_bytes(random, size);
}

// The SHA-1 of bytes, in lower-case hex.
inline std::string
sha1_hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(reinterpret_cast<const char*>(digest)));
}

// Test torrents over random data: the files are written below a directory
// and the metainfo describes them with real piece hashes.
struct TestTorrent {
  typedef std::vector<std::pair<std::string, size_t>> file_sizes;  // path below the name, size

  std::string name;
  file_sizes files;  // empty for a single-file torrent of size single_size
  size_t single_size = 0;
  uint32_t piece_length = 16384;
  std::string data;  // the torrent's bytes, in file order

  // Writes the data under root (root/name, or root/name/path for each
  // file) and returns the metainfo.
  vandrel::Object create(const TempDir& root, unsigned int seed = 1) {
    std::mt19937 random(seed);
    data.clear();
    vandrel::Object info = vandrel::Object::create_map();

    info.insert_key("name", name);
    info.insert_key("piece length", int64_t(piece_length));

    if (files.empty()) {
      data = random_bytes(random, single_size);
      root.write(name, data);
      info.insert_key("length", int64_t(single_size));

    } else {
      vandrel::Object list = vandrel::Object::create_list();
      mkdir((root / name).c_str(), 0755);

      for (const auto& file : files) {
        std::string bytes = random_bytes(random, file.second);
        make_parents(root, name + "/" + file.first);
        root.write(name + "/" + file.first, bytes);
        data += bytes;
        list.as_list().push_back(file_entry(file.first, file.second));
      }

      info.insert_key("files", list);
    }

    info.insert_key("pieces", piece_hashes());

    vandrel::Object metainfo = vandrel::Object::create_map();
    metainfo.insert_key("announce", std::string("http://127.0.0.1:1/announce"));
    metainfo.insert_key("info", info);
    return metainfo;
  }

  std::string piece_hashes() const {
    std::string pieces;

    for (size_t offset = 0; offset < data.size(); offset += piece_length) {
      unsigned char digest[SHA_DIGEST_LENGTH];
      size_t length = std::min<size_t>(piece_length, data.size() - offset);
      SHA1(reinterpret_cast<const unsigned char*>(data.data() + offset), length, digest);
      pieces.append(reinterpret_cast<char*>(digest), sizeof(digest));
    }

    return pieces;
  }

protected:
  static void make_parents(const TempDir& root, const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir((root / path.substr(0, slash)).c_str(), 0755);
  }

  static vandrel::Object file_entry(const std::string& path, size_t size) {
    vandrel::Object entry = vandrel::Object::create_map();
    vandrel::Object components = vandrel::Object::create_list();

    for (size_t first = 0, slash; first <= path.size(); first = slash + 1) {
      slash = path.find('/', first);
      if (slash == std::string::npos)
        slash = path.size();
      components.as_list().push_back(path.substr(first, slash - first));
    }

    entry.insert_key("length", int64_t(size));
    entry.insert_key("path", components);
    return entry;
  }
};

#endif
