// "vandrel info" and "vandrel check" run as programs on torrents that
// tools written elsewhere made: mktorrent and transmission-create write the
// torrents, transmission-show and the raw bytes of the files say what
// "info" must report, and changed bytes say which pieces "check" must name.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/bencode_span.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using nlohmann::json;
using vandrel::Object;

namespace {

// The order matters: locate() walks these lengths to turn a torrent offset into a file, and the
// comparisons with listed_files() are order-sensitive too. In the list given to write_tree() an
// empty path stands for the root itself.
typedef std::vector<std::pair<std::string, uint64_t>> file_sizes;  // path, length
// Outer order is the order of the groups and is compared as it stands; within a group the URLs are
// sorted before a comparison.
typedef std::vector<std::vector<std::string>> tracker_groups;

// Reads one bencoded value from the start of the bytes. Malformed input is a non-fatal test
// failure, so the caller goes on with whatever the stream left in the object.
Object
parse(const std::string& bytes) {
  std::istringstream in(bytes);
  Object object;
  in >> object;
  EXPECT_FALSE(in.fail());
  return object;
}

// Counterpart of parse(), used to write a metainfo back after a test has built or changed it. A
// change inside "info" gives the torrent another info hash, one outside of it does not.
std::string
encode(const Object& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

// The value after "  Hash: " in transmission-show's output.
std::string
shown_hash(const std::string& output) {
  // The label is 8 characters long and a SHA-1 in hex is 40. Without the label the placeholder
  // makes the comparison fail with readable text, where substr() past the end would throw.
  const size_t pos = output.find("  Hash: ");
  return pos == std::string::npos ? "(no hash)" : output.substr(pos + 8, 40);
}

// The files the metainfo lists, in its order: '/'-joined paths below the
// name, or the name of a single file.
file_sizes
listed_files(const Object& info) {
  // A "length" directly in the info dictionary marks a single-file torrent; in a multi-file one
  // the lengths sit in the entries of "files". The single file is returned under its name, which
  // is how locate() recognises it.
  if (info.has_key("length"))
    return {{info.get_key_string("name"), uint64_t(info.get_key_value("length"))}};
  file_sizes files;
  for (const Object& file : info.get_key_list("files")) {
    // The separator goes in front of each component but the first: "sub", "deeper", "c" become
    // "sub/deeper/c".
    std::string joined;
    for (const Object& component : file.get_key_list("path"))
      joined += (joined.empty() ? "" : "/") + component.as_string();
    files.emplace_back(joined, file.get_key_value("length"));
  }
  return files;
}

// The announce groups of the metainfo, each sorted: the library may shuffle
// the trackers of a group.
tracker_groups
listed_groups(const Object& metainfo) {
  tracker_groups groups;
  // "announce-list" wins over "announce" when both are there. A lone "announce" counts as one
  // group with one URL, and a torrent with neither gives no groups.
  if (metainfo.has_key_list("announce-list")) {
    for (const Object& group : metainfo.get_key_list("announce-list")) {
      groups.emplace_back();
      for (const Object& url : group.as_list())
        groups.back().push_back(url.as_string());
    }
  } else if (metainfo.has_key("announce")) {
    groups.push_back({metainfo.get_key_string("announce")});
  }
  // Sorts inside each group only; sorting the groups themselves would hide a wrong group order.
  for (auto& group : groups)
    std::sort(group.begin(), group.end());
  return groups;
}

// A metainfo whose data "info" never reads: a directory of the files, with
// their lengths, in pieces of 4 MiB with digests of zeros, and the trackers
// one to a group.
Object
dataless_metainfo(const std::string& name, const file_sizes& files, const std::vector<std::string>& trackers) {
  // 4 << 20 is 4194304 bytes. Large pieces keep the digest string small even for files of more
  // than a GiB that exist as numbers only.
  const uint64_t piece = uint64_t(4) << 20;
  Object info = Object::create_map();
  Object list = Object::create_list();
  uint64_t total = 0;
  for (const auto& file : files) {
    Object entry = Object::create_map();
    entry.insert_key("length", int64_t(file.second));
    Object path = Object::create_list();
    // Splits at '/'. For "dir/b" the first round finds end = 3 and takes "dir", the second starts
    // at 4, finds no slash and takes the rest. The step after that wraps start to 0, which does no
    // harm because the condition has already ended the loop.
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = file.first.find('/', start);
      path.as_list().push_back(Object(file.first.substr(start, end - start)));
    }
    entry.insert_key("path", path);
    list.as_list().push_back(entry);
    total += file.second;
  }
  info.insert_key("files", list);
  info.insert_key("name", name);
  info.insert_key("piece length", int64_t(piece));
  // Rounds up to whole pieces, 20 bytes of digest each. A total of 1611663870 bytes is 384 full
  // pieces and a rest, so 385 pieces and 7700 bytes. The count must fit the lengths for the
  // metainfo to be consistent.
  info.insert_key("pieces", std::string((total + piece - 1) / piece * 20, '\0'));

  Object metainfo = Object::create_map();
  metainfo.insert_key("info", info);
  Object groups = Object::create_list();
  for (const std::string& url : trackers) {
    groups.as_list().push_back(Object::create_list());
    groups.as_list().back().as_list().push_back(Object(url));
  }
  // Without trackers the key is left out altogether, so that the torrent lacks a tracker list
  // instead of having an empty one.
  if (!trackers.empty())
    metainfo.insert_key("announce-list", groups);
  return metainfo;
}

// The parameters of a magnet link, sorted: the library may shuffle the
// trackers of a group.
std::vector<std::string>
magnet_parameters(const std::string& link) {
  std::vector<std::string> parameters;
  // Cuts at the first line break, since transmission-show ends its output with one and the JSON
  // value has none. With no line break find() gives npos and the whole link is kept.
  std::istringstream in(link.substr(0, link.find('\n')));
  for (std::string parameter; std::getline(in, parameter, '&');)
    parameters.push_back(parameter);
  // After sorting, the order of the parameters no longer counts, but their text does: both links
  // must escape each character the same way. The "magnet:?" prefix stays attached to the first
  // parameter.
  std::sort(parameters.begin(), parameters.end());
  return parameters;
}

// A torrent written by another tool over data in a directory of the test.
struct MadeTorrent {
  // Names the torrent in failure messages through SCOPED_TRACE.
  std::string label;
  std::string torrent;   // path of the torrent file
  // This is the parent of the data: the torrent's own name is looked up below it, for a single
  // file as for a directory.
  std::string data_dir;  // the directory "check" is given
  std::string name;
  // Includes empty files, which the torrent itself need not list. For a single file the path is
  // the name, matching what listed_files() returns.
  file_sizes written;  // the data written below data_dir/name (or data_dir/name itself)
};

// Fixture that runs the programs and prepares their input. googletest builds a new one for each
// test, so the fixed file names used below m_dir belong to one test at a time.
class InfoCheckTest : public ::testing::Test {
protected:
  // run() directs the output of the programs into this directory, so it has to exist before the
  // first run.
  void SetUp() override { std::filesystem::create_directory(m_dir / ".capture"); }

