#ifndef VANDREL_TESTS_STORAGE_TORRENT_FILES_H
#define VANDREL_TESTS_STORAGE_TORRENT_FILES_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/chunk.h"
#include "storage/socket_file.h"

// Data files in a temporary directory, laid end to end as one torrent with
// a fixed chunk size, and chunks of it mapped the way the file list maps
// them: one part per file that the chunk covers.
class TorrentFiles {
public:
  TorrentFiles(uint32_t chunk_size, const std::vector<std::string>& contents) : m_chunkSize(chunk_size) {
    char dir[] = "/tmp/vandrel-torrent-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;

    for (size_t i = 0; i != contents.size(); ++i) {
      std::string name = path(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_EQ(::write(fd, contents[i].data(), contents[i].size()), static_cast<ssize_t>(contents[i].size()));
      ::close(fd);

      m_files.emplace_back();
      EXPECT_TRUE(m_files.back().open(name, vandrel::MemoryChunk::prot_read | vandrel::MemoryChunk::prot_write, 0));
      m_sizes.push_back(contents[i].size());
      m_data += contents[i];
    }
  }

  ~TorrentFiles() {
    for (vandrel::SocketFile& file : m_files)
      file.close();
    std::filesystem::remove_all(m_dir);
  }

  TorrentFiles(const TorrentFiles&) = delete;
  TorrentFiles& operator=(const TorrentFiles&) = delete;

  std::string path(size_t file) const { return m_dir + "/f" + std::to_string(file); }
  int fd(size_t file) const { return m_files[file].fd(); }

  // The bytes as written, all files end to end.
  const std::string& data() const { return m_data; }
  uint32_t chunk_count() const { return static_cast<uint32_t>((m_data.size() + m_chunkSize - 1) / m_chunkSize); }
  std::string chunk_data(uint32_t index) const { return m_data.substr(uint64_t(index) * m_chunkSize, m_chunkSize); }

  std::string chunk_sha1(uint32_t index) const {
    std::string bytes = chunk_data(index);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
  }

  // An owned chunk, or null, with errno as left by the system, when a file
  // lacks the bytes.
  vandrel::Chunk* create_chunk(uint32_t index, int prot) {
    m_created++;

    uint64_t first = uint64_t(index) * m_chunkSize;
    uint64_t last = std::min<uint64_t>(first + m_chunkSize, m_data.size());
    uint64_t file_start = 0;
    vandrel::Chunk* chunk = new vandrel::Chunk;

    for (size_t i = 0; i != m_files.size() && first < last; file_start += m_sizes[i++]) {
      uint64_t file_end = file_start + m_sizes[i];

      if (first >= file_end)
        continue;

      uint64_t length = std::min(last, file_end) - first;
      vandrel::MemoryChunk memory = m_files[i].create_chunk(first - file_start, uint32_t(length), prot, MAP_SHARED);

      if (!memory.is_valid()) {
        delete chunk;
        return nullptr;
      }

      chunk->push_back(vandrel::ChunkPart::MAPPED_MMAP, memory);
      first += length;
    }

    return chunk;
  }

  // Shortens a file, so that chunks over its lost bytes no longer map.
  void truncate(size_t file, uint64_t size) { EXPECT_EQ(::ftruncate(fd(file), off_t(size)), 0); }

  uint32_t created() const { return m_created; }

private:
  uint32_t m_chunkSize;
  std::string m_dir;
  std::vector<vandrel::SocketFile> m_files;
  std::vector<uint64_t> m_sizes;
  std::string m_data;
  uint32_t m_created = 0;
};

// Bytes that differ from chunk to chunk and from file to file.
inline std::string
pattern(size_t length, char seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i != length; ++i)
    bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
  return bytes;
}

#endif
