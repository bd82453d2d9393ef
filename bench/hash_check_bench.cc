// Throughput of the library's hash check from the page cache, against
// `openssl dgst -sha1` over the same files.
//
// Builds a torrent of random data over several files (1 GiB by default) in
// a temporary directory, reads it once so that it sits in the page cache,
// and for piece sizes of 256 KiB and 1 MiB checks every piece through the
// hash queue and a hash checker over a chunk list, once with the default
// settings and once with the fastest ones (1 ms interval, 64 MiB
// read-ahead). The pieces are mapped file part by file part, as the file
// list maps them. Each run's digests are compared with SHA-1 of the same
// bytes read with read(). Then `openssl dgst -sha1` hashes the files.
//
//   hash_check_bench [--size MIB] [--dir PARENT]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/sha.h>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/chunk.h"
#include "storage/chunk_list.h"
#include "storage/hash_queue.h"
#include "storage/hash_torrent.h"
#include "storage/socket_file.h"
#include "ulex/functional.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/library.h"

namespace {

using Clock = std::chrono::steady_clock;

double
seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The data files, end to end, and pieces mapped or read across them.
class Torrent {
public:
  Torrent(const std::string& parent, uint64_t total) {
    std::string pattern = parent + "/vandrel-hash-bench-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    m_dir = pattern;

    // Odd sizes, so that pieces of both sizes span file boundaries.
    uint64_t sizes[] = {total / 4 + 131075, total / 5 - 5, total * 3 / 10 + 77, 0};
    sizes[3] = total - sizes[0] - sizes[1] - sizes[2];

    uint64_t random_state = 0x9e3779b97f4a7c15ull;
    std::vector<uint64_t> buffer(1 << 17);

    for (uint64_t size : sizes) {
      std::string path = m_dir + "/file" + std::to_string(m_paths.size());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

      for (uint64_t left = size; left != 0;) {
        for (uint64_t& word : buffer) {
          random_state ^= random_state >> 12;
          random_state ^= random_state << 25;
          random_state ^= random_state >> 27;
          word = random_state * 2685821657736338717ull;
        }
        size_t n = std::min<uint64_t>(left, buffer.size() * sizeof(uint64_t));
        if (::write(fd, buffer.data(), n) != ssize_t(n)) {
          std::perror("write");
          std::exit(1);
        }
        left -= n;
      }

      ::fdatasync(fd);
      ::close(fd);

      m_paths.push_back(path);
      m_sizes.push_back(size);
      m_files.emplace_back();
      m_files.back().open(path, vandrel::MemoryChunk::prot_read | vandrel::MemoryChunk::prot_write, 0);
    }

    m_total = total;
  }

  ~Torrent() {
    for (vandrel::SocketFile& file : m_files)
      file.close();
    std::filesystem::remove_all(m_dir);
  }

  uint64_t total() const { return m_total; }
  const std::vector<std::string>& paths() const { return m_paths; }

  uint32_t piece_count(uint32_t piece_size) const { return uint32_t((m_total + piece_size - 1) / piece_size); }

  // Calls op(file, offset in file, length) for each file part of a piece.
  template <typename Op>
  void for_parts(uint32_t piece_size, uint32_t index, Op op) const {
    uint64_t first = uint64_t(index) * piece_size;
    uint64_t last = std::min<uint64_t>(first + piece_size, m_total);
    uint64_t file_start = 0;

    for (size_t i = 0; i != m_sizes.size() && first < last; file_start += m_sizes[i++]) {
      uint64_t file_end = file_start + m_sizes[i];
      if (first >= file_end)
        continue;

      uint64_t length = std::min(last, file_end) - first;
      op(i, first - file_start, uint32_t(length));
      first += length;
    }
  }

  vandrel::Chunk* create_chunk(uint32_t piece_size, uint32_t index, int prot) const {
    vandrel::Chunk* chunk = new vandrel::Chunk;
    bool valid = true;

    for_parts(piece_size, index, [&](size_t file, uint64_t offset, uint32_t length) {
      vandrel::MemoryChunk memory = m_files[file].create_chunk(offset, length, prot, MAP_SHARED);
      valid = valid && memory.is_valid();
      if (memory.is_valid())
        chunk->push_back(vandrel::ChunkPart::MAPPED_MMAP, memory);
    });

    if (!valid) {
      delete chunk;
      return nullptr;
    }
    return chunk;
  }