  // Every run captures into the same two files, so runs have to follow one another. The tests use
  // the texts held in the returned result, not the files.
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(args, m_dir / ".capture/out", m_dir / ".capture/err", 30);
  }

  // The arguments are taken by value because the program's path is put in front of them.
  RunResult vandrel(std::vector<std::string> args) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    return run(args);
  }

  // Writes the files below root (a single file when there is one with an
  // empty path) from random data.
  void write_tree(const std::string& root, const file_sizes& files, unsigned seed) const {
    // Each file takes the next seed, so a tree started with seed 10 uses 10 to 13 for its four
    // files. The starting seeds in make_torrents() lie far enough apart that no two files share
    // one.
    for (const auto& file : files) {
      const std::string path = file.first.empty() ? root : root + "/" + file.first;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The temporary stream is closed at the end of the statement, so the bytes are on file
      // before a tool reads them.
      std::ofstream(path, std::ios::binary) << random_bytes(file.second, seed++);
    }
  }

  // One torrent of each kind: either tool, single file and directory, public
  // and private, one or more announce groups, pieces crossing file
  // boundaries, a short last piece, an empty file, an extra key in the info
  // dictionary (mktorrent's source), no tracker.
  std::vector<MadeTorrent> make_torrents() const {
    // The tools' exit codes are checked with EXPECT because the ASSERT macros need a function that
    // returns void. A tool that fails therefore still leaves its entry in the list, and the tests
    // go on to use it.
    std::vector<MadeTorrent> made;
    const std::string data = m_dir / "data";

    write_tree(data + "/one.bin", {{"", 300001}}, 1);
    made.push_back({"mktorrent single", m_dir / "one.torrent", data, "one.bin", {{"one.bin", 300001}}});
    // "-l 15" means pieces of 2^15 = 32768 bytes: 300001 bytes make 9 full pieces and a last one
    // of 5089. The comma puts two URLs into one group, and the second "-a" starts another group.
    EXPECT_EQ(run({"mktorrent", "-l", "15", "-a", "http://a.test/announce,udp://b.test:6969", "-a",
                   "http://c.test/announce?passkey=s3cret", "-o", made.back().torrent, data + "/one.bin"})
                .status,
              0);

    // In pieces of 32768 bytes, "a" ends 4464 bytes into piece 2, which "sub/b" continues; "sub/b"
    // ends in piece 3 and "sub/deeper/c" fills the rest. The total of 136385 bytes leaves 5313 for
    // the last of 5 pieces.
    const file_sizes tree{{"a", 70000}, {"empty", 0}, {"sub/b", 50001}, {"sub/deeper/c", 16384}};
    write_tree(data + "/tree", tree, 10);
    made.push_back({"mktorrent tree, private", m_dir / "tree.torrent", data, "tree", tree});
    EXPECT_EQ(run({"mktorrent", "-p", "-s", "SOURCE", "-l", "15", "-a", "http://p.test/announce", "-o",
                   made.back().torrent, data + "/tree"})
                .status,
              0);

    write_tree(data + "/solo.bin", {{"", 100000}}, 20);
    made.push_back({"transmission single, private", m_dir / "solo.torrent", data, "solo.bin", {{"solo.bin", 100000}}});
    // transmission-create takes the piece size in KiB, so "-s 16" is 16384 bytes: 6 full pieces
    // and one of 1696. Here "-t" is given once per tracker.
    EXPECT_EQ(run({"transmission-create", "-p", "-s", "16", "-t", "http://t1.test/announce", "-t",
                   "http://t2.test/announce", "-o", made.back().torrent, data + "/solo.bin"})
                .status,
              0);

    // The single byte of "x/2.dat" lies at offset 40000, inside piece 2 (32768 to 49151), so that
    // piece spans all three files.
    const file_sizes pack{{"x/1.dat", 40000}, {"x/2.dat", 1}, {"y.dat", 99999}};
    write_tree(data + "/pack", pack, 30);
    made.push_back({"transmission tree", m_dir / "pack.torrent", data, "pack", pack});
    EXPECT_EQ(run({"transmission-create", "-s", "16", "-t", "udp://u.test:80/announce", "-o", made.back().torrent,
                   data + "/pack"})
                .status,
              0);

    // No tracker at all: found through given peers only, and checked all
    // the same.
    write_tree(data + "/bare.bin", {{"", 100000}}, 40);
    made.push_back(
      {"transmission single, no tracker", m_dir / "bare.torrent", data, "bare.bin", {{"bare.bin", 100000}}});
    EXPECT_EQ(run({"transmission-create", "-s", "16", "-o", made.back().torrent, data + "/bare.bin"}).status, 0);
    return made;
  }

  // Binary mode keeps the bytes exact, which the info hash depends on. A file that cannot be
  // opened yields an empty string, not an error.
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir m_dir;
};

