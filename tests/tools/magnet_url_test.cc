// "vandrel get" of magnet links and the torrent files that get, info and
// check fetch by URL, run as programs: a magnet link completes from a
// "vandrel seed" on loopback given by the link's x.pe or by --peer, keeps
// its torrent file for the next run and writes it to --save-torrent; a URL
// is fetched from a loopback HTTP server, redirects followed, its failures
// named; the link that info prints reads back as the torrent's.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "protocol/extension_wire.h"
#include "protocol/handshake_support.h"
#include "support/child.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/magnet.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using http_server::answer;
using http_server::TestServer;

namespace {

vandrel::Object
parse(const std::string& bytes) {
  std::istringstream in(bytes);
  vandrel::Object object;
  in >> object;
  EXPECT_FALSE(in.fail());
  return object;
}

std::string
encode(const vandrel::Object& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

std::string
read_file(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The bytes of hexadecimal text.
std::string
from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The line of standard error that reports the error, without "vandrel: ".
std::string
error_line(const std::string& err) {
  const size_t start = err.find("vandrel: ");
  if (start == std::string::npos)
    return "(no error line) " + err;
  return err.substr(start + 9, err.find('\n', start) - start - 9);
}

class MagnetUrlTest : public ::testing::Test {
protected:
  // A torrent of two files in m_data, its file in m_dir/tree.torrent, with
  // trackers that never answer.
  void SetUp() override {
    TestTorrent files;
    files.name = "tree";
    files.files = {{"a", 70000}, {"sub/b", 50001}};
    vandrel::Object metainfo = files.create(m_data);
    m_info = encode(metainfo.get_key("info"));
    m_hash =
      vandrel::hash_string_to_hex(vandrel::HashString::from_string(vandrel::object_sha1(&metainfo.get_key("info"))));
    m_data_bytes = files.data;
    m_torrent = encode(metainfo);
    m_dir.write("tree.torrent", m_torrent);
  }

  RunResult vandrel(std::vector<std::string> args, int seconds = 60) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    return run_program(args, m_dir / "out.txt", m_dir / "err.txt", seconds);
  }

  std::string magnet(const std::string& extra = "") const {
    return "magnet:?xt=urn:btih:" + m_hash + "&dn=tree" + extra;
  }

  // Both files of the download in directory hold the torrent's bytes.
  void expect_data(const std::string& directory) const {
    const std::string bytes = read_file(directory + "/a") + read_file(directory + "/sub/b");
    EXPECT_TRUE(bytes == m_data_bytes) << bytes.size() << " bytes in " << directory;
  }

  TempDir m_dir;
  TempDir m_data;      // the seed's
  TempDir m_out;       // the downloads'
  TempDir m_state;     // --state of the downloads
  std::string m_hash;  // hex
  std::string m_info;  // the bencoded info dictionary
  std::string m_data_bytes;
  std::string m_torrent;
};

// Given by the link's x.pe or by --peer, the seed gives the metadata and
// then the data; the torrent file is kept and saved, and the next run of
// the link starts from the kept file, without a peer to ask. A kept file
// that is damaged is ignored, and replaced.
TEST_F(MagnetUrlTest, get_magnet_completes_from_a_seed_and_keeps_its_torrent_file) {
  const struct {
    const char* label;
    bool by_x_pe;
  } cases[] = {{"x.pe", true}, {"--peer", false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = m_out / c.label;
    const std::string state = m_state / c.label;
    const std::string saved = m_dir / (std::string(c.label) + ".torrent");
    Child seed(
      {VANDREL_CLI_PATH, "seed", m_dir / "tree.torrent", m_data.path(), "--port", "0", "--state", m_state / "seed"},
      m_dir / "seed.txt", 120);
    const std::string peer = "127.0.0.1:" + std::to_string(listening_port(m_dir / "seed.txt"));
    ASSERT_NE(peer, "127.0.0.1:0") << m_dir.read("seed.txt");
    const std::string kept = state + "/torrents/" + m_hash + ".torrent";
    if (!c.by_x_pe) {
      std::filesystem::create_directories(state + "/torrents");
      ::chmod(state.c_str(), 0700);
      ::chmod((state + "/torrents").c_str(), 0700);
      std::ofstream(kept) << "d4:infoi1ee";
      ::chmod(kept.c_str(), 0600);
    }

    std::vector<std::string> args = {"get",
                                     c.by_x_pe ? magnet("&x.pe=" + peer) : magnet(),
                                     "-o",
                                     out,
                                     "--port",
                                     "0",
                                     "--state",
                                     state,
                                     "--save-torrent",
                                     saved};
    if (!c.by_x_pe)
      args.insert(args.end(), {"--peer", peer});
    const RunResult first = vandrel(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("tree  fetching metadata ("), std::string::npos) << first.err;
    EXPECT_EQ(first.err.find("tree: ignoring " + kept) != std::string::npos, !c.by_x_pe) << first.err;
    expect_data(out + "/tree");

    // The kept file and the saved one are the torrent's metainfo, its
    // owner's alone.
    for (const std::string& path : {kept, saved}) {
      SCOPED_TRACE(path);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const vandrel::Object metainfo = parse(read_file(path));
      ASSERT_TRUE(metainfo.is_map() && metainfo.has_key_map("info"));
      EXPECT_EQ(encode(metainfo.get_key("info")), m_info);
    }

    // Without the seed, the next run starts from the kept file with the
    // resume data, and writes --save-torrent from it.
    seed.signal(SIGTERM);
    ASSERT_EQ(seed.wait(10), 143);
    std::filesystem::remove(saved);
    const RunResult second =
      vandrel({"get", magnet(), "-o", out, "--port", "0", "--state", state, "--save-torrent", saved, "-v"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.find("fetching metadata"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("tree: hashed 0 pieces"), std::string::npos) << second.err;
    EXPECT_TRUE(read_file(saved) == read_file(kept));
  }
}

// Stopped while it fetches the metadata, get says how to go on, and saves
// neither a torrent file nor resume data.
TEST_F(MagnetUrlTest, get_magnet_stopped_before_its_metadata) {
  Child get(
    {VANDREL_CLI_PATH, "get", magnet(), "-o", m_out.path(), "--port", "0", "--no-dht", "--state", m_state.path()},
    m_dir / "get.txt");
  bool fetching = false;
  for (int i = 0; i < 400 && !fetching; ++i) {
    ::usleep(50000);
    fetching = m_dir.read("get.txt").find("tree  fetching metadata (0 peers)") != std::string::npos;
  }
  ASSERT_TRUE(fetching) << m_dir.read("get.txt");

  get.signal(SIGTERM);
  EXPECT_EQ(get.wait(10), 143);
  const std::string err = m_dir.read("get.txt");
  EXPECT_NE(err.find("\nstopped; run the same command again to resume\n"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(m_state / ("torrents/" + m_hash + ".torrent")));
  EXPECT_FALSE(std::filesystem::exists(m_state / ("resume/" + m_hash + ".resume")));
}

// A torrent file given with a magnet link that no peer answers is checked
// and downloaded while the link's metadata is still being fetched; stopped
// then, get says how to resume the link's download.
TEST_F(MagnetUrlTest, torrent_file_completes_while_a_magnet_link_fetches) {
  Child seed(
    {VANDREL_CLI_PATH, "seed", m_dir / "tree.torrent", m_data.path(), "--port", "0", "--state", m_state / "seed"},
    m_dir / "seed.txt", 120);
  const uint16_t port = listening_port(m_dir / "seed.txt");
  ASSERT_NE(port, 0) << m_dir.read("seed.txt");
  Child get({VANDREL_CLI_PATH, "get", "magnet:?xt=urn:btih:" + std::string(40, 'e') + "&dn=lost",
             m_dir / "tree.torrent", "-o", m_out.path(), "--port", "0", "--no-dht", "--state", m_state / "get",
             "--peer", "127.0.0.1:" + std::to_string(port)},
            m_dir / "get.txt", 120);
  bool complete = false;
  for (int i = 0; i < 600 && !complete; ++i) {
    ::usleep(50000);
    complete = m_dir.read("get.txt").find("tree  100.0%") != std::string::npos;
  }
  ASSERT_TRUE(complete) << m_dir.read("get.txt");

  get.signal(SIGINT);
  EXPECT_EQ(get.wait(10), 130);
  const std::string err = m_dir.read("get.txt");
  EXPECT_NE(err.find("lost  fetching metadata (0 peers)"), std::string::npos) << err;
  EXPECT_NE(err.find("\ntree: complete, 117.2 KiB downloaded"), std::string::npos) << err;
  EXPECT_NE(err.find("\nstopped; run the same command again to resume\n"), std::string::npos) << err;
  expect_data(m_out / "tree");
}

// Metadata whose SHA-1 is the link's info hash but that is no valid
// torrent ends get with the reason, as a bad torrent file does. The peer
// that sends it is the test's own, connected to get's port.
TEST_F(MagnetUrlTest, get_magnet_of_invalid_metadata_ends_with_the_reason) {
  const std::string info = "d6:lengthi5e4:name1:x12:piece lengthi0e6:pieces20:" + std::string(20, '\0') + "e";
  const std::string hash = sha1_hex(info);
  Child get({VANDREL_CLI_PATH, "get", "magnet:?xt=urn:btih:" + hash + "&dn=bad", "-o", m_out.path(), "--port", "0",
             "--no-dht", "--state", m_state.path()},
            m_dir / "get.txt");
  const uint16_t port = listening_port(m_dir / "get.txt");
  ASSERT_NE(port, 0) << m_dir.read("get.txt");

  constexpr uint8_t peer_metadata_id = 3;
  handshake_test::RawPeer peer(handshake_test::RawPeer::connect_from(INADDR_LOOPBACK, port));
  peer.send(handshake_test::wire_handshake(from_hex(hash), handshake_test::peer_id, handshake_test::ext_reserved) +
            handshake_test::ext_message(0, "d1:md11:ut_metadatai" + std::to_string(peer_metadata_id) +
                                             "ee13:metadata_sizei" + std::to_string(info.size()) + "ee"));
  // Answers the first request for the metadata with all of it.
  size_t at = 0;
  bool asked = false;
  for (int i = 0; i < 400 && !asked && !peer.closed(); ++i) {
    ::usleep(50000);
    peer.pump();
    if (at == 0 && peer.received().size() >= 68)
      at = 68;
    for (const std::string& m : handshake_test::take_wire_messages(peer.received(), &at))
      asked = asked || (m.size() >= 2 && m[0] == 20 && uint8_t(m[1]) == peer_metadata_id);
  }
  ASSERT_TRUE(asked) << m_dir.read("get.txt");
  peer.send(handshake_test::ext_message(
    vandrel::extension_wire::local_ut_metadata_id,
    vandrel::extension_wire::write_metadata_data(0, uint32_t(info.size()), info.data(), uint32_t(info.size()))));

  EXPECT_EQ(get.wait(20), 2) << m_dir.read("get.txt");
  EXPECT_EQ(error_line(m_dir.read("get.txt")), "bad: Torrent has an invalid \"piece length\".");
}

// A magnet link of a torrent that a torrent file given too names is the
// same download: the data already there completes it at once, with one
// status line.
TEST_F(MagnetUrlTest, magnet_of_a_torrent_given_is_the_same_download) {
  const RunResult result = vandrel({"get", magnet("&x.pe=127.0.0.1:1"), m_dir / "tree.torrent", "-o", m_data.path(),
                                    "--port", "0", "--state", m_state.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  const size_t line = result.err.find("tree  100.0%");
  ASSERT_NE(line, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("tree  ", line + 1), std::string::npos) << result.err;
}

TEST_F(MagnetUrlTest, bad_magnet_links_are_refused) {
  const std::string hex = m_hash;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
    {{"get", "magnet:?dn=x&tr=udp://t:1"}, "magnet link: it has no info hash (xt=urn:btih:...)"},
    {{"get", "magnet:?xt=urn:btih:" + hex.substr(2)},
     "magnet link: the info hash has 38 digits; it needs 40 hexadecimal or 32 base32 digits"},
    {{"get", "magnet:?xt=urn:btmh:1220" + hex + hex.substr(0, 24)},
     "magnet link: v2-only magnet links (urn:btmh) are not supported; a v1 hash (urn:btih) is needed"},
    {{"get", magnet(), "magnet:?xt=urn:btih:" + std::string(40, 'e'), "--save-torrent", m_dir / "x.torrent"},
     "--save-torrent takes a single magnet link; 2 were given"},
    {{"get", magnet(), "--save-torrent", m_dir / "missing/x.torrent"},
     "--save-torrent " + m_dir / "missing/x.torrent: " + m_dir / "missing is no directory"},
    {{"info", magnet()}, "magnet links are taken by get only; give the torrent file instead"},
    {{"check", magnet(), m_data.path()}, "magnet links are taken by get only; give the torrent file instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = c.args;
    if (args[0] == "get")
      args.insert(args.end(), {"-o", m_out.path(), "--port", "0", "--state", m_state.path()});
    const RunResult result = vandrel(args, 20);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(error_line(result.err), c.error);
  }
}

// What info prints as the torrent's magnet link reads back as its hash,
// name and trackers.
TEST_F(MagnetUrlTest, magnet_link_of_info_reads_back) {
  vandrel::Object metainfo = parse(m_torrent);
  metainfo.get_key("info").insert_key("name", std::string("a name+with %, & and \xc3\xa9"));
  const std::vector<std::string> trackers = {"udp://t1.test:6969/announce", "http://t2.test/a?x=1&y=a+b"};
  vandrel::Object groups = vandrel::Object::create_list();
  for (const std::string& url : trackers) {
    groups.as_list().push_back(vandrel::Object::create_list());
    groups.as_list().back().as_list().push_back(vandrel::Object(url));
  }
  metainfo.insert_key("announce-list", groups);
  metainfo.insert_key("announce", trackers[0]);
  m_dir.write("named.torrent", encode(metainfo));
  const std::string hash =
    vandrel::hash_string_to_hex(vandrel::HashString::from_string(vandrel::object_sha1(&metainfo.get_key("info"))));

  const RunResult result = vandrel({"info", "--json", "--show-secrets", m_dir / "named.torrent"});
  ASSERT_EQ(result.status, 0) << result.err;
  const vandrel::MagnetLink link = vandrel::parse_magnet_link(nlohmann::json::parse(result.out)["magnet"]);
  EXPECT_EQ(vandrel::hash_string_to_hex(link.info_hash), hash);
  EXPECT_EQ(link.name, "a name+with %, & and \xc3\xa9");
  EXPECT_EQ(link.trackers, trackers);
  EXPECT_TRUE(link.peers.empty());
}

// get, info and check fetch a torrent file by URL, following a redirect,
// and name the URL with the reason when they cannot.
TEST_F(MagnetUrlTest, torrent_file_by_url) {
  const std::string torrent = m_torrent;
  TestServer server([torrent](const std::string& target) -> std::optional<std::string> {
    if (target == "/tree.torrent?k=1")
      return answer("200 OK", torrent);
    if (target == "/moved")
      return answer("302 Found", "", true, "Location: /tree.torrent?k=1\r\n");
    if (target == "/loop")
      return answer("302 Found", "", true, "Location: /loop\r\n");
    if (target == "/huge")
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 67108865\r\n\r\n") +
             std::string(1 << 16, 'd');
    if (target == "/text?passkey=3")
      return answer("200 OK", "not a torrent\n");
    return answer("404 Not Found", "");
  });
  const std::string url = server.url("/tree.torrent?k=1");

  const RunResult info = vandrel({"info", "--json", server.url("/moved")}, 30);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["info_hash"], m_hash);
  EXPECT_EQ(vandrel({"check", url, m_data.path()}, 30).status, 0);
  const RunResult get = vandrel({"get", url, "-o", m_data.path(), "--port", "0", "--state", m_state.path()}, 30);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.err.find("tree  100.0%"), std::string::npos) << get.err;

  const struct {
    std::string url;
    std::string error;
  } cases[] = {
    // The query, which may hold a passkey, is not shown.
    {server.url("/gone?passkey=2"), server.url("/gone?\u2026: HTTP 404 Not Found")},
    {server.url("/text?passkey=3"), server.url("/text?\u2026: not a torrent file: the bencode is malformed or cut short")},
    {server.url("/loop"), server.url("/loop") + ": Maximum (5) redirects followed"},
    {server.url("/huge"), server.url("/huge") + ": larger than 64 MiB, the limit for a torrent file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", c.url}, std::vector<std::string>{"check", c.url, m_data.path()}}) {
      const RunResult result = vandrel(args, 30);
      EXPECT_EQ(result.status, 2) << result.err;
      EXPECT_EQ(error_line(result.err), c.error);
    }
  }
}

}  // namespace