  // SHA-1 of every piece over bytes read with pread.
  std::vector<std::string> read_digests(uint32_t piece_size) const {
    std::vector<std::string> digests;
    std::vector<char> buffer(piece_size);

    for (uint32_t index = 0; index != piece_count(piece_size); ++index) {
      SHA_CTX context;
      SHA1_Init(&context);
      for_parts(piece_size, index, [&](size_t file, uint64_t offset, uint32_t length) {
        if (::pread(m_files[file].fd(), buffer.data(), length, off_t(offset)) != ssize_t(length)) {
          std::perror("pread");
          std::exit(1);
        }
        SHA1_Update(&context, buffer.data(), length);
      });

      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1_Final(digest, &context);
      digests.emplace_back(reinterpret_cast<char*>(digest), sizeof(digest));
    }
    return digests;
  }

private:
  std::string m_dir;
  std::vector<std::string> m_paths;
  std::vector<uint64_t> m_sizes;
  std::vector<vandrel::SocketFile> m_files;
  uint64_t m_total = 0;
};

struct Settings {
  const char* name;
  uint32_t interval;    // microseconds
  uint32_t read_ahead;  // bytes
};

// One check of every piece, driven the way a client drives the library:
// wait for next_timeout(), then perform().
class Check {
public:
  Check(const Torrent& torrent, uint32_t piece_size, const Settings& settings, const std::vector<std::string>& expected)
      : m_torrent(torrent),
        m_pieceSize(piece_size),
        m_expected(expected),
        m_checker(&m_list) {
    m_list.resize(torrent.piece_count(piece_size));
    m_manager.insert(&m_list);
    m_list.slot_create_chunk() = [this](uint32_t index, int prot) {
      return m_torrent.create_chunk(m_pieceSize, index, prot);
    };

    m_queue.set_interval(settings.interval);
    m_queue.set_read_ahead(settings.read_ahead);

    m_checker.ranges().insert(0, m_list.size());
    m_checker.delay_checked().set_slot(ulex::mem_fn(this, &Check::receive_done));
    m_checker.slot_check() = [this](vandrel::ChunkHandle handle) {
      m_queue.push_back(
        handle, reinterpret_cast<const vandrel::DownloadWrapper*>(this),
        [this](vandrel::ChunkHandle h, const char* digest) { receive_hash(h, digest); },
        [this](vandrel::ChunkHandle h, const std::string&) { receive_hash(h, nullptr); });
    };
  }

  ~Check() {
    m_checker.clear();
    m_list.clear();
    m_manager.erase(&m_list);
  }

  // Seconds from start to the end of the check.
  double run() {
    Clock::time_point start = Clock::now();
    vandrel::cachedTime = ulex::timer::current();
    m_checker.start(false);

    while (!m_done) {
      int64_t wait = vandrel::next_timeout();
      timeval timeout = {time_t(wait / 1000000), suseconds_t(wait % 1000000)};
      ::select(0, nullptr, nullptr, nullptr, &timeout);
      vandrel::perform();
    }

    m_checker.confirm_checked();
    return seconds_since(start);
  }

  uint32_t mismatches() const { return m_mismatches; }

private:
  void receive_hash(vandrel::ChunkHandle handle, const char* digest) {
    if (digest == nullptr || std::memcmp(digest, m_expected[handle.index()].data(), 20) != 0)
      m_mismatches++;

    m_list.release(&handle);
    m_checker.receive_chunkdone();
  }

  void receive_done() { m_done = true; }

  const Torrent& m_torrent;
  uint32_t m_pieceSize;
  const std::vector<std::string>& m_expected;
  vandrel::ChunkManager m_manager;
  vandrel::ChunkList m_list;
  vandrel::HashQueue m_queue;
  vandrel::HashTorrent m_checker;
  uint32_t m_mismatches = 0;
  bool m_done = false;
};

double
megabytes_per_second(uint64_t bytes, double seconds) {
  return double(bytes) / 1e6 / seconds;
}

double
time_command(const std::string& command) {
  Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int
main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  std::string parent = "/tmp";

  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0)
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0)
      parent = argv[i + 1];
  }

  std::printf("writing %llu MiB of random data in 4 files\n", static_cast<unsigned long long>(size_mib));
  Torrent torrent(parent, size_mib << 20);

  std::string files;
  for (const std::string& path : torrent.paths())
    files += " '" + path + "'";

  // Into the page cache, and the command's first start out of the way.
  time_command("cat" + files + " > /dev/null");
  time_command("openssl dgst -sha1 /dev/null > /dev/null");

  double openssl_seconds = time_command("openssl dgst -sha1" + files + " > /dev/null");
  double openssl_rate = megabytes_per_second(torrent.total(), openssl_seconds);

  const Settings settings[] = {
    {"default settings (5 ms, 10 MiB read-ahead)", 5000, 10 << 20},
    {"fastest settings (1 ms, 64 MiB read-ahead)", 1000, 64 << 20},
  };

  std::printf("\n%-48s %10s %10s %s\n", "", "seconds", "MB/s", "of openssl");
  std::printf("%-48s %10.3f %10.1f\n", "openssl dgst -sha1 over the files", openssl_seconds, openssl_rate);

  bool all_match = true;

  for (uint32_t piece_size : {256u << 10, 1u << 20}) {
    Clock::time_point start = Clock::now();
    std::vector<std::string> expected = torrent.read_digests(piece_size);
    double read_seconds = seconds_since(start);

    std::printf("\npieces of %u KiB (%u pieces)\n", piece_size >> 10, torrent.piece_count(piece_size));
    std::printf("  %-46s %10.3f %10.1f %9.2f\n", "SHA-1 over read(), in process", read_seconds,
                megabytes_per_second(torrent.total(), read_seconds),
                megabytes_per_second(torrent.total(), read_seconds) / openssl_rate);

    for (const Settings& s : settings) {
      Check check(torrent, piece_size, s, expected);
      double seconds = check.run();
      double rate = megabytes_per_second(torrent.total(), seconds);

      std::printf("  %-46s %10.3f %10.1f %9.2f%s\n", s.name, seconds, rate, rate / openssl_rate,
                  check.mismatches() == 0 ? "" : "  DIGEST MISMATCH");
      all_match = all_match && check.mismatches() == 0;
    }
  }

  std::printf("\n%s\n", all_match ? "every piece digest matched" : "some piece digests did not match");
  return all_match ? 0 : 1;
}