// Succeeded, with JSON on standard output.
json
expect_json(const RunResult& result) {
  // Also demands exit code 0, so it does not suit a "check" that finds incomplete pieces and exits
  // with 1; those tests parse the output themselves.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(json::accept(result.out)) << result.out;
  // accept() is asked first because parse() throws on malformed text.
  return json::accept(result.out) ? json::parse(result.out) : json::object();
}

TEST_F(InfoCheckTest, info_agrees_with_the_file_and_transmission_show) {
  for (const MadeTorrent& made : make_torrents()) {
    SCOPED_TRACE(made.label);
    const std::string bytes = read(made.torrent);
    const Object metainfo = parse(bytes);
    const Object& info = metainfo.get_key("info");

    // --show-secrets leaves the passkeys in the URLs, without which the tracker groups and the
    // magnet link could not be compared with the torrent's own.
    const RunResult result = vandrel({"info", made.torrent, "--json", "--show-secrets"});
    EXPECT_EQ(result.err, "");
    const json shown = expect_json(result);

    // Hashes the bytes of the info dictionary as they stand in the file, not a re-encoded copy, so
    // the expected value does not depend on the library that "info" itself uses.
    const std::string hash = sha1_hex(bencode_raw_info(bytes));
    EXPECT_EQ(shown["info_hash"], hash);
    EXPECT_EQ(shown_hash(run({"transmission-show", made.torrent}).out), hash);

    EXPECT_EQ(shown["name"], made.name);
    EXPECT_EQ(shown["piece_length"], info.get_key_value("piece length"));
    // "pieces" is a string of SHA-1 digests, 20 bytes each.
    EXPECT_EQ(shown["piece_count"], info.get_key_string("pieces").size() / 20);
    // A missing key and a value other than 1 both count as public; has_key() comes first so that
    // the value is read only where it exists.
    EXPECT_EQ(shown["private"], info.has_key("private") && info.get_key_value("private") == 1);
    EXPECT_EQ(shown["multi_file"], info.has_key("files"));

    file_sizes files;
    uint64_t total = 0;
    for (const json& file : shown["files"]) {
      files.emplace_back(file["path"].get<std::string>(), file["length"].get<uint64_t>());
      total += file["length"].get<uint64_t>();
    }
    // Compares paths, lengths and order in one go.
    EXPECT_EQ(files, listed_files(info));
    EXPECT_EQ(shown["total_size"], total);
    // Every file with data is listed; a tool may leave empty files out.
    for (const auto& file : made.written) {
      if (file.second != 0) {
        EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file.first;
      }
    }

    tracker_groups groups;
    // The reported group number has to equal the position in the array, and the URLs are sorted
    // here the way listed_groups() sorts its own.
    for (size_t i = 0; i < shown["tracker_groups"].size(); i++) {
      const json& group = shown["tracker_groups"][i];
      EXPECT_EQ(group["group"], i);
      groups.push_back(group["urls"].get<std::vector<std::string>>());
      std::sort(groups.back().begin(), groups.back().end());
    }
    EXPECT_EQ(groups, listed_groups(metainfo));

    // This relies on both tools writing a creator and a creation date.
    EXPECT_EQ(shown["created_by"], metainfo.get_key_string("created by"));
    EXPECT_EQ(shown["creation_date"], metainfo.get_key_value("creation date"));
    EXPECT_EQ(magnet_parameters(shown["magnet"]),
              magnet_parameters(run({"transmission-show", "-m", made.torrent}).out));
  }
}

