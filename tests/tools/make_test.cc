// "vandrel make" run as a program and checked against torrent tools that
// were written elsewhere: transmission-show reads our files, and mktorrent
// makes the same torrents from the same data.

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/bencode_span.h"
#include "support/run_program.h"
#include "support/torrent.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/version.h"

using vandrel::Object;

namespace {

// Reads in binary, so torrents and hash bytes arrive unchanged. A file that cannot be opened gives
// an empty string and no failure here; the caller's parsing or comparison then has to show it.
std::string
read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Creates the file or replaces its content; an empty content still leaves an empty file. The
// directory must already exist. The stream is a temporary that closes at the end of the statement,
// so a program started next sees all the bytes.
void
write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Uses EXPECT and not ASSERT because a fatal assertion needs a function returning void. After bad
// input the test therefore goes on with whatever object was read.
Object
parse(const std::string& torrent) {
  std::istringstream in(torrent);
  Object object;
  in >> object;
  EXPECT_FALSE(in.fail());
  return object;
}

// The lines of output after the line equal to heading, up to the next empty
// line.
std::vector<std::string>
section(const std::string& output, const std::string& heading) {
  std::istringstream in(output);
  std::vector<std::string> lines;
  std::string line;
  // The condition does all the work: it eats lines up to and including the heading. If the heading
  // is missing the stream has ended, the reads below fail too and the result is empty, so callers
  // also check the size of what they get.
  while (std::getline(in, line) && line != heading) {
  }
  std::getline(in, line);  // the empty line under the heading
  while (std::getline(in, line) && !line.empty())
    lines.push_back(line);
  return lines;
}

// The value after "  Hash: " in transmission-show's output.
std::string
shown_hash(const std::string& output) {
  // The label is 8 characters long and a SHA-1 in hex is 40. The text given when the label is
  // missing can equal no digest, so the comparison fails with a readable value.
  const size_t pos = output.find("  Hash: ");
  return pos == std::string::npos ? "(no hash)" : output.substr(pos + 8, 40);
}

// A real temporary directory that also catches the output of the programs
// the test runs.
class MakeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vandrel-make-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // Captured output gets its own subdirectory, apart from the inputs and torrents that the tests
    // put beside it.
    std::filesystem::create_directory(m_dir + "/.capture");
  }

  // remove_all deletes symbolic links themselves without following them, so the looping and
  // dangling links some tests create do not lead it astray.
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  // Runs the program with a time limit of 20 seconds.
  RunResult run(const std::vector<std::string>& args) const {
    // All runs name the same two capture files, so programs have to run one after another within a
    // test.
    return run_program(args, path(".capture/out"), path(".capture/err"), 20);
  }

  // Takes args by value because it puts the program and the subcommand in front; tests list only
  // what follows "make".
  RunResult make(std::vector<std::string> args) const {
    args.insert(args.begin(), {VANDREL_CLI_PATH, "make"});
    return run(args);
  }

  std::string m_dir;
};

// What make says of a torrent made without --tracker.
const std::string no_tracker_warning =
  "vandrel: warning: no --tracker given; the torrent can be found only through the DHT or peers given by address\n";

// The command succeeded and said nothing on standard error but what is
// expected there.
void
expect_success(const RunResult& result, const std::string& expected_err = "") {
  // Both checks are exact and non-fatal: an unexpected warning fails the test even when the exit
  // status is 0, and the caller still goes on to its own checks.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, expected_err);
}

