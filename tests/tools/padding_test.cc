// Torrents whose files are aligned to pieces by padding files, hybrid ones
// among them, through the client: "info" shows the padding apart from the
// files, "check" finds data laid out without padding files complete, and a
// download from a seed writes the files alone, with the seed's bytes, and
// its next run trusts them.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/padded_torrent.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

// The bytes of the file at path.
std::string
file_bytes(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Every path below dir, relative to it, files and directories alike.
std::vector<std::string>
tree_of(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    paths.push_back(std::filesystem::relative(entry.path(), dir).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

class PaddingTest : public ::testing::TestWithParam<PaddedLayout> {
protected:
  void SetUp() override {
    m_torrent = GetParam().torrent("padded");
    const vandrel::Object metainfo = m_torrent.create(m_data, 7);
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write("t.torrent", bytes.str());
  }

  RunResult vandrel(std::vector<std::string> args) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    return run_program(args, m_dir / "out.txt", m_dir / "err.txt", 60);
  }

  // The paths a download of the torrent leaves below dir/padded: the files
  // and their directories, no padding.
  std::vector<std::string> expected_tree() const {
    std::vector<std::string> paths;
    for (const auto& file : m_torrent.files)
      for (size_t slash = 0; slash != std::string::npos;) {
        slash = file.first.find('/', slash == 0 ? 0 : slash + 1);
        const std::string path = file.first.substr(0, slash);
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
          paths.push_back(path);
      }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::string torrent() const { return m_dir / "t.torrent"; }

  PaddedTorrent m_torrent;
  TempDir m_dir;
  TempDir m_data;  // the seed's files, no padding among them
};

TEST_P(PaddingTest, info_shows_the_padding_apart_from_the_files) {
  ASSERT_GT(m_torrent.padding_count, 0u);
  const RunResult text = vandrel({"info", torrent()});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string count = std::to_string(m_torrent.padding_count);
  EXPECT_NE(text.out.find("files:      " + std::to_string(m_torrent.files.size()) + ", plus " + count +
                          " padding file" + (m_torrent.padding_count == 1 ? " of " : "s of ")),
            std::string::npos)
    << text.out;
  EXPECT_NE(text.out.find(std::to_string(m_torrent.padding_bytes) + " bytes)"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(".pad"), std::string::npos) << text.out;

  const RunResult json = vandrel({"info", "--json", torrent()});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json summary = nlohmann::json::parse(json.out);
  ASSERT_EQ(summary["files"].size(), m_torrent.files.size()) << json.out;
  for (size_t i = 0; i < m_torrent.files.size(); ++i)
    EXPECT_EQ(summary["files"][i]["path"], m_torrent.files[i].first);
  EXPECT_EQ(summary["padding_files"].size(), m_torrent.padding_count);
  EXPECT_EQ(summary["padding_size"], m_torrent.padding_bytes);
  EXPECT_EQ(summary["total_size"], m_torrent.data.size());
}

TEST_P(PaddingTest, check_finds_data_without_padding_files_complete) {
  const RunResult check = vandrel({"check", torrent(), m_data.path()});
  const std::string pieces = std::to_string(m_torrent.data.size() / m_torrent.piece_length +
                                            (m_torrent.data.size() % m_torrent.piece_length != 0));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(pieces + "/" + pieces + " pieces"), std::string::npos) << check.out;
  EXPECT_EQ(tree_of(m_data / "padded"), expected_tree());
}

TEST_P(PaddingTest, download_from_a_seed_writes_the_files_alone) {
  Child seed({VANDREL_CLI_PATH, "seed", torrent(), m_data.path(), "--port", "0"}, m_dir / "seed.txt");
  const uint16_t port = listening_port(m_dir / "seed.txt");
  ASSERT_NE(port, 0) << m_dir.read("seed.txt");

  const std::string out = m_dir / "out";
  const std::string state = m_dir / "state";
  const RunResult get = vandrel(
    {"get", torrent(), "-o", out, "--port", "0", "--state", state, "--peer", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(tree_of(out + "/padded"), expected_tree());
  for (const auto& file : m_torrent.files)
    EXPECT_TRUE(file_bytes(out + "/padded/" + file.first) == file_bytes(m_data / ("padded/" + file.first)))
      << file.first;
  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");

  // The saved state vouches for the pieces that hold padding as for the
  // rest: a second run, with no peer, hashes nothing and is complete.
  const RunResult again = vandrel({"get", torrent(), "-o", out, "--port", "0", "--state", state, "--verbose"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("padded: hashed 0 pieces"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("padded  100.0%"), std::string::npos) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PaddingTest, ::testing::ValuesIn(padded_layouts()),
                         [](const ::testing::TestParamInfo<PaddedLayout>& info) { return info.param.label; });

}  // namespace
