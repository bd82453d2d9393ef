#ifndef VANDREL_TESTS_SUPPORT_SHARE_H
#define VANDREL_TESTS_SUPPORT_SHARE_H

// What the tests on hosts of their own hand between programs: one file of
// random bytes, its torrent made by "vandrel make", the torrent's info hash
// and a fresh opentracker on a host that serves it.

#include <algorithm>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/netns.h"
#include "support/opentracker.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

// The SHA-1 of the file at path, in lower-case hex, read a MiB at a time;
// empty when it cannot be read.
inline std::string
file_sha1(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input)
    return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (input.read(buffer.data(), buffer.size()) || input.gcount() > 0)
    EVP_DigestUpdate(context, buffer.data(), input.gcount());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(reinterpret_cast<const char*>(digest)));
}

// The announce URL of an opentracker on host's address and port.
inline std::string
announce_url(const NetnsHost& host, uint16_t port) {
  return "http://" + host.address + ":" + std::to_string(port) + "/announce";
}

// size random bytes in dir/seed/data.bin and their torrent dir/t.torrent,
// in pieces of piece_size ("vandrel make --piece-size"), naming announce
// as its tracker when not empty.
struct Share {
  // Throws std::runtime_error when a step fails.
  Share(const TempDir& dir, size_t data_size, const std::string& announce, const std::string& piece_size = "1M")
      : size(data_size),
        seed_dir(dir / "seed"),
        data(dir / "seed/data.bin"),
        torrent(dir / "t.torrent") {
    if (::mkdir(seed_dir.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make " + seed_dir);
    write_random();
    sha1 = file_sha1(data);
    std::vector<std::string> make{VANDREL_CLI_PATH, "make", data, "-o", torrent, "--piece-size", piece_size};
    if (!announce.empty())
      make.insert(make.end(), {"--tracker", announce});
    const RunResult made = run_program(make, dir / "make.out", dir / "make.err", 120);
    if (made.status != 0)
      throw std::runtime_error("vandrel make failed: " + made.err);
    std::istringstream bytes(dir.read("t.torrent"));
    vandrel::Object metainfo;
    bytes >> metainfo;
    info_hash = vandrel::object_sha1(&metainfo.get_key("info"));
    hex_hash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()));
  }

  // A fresh opentracker on host at port that serves the torrent, ended
  // after seconds. Throws std::runtime_error when it does not start.
  std::unique_ptr<Opentracker> start_tracker(const NetnsHost& host, uint16_t port, int seconds) const {
    return std::unique_ptr<Opentracker>(new Opentracker(port, {hex_hash}, seconds, host.address, host.exec()));
  }

  size_t size;
  std::string seed_dir;   // the directory that holds the data
  std::string data;       // the file of random bytes
  std::string torrent;    // its torrent file
  std::string sha1;       // the data's SHA-1, hex
  std::string info_hash;  // raw
  std::string hex_hash;

private:
  void write_random() const {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(data, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    for (size_t done = 0; done < size && random.read(buffer.data(), buffer.size()); done += buffer.size())
      out.write(buffer.data(), std::min(buffer.size(), size - done));
    out.close();
    if (!random || !out)
      throw std::runtime_error("writing " + data + " failed");
  }
};

#endif