TEST_F(MakeTest, single_file_agrees_with_transmission_and_mktorrent) {
  // Not a whole number of pieces, so the last piece is short.
  const std::string data = random_bytes(300001, 1);
  // At 32768 bytes a piece this is 9 full pieces and a last one of 300001 - 294912 = 5089 bytes.
  write_file(path("data.bin"), data);

  // The two clock readings enclose the run, so the creation date can be checked without knowing
  // it. Times are whole seconds and may all be equal, hence the inclusive comparisons below.
  const time_t before = std::time(nullptr);
  expect_success(make({path("data.bin"), "-o", path("ours.torrent"), "--piece-size", "32K", "--tracker",
                       "http://tracker.test/announce", "--tracker", "udp://tracker.test:6969"}));
  const time_t after = std::time(nullptr);
  const std::string ours = read_file(path("ours.torrent"));

  // mktorrent takes the piece length as a power of two: 2^15 = 32768, the same as 32K above. No
  // tracker is given, as only the info dictionaries are compared and trackers stand outside them.
  ASSERT_EQ(run({"mktorrent", "-l", "15", "-o", path("theirs.torrent"), path("data.bin")}).status, 0);
  const std::string theirs = read_file(path("theirs.torrent"));

  const RunResult shown = run({"transmission-show", path("ours.torrent")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The info hash is the SHA-1 of the encoded info dictionary, so a match means transmission-show
  // found the same dictionary in the file as the test did.
  EXPECT_EQ(shown_hash(shown.out), sha1_hex(bencode_raw_info(ours)));
  const std::vector<std::string> listed = section(shown.out, "FILES");
  EXPECT_EQ(listed, section(run({"transmission-show", path("theirs.torrent")}).out, "FILES"));
  // Protects the index below, and rules out that the two listings were equal only because both
  // were empty.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rfind("  data.bin (", 0), 0u) << listed[0];
  const Object info = parse(ours).get_key("info");
  // Implied by the comparison of whole dictionaries that follows, but it tells failures apart: a
  // mismatch here lies in the piece hashes, one only there in the other keys or their encoding.
  EXPECT_EQ(info.get_key_string("pieces"), parse(theirs).get_key("info").get_key_string("pieces"));
  EXPECT_EQ(bencode_raw_info(ours), bencode_raw_info(theirs));

  const Object metainfo = parse(ours);
  // Any further key would change the info hash, so the number of keys is fixed as well as their
  // values.
  EXPECT_EQ(info.as_map().size(), 4u);  // length, name, piece length, pieces
  EXPECT_EQ(info.get_key_value("length"), 300001);
  EXPECT_EQ(info.get_key_string("name"), "data.bin");
  EXPECT_EQ(info.get_key_value("piece length"), 32768);
  EXPECT_EQ(metainfo.get_key_string("announce"), "http://tracker.test/announce");
  // announce-list is a list of groups of URLs. Each --tracker is expected to form a group of its
  // own, in the order given, while announce holds the first.
  std::vector<std::vector<std::string>> groups;
  for (const Object& group : metainfo.get_key_list("announce-list")) {
    groups.emplace_back();
    for (const Object& url : group.as_list())
      groups.back().push_back(url.as_string());
  }
  EXPECT_EQ(groups,
            (std::vector<std::vector<std::string>>{{"http://tracker.test/announce"}, {"udp://tracker.test:6969"}}));
  EXPECT_EQ(metainfo.get_key_string("created by"), "vandrel " VANDREL_VERSION);
  EXPECT_GE(metainfo.get_key_value("creation date"), before);
  EXPECT_LE(metainfo.get_key_value("creation date"), after);
  EXPECT_FALSE(metainfo.has_key("comment"));
}

TEST_F(MakeTest, directory_tree_agrees_with_transmission_and_mktorrent) {
  // Pieces of 32 KiB cross file boundaries; "a-c" sorts before "a/b" as
  // bytes of the joined path; an empty file is kept, an empty directory
  // cannot be and is reported.
  const std::vector<std::pair<std::string, size_t>> files{
    {"a-c", 1000}, {"a/b", 50000}, {"big.bin", 100000}, {"empty", 0}, {"sub/deeper/x", 40000}, {"sub/y.txt", 3},
  };
  std::filesystem::create_directories(path("tree/a"));
  std::filesystem::create_directories(path("tree/sub/deeper"));
  std::filesystem::create_directories(path("tree/hollow"));
  // The index is the seed, so the contents differ between files and a swapped order would show in
  // the piece hashes.
  for (size_t i = 0; i < files.size(); i++)
    write_file(path("tree/" + files[i].first), random_bytes(files[i].second, i));

  const RunResult made = make({path("tree"), "-o", path("ours.torrent"), "--piece-size", "32768", "--json"});
  expect_success(made, "vandrel: warning: " + path("tree/hollow") +
                         ": empty directory left out; a torrent holds files only\n" + no_tracker_warning);
  const std::string ours = read_file(path("ours.torrent"));
  const std::string info_hash = sha1_hex(bencode_raw_info(ours));
  EXPECT_NE(made.out.find("\"info_hash\": \"" + info_hash + "\""), std::string::npos) << made.out;

  ASSERT_EQ(run({"mktorrent", "-l", "15", "-o", path("theirs.torrent"), path("tree")}).status, 0);
  EXPECT_EQ(bencode_raw_info(ours), bencode_raw_info(read_file(path("theirs.torrent"))));

  // With --unsorted the files are listed in the torrent's own order, so comparing the sections
  // checks the order too and not just the set of names.
  const RunResult shown = run({"transmission-show", "--unsorted", path("ours.torrent")});
  const RunResult shown_theirs = run({"transmission-show", "--unsorted", path("theirs.torrent")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown_hash(shown.out), info_hash);
  EXPECT_EQ(section(shown.out, "FILES"), section(shown_theirs.out, "FILES"));
  EXPECT_EQ(section(shown.out, "FILES").size(), files.size());

  const Object info = parse(ours).get_key("info");
  EXPECT_EQ(info.get_key_string("name"), "tree");
  // A torrent of a directory has "files" in place of "length", even if it held a single file.
  EXPECT_FALSE(info.has_key("length"));
  std::vector<std::pair<std::string, size_t>> listed;
  for (const Object& file : info.get_key_list("files")) {
    std::string joined;
    // The path is stored as a list of components; the slash is left out before the first, so
    // "sub", "deeper", "x" becomes "sub/deeper/x".
    for (const Object& component : file.get_key_list("path"))
      joined += (joined.empty() ? "" : "/") + component.as_string();
    listed.emplace_back(joined, file.get_key_value("length"));
  }
  // Compares names, sizes and order at once. "a-c" comes first because '-' (0x2d) is below '/'
  // (0x2f); sorting component by component would put "a/b" ahead of it.
  EXPECT_EQ(listed, files);
  // The sizes add up to 191003 bytes. Rounded up, that is 6 pieces, and at 20 bytes of SHA-1 each
  // the string is 120 bytes long.
  EXPECT_EQ(info.get_key_string("pieces").size(), 20u * ((191003 + 32767) / 32768));
}

TEST_F(MakeTest, private_name_and_comment) {
  write_file(path("data.bin"), random_bytes(5000, 2));
  expect_success(
    make({path("data.bin"), "-o", path("ours.torrent"), "--private", "--name", "renamed", "--comment", "a comment"}),
    no_tracker_warning);

  const Object metainfo = parse(read_file(path("ours.torrent")));
  // The flag lies inside the info dictionary and so is part of the info hash; the comment lies
  // outside and is not.
  EXPECT_EQ(metainfo.get_key("info").get_key_value("private"), 1);
  EXPECT_EQ(metainfo.get_key("info").get_key_string("name"), "renamed");
  EXPECT_EQ(metainfo.get_key_string("comment"), "a comment");
  EXPECT_FALSE(metainfo.has_key("announce"));
  EXPECT_FALSE(metainfo.has_key("announce-list"));

  const RunResult shown = run({"transmission-show", path("ours.torrent")});
  EXPECT_NE(shown.out.find("Privacy: Private torrent"), std::string::npos) << shown.out;
}

TEST_F(MakeTest, default_piece_size_follows_the_total_size) {
  // Small data stays at the smallest size; 100 MiB (sparse, reads as zeros)
  // needs 64 KiB to stay within 2000 pieces.
  const std::vector<std::pair<off_t, int64_t>> cases{{300000, 16384}, {off_t(100) << 20, 65536}};
  // 300000 bytes make 19 pieces of 16 KiB. 100 MiB would make 3200 pieces of 32 KiB, above 2000,
  // but 1600 of 64 KiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string data = path("data.bin");
    // Emptying the file first drops the previous case's data; truncate then extends it to the
    // wanted size without writing any bytes.
    write_file(data, "");
    ASSERT_EQ(::truncate(data.c_str(), c.first), 0);
    // The second run replaces the torrent of the first.
    expect_success(make({data, "-o", path("ours.torrent"), "--force"}), no_tracker_warning);

    const Object info = parse(read_file(path("ours.torrent"))).get_key("info");
    EXPECT_EQ(info.get_key_value("piece length"), c.second);
    // Division rounded up, times 20 bytes a hash: 380 bytes for the first case and 32000 for the
    // second.
    EXPECT_EQ(info.get_key_string("pieces").size(), 20u * ((c.first + c.second - 1) / c.second));
  }
}

TEST_F(MakeTest, bad_input_fails_with_one_line_and_exit_2) {
  write_file(path("data.bin"), "some data");
  std::filesystem::create_directories(path("links/inner"));
  write_file(path("links/inner/file"), "x");
  // The target is resolved from links/inner, so the link leads to the existing data.bin. Its case
  // is refused for being a link, not for being broken.
  std::filesystem::create_symlink("../../data.bin", path("links/inner/link"));
  std::filesystem::create_directories(path("fifo"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a make that tried to read
  // it would hang up to the time limit instead of failing.
  ASSERT_EQ(::mkfifo(path("fifo/pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(path("hollow/empty"));
  std::filesystem::create_directories(path("zeros"));
  // One file of no bytes: unlike hollow, which has only an empty directory, this tree does hold a
  // file but has no data to hash.
  write_file(path("zeros/a"), "");
  std::filesystem::create_directories(path("out_dir"));
  write_file(path("exists.torrent"), "kept");
  std::filesystem::create_directories(path("dangling"));
  std::filesystem::create_symlink("nowhere", path("dangling/link"));
  std::filesystem::create_directories(path("cycle"));
  // The two links point at each other, so resolving either never ends and the system reports too
  // many levels.
  std::filesystem::create_symlink("b", path("cycle/a"));
  std::filesystem::create_symlink("a", path("cycle/b"));

  const std::string data = path("data.bin");
  const std::string out = path("out.torrent");
  // The cases share the files made above, and each must leave them as they were for the next.
  // Among the piece sizes, 256M and 8K are powers of two and are still refused, so the range
  // counts as well.
  const struct {
    std::vector<std::string> args;
    std::string message;  // what the line holds after "vandrel: "
  } cases[] = {
    {{data, "-o", out, "--piece-size", "1000"}, "--piece-size 1000: must be a power of two"},
    {{data, "-o", out, "--piece-size", "3M"}, "--piece-size 3M: must be a power of two"},
    {{data, "-o", out, "--piece-size", "256M"}, "--piece-size 256M: must be a power of two"},
    {{data, "-o", out, "--piece-size", "8K"}, "--piece-size 8K: must be a power of two"},
    {{data, "-o", out, "--piece-size", "16x"}, "--piece-size 16x: must be a power of two"},
    {{"-o", out}, "PATH is required"},
    {{data}, "--output is required"},
    {{path("missing"), "-o", out}, path("missing") + ": No such file or directory"},
    {{data, "-o", path("no/such/dir/out.torrent")}, "cannot write " + path("no/such/dir/out.torrent")},
    {{data, "-o", path("out_dir")}, "cannot write " + path("out_dir") + ": Is a directory"},
    {{data, "-o", data}, "cannot write " + data + ": it is one of the files to share"},
    {{data, "-o", data, "--force"}, "cannot write " + data + ": it is one of the files to share"},
    {{data, "-o", path("exists.torrent")},
     "cannot write " + path("exists.torrent") + ": the file exists; use --force to replace it"},
    {{path("links"), "-o", out},
     path("links/inner/link") + ": is a symbolic link; links inside the tree are followed only with --follow-links"},
    {{path("dangling"), "-o", out, "--follow-links"},
     path("dangling/link") + ": symbolic link to 'nowhere' cannot be followed: No such file or directory"},
    {{path("cycle"), "-o", out, "--follow-links"},
     path("cycle/a") + ": symbolic link to 'b' cannot be followed: Too many levels of symbolic links"},
    {{path("fifo"), "-o", out}, path("fifo/pipe") + ": not a regular file or directory"},
    {{path("hollow"), "-o", out}, path("hollow") + ": the directory holds no files"},
    {{path("zeros"), "-o", out}, path("zeros") + ": nothing to share"},
    {{data, "-o", out, "--tracker", "tracker.test/announce"}, "--tracker tracker.test/announce: not a URL"},
    {{data, "-o", out, "--name", "a/b"}, "--name 'a/b': must be one path component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult result = make(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("vandrel: " + c.message, 0), 0u) << result.err;
    // The first newline must be the last character, which makes it exactly one line. Empty output
    // would pass this check, as npos equals 0 - 1 in size_t; the prefix check above catches that.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }

  // Nothing half-written was left behind, and the input refused as output
  // is intact.
  EXPECT_FALSE(std::filesystem::exists(out));
  // Searches for the name anywhere in an entry, so a temporary file with something added before or
  // after "out.torrent" is found too.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir))
    EXPECT_EQ(entry.path().filename().string().find("out.torrent"), std::string::npos);
  // Covers the case with --force as well: that option permits replacing an old torrent, not one of
  // the files to share.
  EXPECT_EQ(read_file(data), "some data");
  EXPECT_EQ(read_file(path("exists.torrent")), "kept");
}

TEST_F(MakeTest, follow_links_adds_what_the_links_lead_to_under_their_names) {
  // tree/file-link and tree/dir-link lead out of the tree; tree/sub/up and
  // outside/deep/back lead back to a directory the walk is inside of.
  std::filesystem::create_directories(path("tree/sub"));
  std::filesystem::create_directories(path("outside/deep"));
  write_file(path("tree/a.bin"), random_bytes(20000, 1));
  write_file(path("tree/sub/real"), random_bytes(3, 2));
  write_file(path("outside/data.bin"), random_bytes(70000, 3));
  write_file(path("outside/deep/c"), random_bytes(5000, 4));
  // A relative target starts from the link's own directory, here tree; the next link has an
  // absolute one, so both kinds are followed.
  std::filesystem::create_symlink("../outside/data.bin", path("tree/file-link"));
  std::filesystem::create_symlink(path("outside"), path("tree/dir-link"));
  std::filesystem::create_symlink("..", path("tree/sub/up"));
  // Leads to outside, which the walk enters through tree/dir-link; the warning expected below
  // therefore names the directory by the link's path.
  std::filesystem::create_symlink("..", path("outside/deep/back"));

  // By default the first link met, in byte order, is refused.
  const RunResult refused = make({path("tree"), "-o", path("ours.torrent")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "vandrel: " + path("tree/dir-link") +
                           ": is a symbolic link; links inside the tree are followed only with --follow-links\n");
  EXPECT_FALSE(std::filesystem::exists(path("ours.torrent")));

  const RunResult made = make({path("tree"), "-o", path("ours.torrent"), "--piece-size", "32K", "--follow-links"});
  // Warnings are expected in the order of the walk, dir-link before sub, and the one about the
  // tracker last.
  expect_success(made, "vandrel: warning: " + path("tree/dir-link/deep/back") + ": leads back to " +
                         path("tree/dir-link") + ", which holds it; left out, as a torrent cannot hold a loop\n" +
                         "vandrel: warning: " + path("tree/sub/up") + ": leads back to " + path("tree") +
                         ", which holds it; left out, as a torrent cannot hold a loop\n" + no_tracker_warning);

  // mktorrent over copies of the targets under the links' names makes the
  // same info dictionary.
  std::filesystem::create_directories(path("copy/tree/sub"));
  std::filesystem::create_directories(path("copy/tree/dir-link/deep"));
  for (const char* file : {"a.bin", "sub/real"})
    std::filesystem::copy_file(path(std::string("tree/") + file), path(std::string("copy/tree/") + file));
  // outside/data.bin is copied twice, here and under dir-link, because the torrent is to hold it
  // once for each path that leads to it.
  std::filesystem::copy_file(path("outside/data.bin"), path("copy/tree/file-link"));
  std::filesystem::copy_file(path("outside/data.bin"), path("copy/tree/dir-link/data.bin"));
  std::filesystem::copy_file(path("outside/deep/c"), path("copy/tree/dir-link/deep/c"));
  // The torrent's name is the last component of the path, so the copy too must be called "tree"
  // for the dictionaries to be equal byte for byte.
  ASSERT_EQ(run({"mktorrent", "-l", "15", "-o", path("theirs.torrent"), path("copy/tree")}).status, 0);
  EXPECT_EQ(bencode_raw_info(read_file(path("ours.torrent"))), bencode_raw_info(read_file(path("theirs.torrent"))));
}

TEST_F(MakeTest, help_and_unknown_commands) {
  const RunResult top = run({VANDREL_CLI_PATH, "--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("make"), std::string::npos);

  const RunResult help = make({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--piece-size"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Calls run and not make, since make would add the subcommand whose absence is tested. Both a
  // missing and an unknown command must end like bad input: status 2 and one line.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{VANDREL_CLI_PATH}, {VANDREL_CLI_PATH, "frobnicate"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("vandrel: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

}  // namespace