// The three trackers cover the masking cases: user information with a query, a URL with nothing to
// hide, and a bare "?" with an empty query, which is masked as well. Text and JSON are both masked
// by default; --show-secrets turns that off for the JSON.
TEST_F(InfoCheckTest, info_masks_passkeys_and_user_information) {
  write_tree(m_dir / "data.bin", {{"", 5000}}, 1);
  // Everything below needs this torrent, so a failing mktorrent ends the test here.
  ASSERT_EQ(
    run({"mktorrent", "-l", "15", "-a", "http://user:pw@t.test/announce?passkey=s3cret", "-a",
         "udp://t.test:6969/announce", "-a", "https://t.test/a?", "-o", m_dir / "t.torrent", m_dir / "data.bin"})
      .status,
    0);

  const RunResult text = vandrel({"info", m_dir / "t.torrent"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The leading line break ties the match to the start of a line, and the consecutive lines fix
  // the order of the groups.
  EXPECT_NE(text.out.find("\ntrackers:\n"
                          "  group 0: http://\u2026@t.test/announce?\u2026\n"
                          "  group 1: udp://t.test:6969/announce\n"
                          "  group 2: https://t.test/a?\u2026\n"),
            std::string::npos)
    << text.out;
  EXPECT_NE(text.out.find("\ninfo hash:  " + sha1_hex(bencode_raw_info(read(m_dir / "t.torrent"))) + "\n"),
            std::string::npos)
    << text.out;

  const json masked = expect_json(vandrel({"info", m_dir / "t.torrent", "--json"}));
  EXPECT_EQ(masked["tracker_groups"][0]["urls"][0], "http://\u2026@t.test/announce?\u2026");
  const json full = expect_json(vandrel({"info", m_dir / "t.torrent", "--json", "--show-secrets"}));
  EXPECT_EQ(full["tracker_groups"][0]["urls"][0], "http://user:pw@t.test/announce?passkey=s3cret");

  // Searches the complete outputs, not just the tracker lines, so a secret repeated in the magnet
  // link would be found too. The hex info hash cannot match by chance: neither "s" nor "p" is a
  // hex digit.
  for (const std::string& out : {text.out, masked.dump()}) {
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("pw"), std::string::npos);
  }
}

TEST_F(InfoCheckTest, info_shows_sizes_comment_creator_date_and_magnet) {
  // The lengths sit at the edges of the units: 1023 stays in bytes, 1536 is 1.5 KiB, and 1048575
  // is one byte short of a MiB, which one decimal would round to 1024.0 KiB, so it is shown as 1.0
  // MiB. The zero-length file is listed like the rest.
  Object metainfo =
    dataless_metainfo("spaces & \u00fcn\u00efcode",
                      {{"a", 1536}, {"big", 1610612736}, {"dir/b\x1b[2J c", 1048575}, {"empty", 0}, {"small", 1023}},
                      {"http://user:pw@t.test/announce?passkey=s3cret", "udp://t.test:6969/announce"});
  // Line breaks, a tab, an escape sequence, a bell, bytes that are no
  // UTF-8 and a right-to-left override.
  const std::string comment = "line one\nline two\t\x1b[31mred\x07 \xff\xfe end \xe2\x80\xae!";
  metainfo.insert_key("comment", comment);
  metainfo.insert_key("created by", std::string("maker\r1.0"));
  metainfo.insert_key("creation date", int64_t(1798156740));
  const std::string torrent = m_dir / "t.torrent";
  std::ofstream(torrent, std::ios::binary) << encode(metainfo);
  // Read back from the written file. The comment, creator and date are outside "info" and have no
  // part in this hash.
  const std::string hash = sha1_hex(bencode_raw_info(read(torrent)));

  const std::string masked_magnet = "magnet:?xt=urn:btih:" + hash +
                                    "&dn=spaces%20%26%20%C3%BCn%C3%AFcode"
                                    "&tr=http%3A%2F%2F\u2026%40t.test%2Fannounce%3F\u2026"
                                    "&tr=udp%3A%2F%2Ft.test%3A6969%2Fannounce";
  const RunResult text = vandrel({"info", torrent});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Compared as a whole, so order, alignment and labels are part of what is tested. Control
  // characters, invalid bytes and the right-to-left override come out as visible escapes, each
  // text staying on one line.
  EXPECT_EQ(text.out, "name:       spaces & \u00fcn\u00efcode\n"
                      "info hash:  " +
                        hash +
                        "\n"
                        "pieces:     385 of 4194304 bytes\n"
                        "total size: 1.5 GiB (1611663870 bytes)\n"
                        "private:    no\n"
                        "comment:    line one\\nline two\\t\\e[31mred\\a \\xff\\xfe end \\u202e!\n"
                        "created by: maker\\r1.0\n"
                        "created on: 2026-12-24 23:59:00 UTC\n"
                        "files:      5\n"
                        "  a  1.5 KiB (1536 bytes)\n"
                        "  big  1.5 GiB (1610612736 bytes)\n"
                        "  dir/b\\e[2J c  1.0 MiB (1048575 bytes)\n"
                        "  empty  0 bytes\n"
                        "  small  1023 bytes\n"
                        "trackers:\n"
                        "  group 0: http://\u2026@t.test/announce?\u2026\n"
                        "  group 1: udp://t.test:6969/announce\n"
                        "magnet:     " +
                        masked_magnet + "\n");

  const json masked = expect_json(vandrel({"info", torrent, "--json"}));
  EXPECT_EQ(masked["magnet"], masked_magnet);
  EXPECT_EQ(masked.dump().find("s3cret"), std::string::npos);

  // The JSON escapes control characters itself and holds the text as the
  // torrent has it, but for the bytes that are no UTF-8.
  const json full = expect_json(vandrel({"info", torrent, "--json", "--show-secrets"}));
  // Each of the two invalid bytes becomes its own U+FFFD, because a JSON string has to be valid
  // Unicode. The override is valid UTF-8 and stays as it is.
  EXPECT_EQ(full["comment"], "line one\nline two\t\x1b[31mred\x07 \ufffd\ufffd end \xe2\x80\xae!");
  EXPECT_EQ(full["created_by"], "maker\r1.0");
  EXPECT_EQ(full["creation_date"], 1798156740);
  EXPECT_EQ(full["creation_date_utc"], "2026-12-24T23:59:00Z");
  EXPECT_EQ(magnet_parameters(full["magnet"]), magnet_parameters(run({"transmission-show", "-m", torrent}).out));
}

// Keys that are missing or of another type count as lacking: no line in the text, null in the
// JSON. An empty string and a date of 0 are values and are shown. Dates before 1970 work, while
// 253402300800, the first second of the year 10000, gets the raw number in the text and a null UTC
// form.
TEST_F(InfoCheckTest, info_leaves_out_what_the_torrent_lacks) {
  const struct {
    std::string label;
    std::vector<std::pair<std::string, Object>> keys;  // added to the metainfo
    std::string lines;                                 // what the text output holds between "private:" and "files:"
    // A nullptr here is a JSON null, so the comparison tells a lacking value from an empty string
    // or 0.
    json comment, created_by, creation_date, creation_date_utc;
  } cases[] = {
    {"none", {}, "", nullptr, nullptr, nullptr, nullptr},
    {"of other types",
     {{"comment", Object(int64_t(7))},
      {"created by", Object::create_list()},
      {"creation date", Object(std::string("today"))}},
     "",
     nullptr,
     nullptr,
     nullptr,
     nullptr},
    {"empty text, date 0",
     {{"comment", Object(std::string())}, {"created by", Object(std::string())}, {"creation date", Object(int64_t(0))}},
     "comment:    \ncreated by: \ncreated on: 1970-01-01 00:00:00 UTC\n",
     "",
     "",
     0,
     "1970-01-01T00:00:00Z"},
    {"date before 1970",
     {{"creation date", Object(int64_t(-1))}},
     "created on: 1969-12-31 23:59:59 UTC\n",
     nullptr,
     nullptr,
     -1,
     "1969-12-31T23:59:59Z"},
    {"date past year 9999",
     {{"creation date", Object(int64_t(253402300800))}},
     "created on: 253402300800 seconds since 1970, out of range\n",
     nullptr,
     nullptr,
     253402300800,
     nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for every case, so that no key of an earlier case is carried over.
    Object metainfo = dataless_metainfo("t", {{"a", 5000}}, {});
    for (const auto& key : c.keys)
      metainfo.insert_key(key.first, key.second);
    const std::string torrent = m_dir / "t.torrent";
    std::ofstream(torrent, std::ios::binary) << encode(metainfo);

    const RunResult text = vandrel({"info", torrent});
    EXPECT_EQ(text.status, 0) << text.err;
    // 15 is the length of "private:    no" with its line break, so start is the first character
    // after that line. What follows up to "files:" must equal the case's lines exactly, with an
    // empty string meaning no line at all.
    const size_t start = text.out.find("private:    no\n") + 15;
    EXPECT_EQ(text.out.substr(start, text.out.find("files:") - start), c.lines) << text.out;
    // With no trackers the link ends after the name, without any "tr" parameter.
    EXPECT_NE(text.out.find("\ntrackers:   none\nmagnet:     magnet:?xt=urn:btih:" +
                            sha1_hex(bencode_raw_info(read(torrent))) + "&dn=t\n"),
              std::string::npos)
      << text.out;

    const json shown = expect_json(vandrel({"info", torrent, "--json"}));
    EXPECT_EQ(shown["comment"], c.comment);
    EXPECT_EQ(shown["created_by"], c.created_by);
    EXPECT_EQ(shown["creation_date"], c.creation_date);
    EXPECT_EQ(shown["creation_date_utc"], c.creation_date_utc);
  }
}

// A torrent whose name, file path, comment and tracker carry escape
// sequences: the text output shows them escaped and cuts the long comment,
// the JSON holds every byte, and an error that quotes a path shows it
// escaped.
TEST_F(InfoCheckTest, hostile_text_is_shown_escaped_and_kept_in_json) {
  // An escape sequence that sets a terminal's title, ended by a bell. The path below clears the
  // screen and moves the cursor home.
  const std::string name = "t\x1b]0;owned\x07";
  const std::string path = "a\x1b[2J\x1b[H";
  write_tree(m_dir / ("data/" + name), {{path, 40000}}, 1);
  ASSERT_EQ(run({"mktorrent", "-l", "15", "-a", "http://t.test/\x1b[31mred", "-o", m_dir / "made.torrent",
                 m_dir / ("data/" + name)})
              .status,
            0);
  // mktorrent supplies real digests for the data, and only the comment is added afterwards. As it
  // lies outside "info", the pieces still match and the "check" further down can find the data
  // complete.
  Object metainfo = parse(read(m_dir / "made.torrent"));
  std::string comment;
  // One round adds 16 bytes, as U+009B takes two in UTF-8, so 625 rounds reach exactly 10000.
  // U+009B is a control character that needs no escape byte, which the search for \x1b alone would
  // miss.
  while (comment.size() < 10000)
    comment += "\x1b[2J\x1b]0;owned\x07\u009b";
  metainfo.insert_key("comment", comment);
  const std::string torrent = m_dir / "t.torrent";
  std::ofstream(torrent, std::ios::binary) << encode(metainfo);

  const RunResult text = vandrel({"info", torrent});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("name:       t\\e]0;owned\\a\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  a\\e[2J\\e[H  39.1 KiB (40000 bytes)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  group 0: http://t.test/\\e[31mred\n"), std::string::npos) << text.out;
  // The match runs into the second round of the pattern, so it shows U+009B escaped as well. It
  // must be found before the line is cut out, since substr() with npos as its start would throw.
  const size_t shown = text.out.find("comment:    \\e[2J\\e]0;owned\\a\\u009b\\e[2J");
  ASSERT_NE(shown, std::string::npos) << text.out;
  const std::string line = text.out.substr(shown, text.out.find('\n', shown) - shown);
  EXPECT_LT(line.size(), 1000u) << line;
  // The 11 characters are the length of " bytes cut)", the end of the note that replaces the rest
  // of the comment.
  EXPECT_EQ(line.substr(line.size() - 11), " bytes cut)") << line;

  const json shown_json = expect_json(vandrel({"info", torrent, "--json"}));
  EXPECT_EQ(shown_json["name"], name);
  EXPECT_EQ(shown_json["comment"], comment);
  EXPECT_EQ(shown_json["files"][0]["path"], path);
  const json checked = expect_json(vandrel({"check", torrent, m_dir / "data", "--json"}));
  EXPECT_EQ(checked["name"], name);
  EXPECT_EQ(checked["complete"], true);

  // A directory in the place of the file: the error quotes its path.
  std::filesystem::create_directories(m_dir / ("as_dir/" + name + "/" + path));
  const RunResult error = vandrel({"check", torrent, m_dir / "as_dir"});
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.err.find('\x1b'), std::string::npos) << error.err;
  EXPECT_NE(error.err.find("vandrel: Hash checker was unable to map chunk: " +
                           m_dir / "as_dir/t\\e]0;owned\\a/a\\e[2J\\e[H: Is a directory\n"),
            std::string::npos)
    << error.err;
}

