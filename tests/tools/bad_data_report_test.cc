// What "vandrel get" tells of a peer that sends data failing the hash
// check: each piece that failed, once, and with --verbose which peer was
// banned and why, in place of a bare "disconnected". The peer is a seed of
// the test's own on the plaintext wire, on 127.0.0.2, that sends every
// block inverted; it alone sends whole pieces, so the first piece that
// fails bans it.

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire_seed.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace handshake_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t bad_host = INADDR_LOOPBACK + 1;  // 127.0.0.2
constexpr uint32_t piece_count = 8;

TEST(BadDataReportTest, failed_pieces_and_the_ban_are_told) {
  TempDir dir;
  TestTorrent files;
  files.name = "bad.bin";
  files.piece_length = 65536;
  files.single_size = piece_count * files.piece_length;
  const vandrel::Object metainfo = files.create(dir);
  std::ostringstream bytes;
  bytes << metainfo;
  dir.write("bad.torrent", bytes.str());
  const std::string info_hash = vandrel::object_sha1(&metainfo.get_key("info"));
  std::vector<uint32_t> all;
  for (uint32_t index = 0; index != piece_count; ++index)
    all.push_back(index);

  const std::regex failed_line("bad\\.bin: piece ([0-9]+) failed its hash check");
  const std::regex ban_line(
    "bad\\.bin: peer 127\\.0\\.0\\.2:[0-9]+ banned: it alone sent a piece that failed its hash check");

  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "normal");
    // A download and state of its own: the saved state keeps the ban.
    const std::string run = verbose ? "verbose" : "normal";
    std::vector<std::string> args{VANDREL_CLI_PATH, "get",    dir / "bad.torrent",    "-o",         dir / run,
                                  "--state",        dir / (run + ".state"), "--port", "0", "--no-dht"};
    if (verbose)
      args.push_back("--verbose");
    const std::string err_file = run + ".err";
    Child get(args, dir / err_file, 60);
    const uint16_t port = listening_port(dir / err_file);
    ASSERT_NE(port, 0) << dir.read(err_file);

    WireSeed bad(bad_host, port, info_hash, chunk_bits(piece_count, all), files.data, files.piece_length,
                 [](const vandrel::Piece&) { return WireSeed::answer_corrupt; });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    const auto told = [&] { return std::regex_search(dir.read(err_file), failed_line); };
    while (!(bad.closed() && told()) && Clock::now() < deadline) {
      bad.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(bad.closed()) << "the bad peer was not dropped\n" << dir.read(err_file);

    get.signal(SIGINT);
    EXPECT_EQ(get.wait(10), 130) << dir.read(err_file);

    const std::string err = dir.read(err_file);
    std::map<uint32_t, int> failed;  // piece, lines that told its failure
    int bans = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, failed_line))
        failed[uint32_t(std::stoul(match[1]))]++;
      bans += std::regex_match(line, ban_line);
    }
    EXPECT_FALSE(failed.empty()) << err;
    for (const auto& piece : failed)
      EXPECT_EQ(piece.second, 1) << "piece " << piece.first << "\n" << err;
    EXPECT_EQ(bans, verbose ? 1 : 0) << err;
    EXPECT_EQ(err.find(" disconnected"), std::string::npos) << "the ban is its disconnection\n" << err;
  }
}

}  // namespace