// The file holding torrent byte offset, and the offset in it.
std::pair<std::string, uint64_t>
locate(const MadeTorrent& made, const file_sizes& files, uint64_t offset) {
  for (const auto& file : files) {
    // Files of length 0 hold no offset and are passed over. Byte 81920 of the "tree" torrent is
    // past the 70000 bytes of "a", leaving 11920, which passes "empty" unchanged and falls into
    // "sub/b".
    if (offset < file.second) {
      // A single-file torrent lists its one file under the torrent's own name, and that file lies
      // directly in data_dir; adding the name again would give a path that does not exist.
      const bool single = files.size() == 1 && file.first == made.name;
      return {made.data_dir + "/" + made.name + (single ? "" : "/" + file.first), offset};
    }
    offset -= file.second;
  }
  throw std::runtime_error("offset past the torrent");
}

void
flip_byte(const std::string& path, uint64_t offset) {
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  // XOR with a value other than zero changes any byte, so the piece's digest cannot stay right by
  // accident. A second call on the same offset would restore it.
  const char c = static_cast<char>(file.get() ^ 0x55);
  // Reading moved the position on by one, and a file stream needs a seek between reading and
  // writing anyway.
  file.seekp(offset);
  file.put(c);
}

TEST_F(InfoCheckTest, check_finds_complete_data_and_names_changed_pieces) {
  for (const MadeTorrent& made : make_torrents()) {
    SCOPED_TRACE(made.label);
    // A copy, because the parsed metainfo is a temporary that is gone after this statement.
    const Object info = parse(read(made.torrent)).get_key("info");
    const uint64_t piece = info.get_key_value("piece length");
    const file_sizes files = listed_files(info);
    uint64_t total = 0;
    for (const auto& file : files)
      total += file.second;
    // Rounded up, so that a short last piece counts.
    const uint64_t pieces = (total + piece - 1) / piece;

    const RunResult complete = vandrel({"check", made.torrent, made.data_dir});
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(complete.out, std::to_string(pieces) + "/" + std::to_string(pieces) + " pieces, " +
                              std::to_string(total) + "/" + std::to_string(total) + " bytes complete\n");
    // Not a terminal: progress lines only, the last one at 100%.
    const std::string last_line =
      "checking: 100% (" + std::to_string(pieces) + "/" + std::to_string(pieces) + " pieces)\n";
    EXPECT_GE(complete.err.size(), last_line.size());
    // The size check above does not end the test, so min() keeps the start of substr() in range
    // when the output is shorter than expected.
    EXPECT_EQ(complete.err.substr(complete.err.size() - std::min(complete.err.size(), last_line.size())), last_line);
    EXPECT_EQ(complete.err.find("vandrel:"), std::string::npos) << complete.err;

    // The first byte, one in the middle of a piece, the last byte (of a
    // short last piece where the size leaves one), and two in one piece.
    const uint64_t middle = piece * (pieces / 2) + piece / 2;
    for (uint64_t offset : {uint64_t(0), middle, middle + 1, total - 1}) {
      const auto where = locate(made, files, offset);
      flip_byte(where.first, where.second);
    }
    // Four changed bytes but three pieces, as the two in the middle share one. The made torrents
    // have at least 5 pieces, so these numbers are distinct and none are neighbours; neighbours
    // would be printed as a range in the text output.
    const std::vector<uint64_t> expected{0, pieces / 2, pieces - 1};
    // Two full pieces and the last one, which may be short. For 300001 bytes that is 65536 + 5089
    // = 70625 lost, leaving 229376, the 7 full pieces that still match.
    const uint64_t lost = 2 * piece + (total - (pieces - 1) * piece);

    const RunResult damaged = vandrel({"check", made.torrent, made.data_dir, "--json"});
    // Exit code 1 stands for data that was checked and is incomplete; 2 is kept for input that
    // cannot be used.
    EXPECT_EQ(damaged.status, 1) << damaged.err;
    ASSERT_TRUE(json::accept(damaged.out)) << damaged.out;
    const json shown = json::parse(damaged.out);
    EXPECT_EQ(shown["complete"], false);
    EXPECT_EQ(shown["incomplete_pieces"], json(expected));
    EXPECT_EQ(shown["piece_count"], pieces);
    EXPECT_EQ(shown["pieces_complete"], pieces - 3);
    EXPECT_EQ(shown["total_size"], total);
    EXPECT_EQ(shown["bytes_complete"], total - lost);
    EXPECT_EQ(shown["info_hash"], sha1_hex(bencode_raw_info(read(made.torrent))));

    const RunResult text = vandrel({"check", made.torrent, made.data_dir});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, std::to_string(pieces - 3) + "/" + std::to_string(pieces) + " pieces, " +
                          std::to_string(total - lost) + "/" + std::to_string(total) + " bytes complete\n" +
                          "incomplete pieces: 0, " + std::to_string(pieces / 2) + ", " + std::to_string(pieces - 1) +
                          "\n");
  }
}

TEST_F(InfoCheckTest, check_counts_missing_short_and_long_files) {
  // Pieces of 32 KiB over a (40000), b (50000), c (30000): a holds pieces
  // 0-1, b 1-2, c 2-3.
  const file_sizes tree{{"a", 40000}, {"b", 50000}, {"c", 30000}};
  write_tree(m_dir / "data/t", tree, 1);
  ASSERT_EQ(run({"mktorrent", "-l", "15", "-a", "http://t.test/a", "-o", m_dir / "t.torrent", m_dir / "data/t"}).status,
            0);
  const std::string b = m_dir / "data/t/b";
  const std::string b_bytes = read(b);

  const struct {
    std::string label;
    std::string content_of_b;  // or a missing b when "(missing)"
    std::string directory;
    // Without b, pieces 1 and 2 fail, although parts of them lie in a and c, since a piece is
    // verified as a whole. A directory that lacks the torrent's name is no error: every piece is
    // reported as incomplete.
    std::vector<int> incomplete;
    std::string listed;  // the text output's line of incomplete pieces
  } cases[] = {
    {"missing file", "(missing)", m_dir / "data", {1, 2}, "incomplete pieces: 1-2\n"},
    // Piece 1 needs only the first 25536 bytes of b.
    {"short file", b_bytes.substr(0, 30000), m_dir / "data", {2}, "incomplete pieces: 2\n"},
    {"longer file: the extra bytes are no piece's", b_bytes + "extra", m_dir / "data", {}, ""},
    {"directory without the torrent's", b_bytes, m_dir.path(), {0, 1, 2, 3}, "incomplete pieces: 0-3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before each case, so the missing-file case finds nothing there and the others write
    // b from scratch.
    std::filesystem::remove(b);
    if (c.content_of_b != "(missing)")
      std::ofstream(b, std::ios::binary) << c.content_of_b;

    const RunResult result = vandrel({"check", m_dir / "t.torrent", c.directory, "--json"});
    EXPECT_EQ(result.status, c.incomplete.empty() ? 0 : 1) << result.err;
    ASSERT_TRUE(json::accept(result.out)) << result.out;
    EXPECT_EQ(json::parse(result.out)["incomplete_pieces"], json(c.incomplete));

    const std::string text = vandrel({"check", m_dir / "t.torrent", c.directory}).out;
    // Skips the summary line and compares all that remains, so complete data must print nothing
    // more. Neighbouring pieces are joined into a range such as "1-2".
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.listed);
  }
}

TEST_F(InfoCheckTest, unusable_input_fails_with_one_line_and_exit_2) {
  write_tree(m_dir / "data/t", {{"a", 40000}, {"sub/b", 5000}}, 1);
  const std::string good = m_dir / "good.torrent";
  ASSERT_EQ(run({"mktorrent", "-l", "15", "-a", "http://t.test/a", "-o", good, m_dir / "data/t"}).status, 0);
  const std::string bytes = read(good);

  // Returns the path so that a case can use it both as an argument and in the expected message.
  // The stream is closed before the lambda returns.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(m_dir / name, std::ios::binary) << content;
    return m_dir / name;
  };
  // These two are well-formed bencode with a bad value, so they get past the parser and have to be
  // refused by the checks on the contents: a piece length of 0, and a first path component of ".."
  // that would lead out of the download's directory.
  Object zero_piece = parse(bytes);
  zero_piece.get_key("info").insert_key("piece length", int64_t(0));
  Object escaping = parse(bytes);
  escaping.get_key("info").get_key("files").as_list().front().get_key("path").as_list().front() =
    Object(std::string(".."));

  const std::string truncated = write("truncated.torrent", bytes.substr(0, bytes.size() / 2));
  const std::string text = write("text.torrent", "not a torrent\n");
  const std::string zero = write("zero.torrent", encode(zero_piece));
  const std::string dots = write("dots.torrent", encode(escaping));
  const std::string not_bencode = "not a torrent file: the bencode is malformed or cut short";
  // Sparse: refused by its size, never read.
  const std::string huge = write("huge.torrent", "");
  // One byte over the limit of 64 MiB, 67108865 in all. The cast comes before the shift so that
  // the arithmetic is done in off_t.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t(64) << 20) + 1), 0);
  // Well-formed bencode with a tracker but no "info", which must get a message of its own and not
  // the one for malformed input.
  const std::string no_info = write("no_info.torrent", "d8:announce15:http://t.test/ae");
  const std::string v2_only = write("v2.torrent", "d4:infod9:file treede6:lengthi5e12:meta versioni2e4:name1:t"
                                                  "12:piece lengthi16384eee");

  // A directory in the place of a file is found while hashing; a symbolic
  // link below the download's directory when the files are opened.
  std::filesystem::create_directories(m_dir / "as_dir/t/a");
  std::filesystem::create_directories(m_dir / "linked/t");
  // The link leads to the real data of the torrent, so it is the link itself that is refused, not
  // what lies behind it.
  std::filesystem::create_directory_symlink(m_dir / "data/t/sub", m_dir / "linked/t/sub");

  const struct {
    std::vector<std::string> args;
    // Compared as a prefix, so details that follow in the same line are left open.
    std::string message;  // how the line starts after "vandrel: "
  } cases[] = {
    {{"info", truncated}, truncated + ": " + not_bencode},
    {{"info", text}, text + ": " + not_bencode},
    {{"check", truncated, m_dir / "data"}, truncated + ": " + not_bencode},
    {{"info", zero}, "Torrent has an invalid \"piece length\"."},
    {{"check", zero, m_dir / "data"}, "Torrent has an invalid \"piece length\"."},
    {{"info", dots}, "Bad torrent file, \"path\""},
    {{"info", m_dir / "missing.torrent"}, m_dir / "missing.torrent: No such file or directory"},
    {{"info", m_dir.path()}, m_dir.path() + ": Is a directory"},
    {{"info", huge}, huge + ": larger than 64 MiB, the limit for a torrent file"},
    {{"check", huge, m_dir / "data"}, huge + ": larger than 64 MiB, the limit for a torrent file"},
        {{"info", no_info}, no_info + ": not a torrent file: it has no \"info\" dictionary"},
    {{"check", v2_only, m_dir / "data"}, v2_only + ": v2-only torrents are not supported"},
        {{"info", good, "--show-secrets"}, "--show-secrets requires --json"},
    {{"check", good}, "no directory given: name the directory that holds the data, as DIR or -o DIR"},
    {{"check", good, m_dir / "nowhere"}, m_dir / "nowhere: No such file or directory"},
    {{"check", good, good}, good + ": Not a directory"},
    {{"check", good, m_dir / "as_dir"},
     "Hash checker was unable to map chunk: " + m_dir / "as_dir/t/a" + ": Is a directory"},
    {{"check", good, m_dir / "linked"}, "Refused to follow the symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult result = vandrel(c.args);
    EXPECT_EQ(result.status, 2);
    // Nothing goes to standard output on failure, so a script reading it cannot take a partial
    // result for a real one.
    EXPECT_EQ(result.out, "");
    // Progress may come first; the error is the one line that names us.
    const size_t line = result.err.find("vandrel: ");
    // 9 is the length of "vandrel: ". When that is missing the comparison starts at 0 and fails
    // with the output shown, where npos as the position would throw.
    EXPECT_EQ(result.err.compare(line == std::string::npos ? 0 : line, 9 + c.message.size(), "vandrel: " + c.message),
              0)
      << result.err;
    // The first line break after the start of the error must be the last character of the output:
    // the message is one line, it is terminated, and nothing follows it.
    EXPECT_EQ(result.err.find('\n', line), result.err.size() - 1) << result.err;
  }
}

}  // namespace
