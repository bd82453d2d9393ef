/*
 * Feeds hand-written bencoded metainfo to DownloadConstructor and checks either the error text it
 * throws or the state it leaves in a DownloadWrapper. The helpers build the info dictionary as
 * text, so a test can also spell malformed or unsorted input. A run follows one order:
 * set_download, then set_encoding_list where a test uses it, then initialize, after which the file
 * list, tracker list and info are read back through the wrapper. The DHT test also reads the
 * library-wide manager, whose bootstrap queue gathers nodes from one torrent to the next.
 */
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <vector>

#include "core/manager.h"
#include "dht/dht_router.h"
#include "download/download_constructor.h"
#include "download/download_wrapper.h"
#include "support/bencode.h"
#include "support/error_text.h"
#include "support/library.h"
#include "tracker/tracker_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/object_stream.h"
#include "vandrel/poll_select.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

// A "pieces" string of chunks × 20 bytes (and extra), as bencode.
std::string
pieces(size_t chunks, size_t extra = 0) {
  // The extra bytes make a string that is no whole number of hashes: pieces(2, 19) is 2 × 20 + 19
  // = 59 bytes, one short of three hashes.
  std::string p(chunks * 20 + extra, 'x');
  return std::to_string(p.size()) + ":" + p;
}

// A single-file info dictionary of length bytes and the given extra keys
// (sorted into place by the caller).
std::string
single(const std::string& name, int64_t length, int64_t piece_length, const std::string& pieces_text) {
  // The keys stand in the sorted order the constructor insists on: length, name, piece length,
  // pieces. The name's size is computed, so an empty name still gives valid bencode, "0:".
  return "d6:lengthi" + std::to_string(length) + "e4:name" + std::to_string(name.size()) + ":" + name +
         "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + pieces_text + "e";
}

// Fixture for running the constructor on one metainfo object and turning the outcome into a string
// that a table of cases can hold.
class Constructor : public LibraryTest {
protected:
  // The input_error or bencode_error text of parsing, or "" on success.
  std::string parse_error(const Object& metainfo) {
    // A new wrapper for each call keeps one case from seeing what another left behind. It is
    // declared before the constructor that points to it, so it is destroyed after it.
    DownloadWrapper d;
    DownloadConstructor c;
    c.set_download(&d);
    c.set_encoding_list(encoding_list());
    try {
      c.initialize(metainfo);
    } catch (const input_error& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

TEST_F(Constructor, ContentChecks) {
  // 3000 bytes make three chunks at a piece length of 1025 (1025 + 1025 + 950) and also at 1024,
  // so the hash count fits in both cases and only the piece length can decide.
  const std::string ok_pieces = pieces(3);
  // The cases sit in pairs around the limits. Piece lengths from 1025 to 134217728 pass, while
  // 1024 and 134217729 do not. For 3 × 16384 bytes only 60 bytes of hashes pass; 59, 61, 67 and 80
  // are refused. The three huge files add up to 2^64, which would wrap to 0 in an unsigned 64-bit
  // sum, so the total has to be checked while adding.
  struct {
    std::string info;
    const char* error;
  } cases[] = {
    {single("a", 3000, 1024, ok_pieces), "Torrent has an invalid \"piece length\"."},
    {single("a", 3000, 1025, ok_pieces), ""},
    {single("a", 3000, 134217728, pieces(1)), ""},
    {single("a", 3000, 134217729, pieces(1)), "Torrent has an invalid \"piece length\"."},
    {single("a", 0, 16384, pieces(0)), "Torrent has zero length."},
    {single("a", -5, 16384, pieces(1)), "Bad torrent file, invalid length for file."},
    {single("a", 3 * 16384, 16384, pieces(2, 19)), "Torrent size and 'info:pieces' length does not match."},
    {single("a", 3 * 16384, 16384, pieces(3)), ""},
    {single("a", 3 * 16384, 16384, pieces(3, 1)), "Torrent size and 'info:pieces' length does not match."},
    {single("a", 3 * 16384, 16384, pieces(3, 7)), "Torrent size and 'info:pieces' length does not match."},
    {single("a", 3 * 16384, 16384, pieces(4)), "Torrent size and 'info:pieces' length does not match."},
    {single("..", 3000, 16384, pieces(1)), "Bad torrent file, \"name\" is an invalid path name."},
    {single("a/b", 3000, 16384, pieces(1)), "Bad torrent file, \"name\" is an invalid path name."},
    {single("", 3000, 16384, pieces(1)), "Bad torrent file, \"name\" is an invalid path name."},
    {"d4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e", "Torrent must have either length or files entry."},
    {"d5:filesle4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e", "Bad torrent file, entry has no files."},
    {"d5:filesld6:lengthi5e4:pathl1:a2:..eee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Bad torrent file, \"path\" has zero entries or a zero lenght entry."},
    {"d5:filesld6:lengthi5e4:pathleee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Bad torrent file, \"path\" has zero entries."},
    {"d5:filesld6:lengthi5e4:pathl1:a0:eee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e", ""},
    {"d5:filesld6:lengthi-1e4:pathl1:aeee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Bad torrent file, invalid length for file."},
    {"d5:filesld6:lengthi5eee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Bad torrent file, an entry has no valid filename."},
    {"d5:filesld6:lengthi9223372036854775807e4:pathl1:aeed6:lengthi9223372036854775807e4:pathl1:beed6:lengthi2e4:"
     "pathl1:ceee4:name1:a12:piece lengthi16384e6:pieces" +
       pieces(1) + "e",
     "Bad torrent file, the total length of the files is too large."},
    {"d5:filesld6:lengthi5e4:pathl1:aeed6:lengthi5e4:pathl1:a1:beee4:name1:a12:piece lengthi16384e6:pieces" +
       pieces(1) + "e",
     "Bad torrent file, a file's path is also the path of another file or of a directory."},
    {"d5:filesld6:lengthi5e4:pathl1:aeed6:lengthi5e4:pathl1:aeee4:name1:a12:piece lengthi16384e6:pieces" + pieces(1) +
       "e",
     "Bad torrent file, a file's path is also the path of another file or of a directory."},
    {"d6:lengthi3000e4:name1:a6:name.x3:a/b12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Bad torrent file, \"name\" is an invalid path name."},
    // Keys out of order in the info dictionary.
    {"d4:name1:a6:lengthi3000e12:piece lengthi16384e6:pieces" + pieces(1) + "e",
     "Download has unordered info dictionary."},
  };

  // The outer dictionary is the same for all cases, so a differing result comes from the info
  // part. The texts are compared whole: rewording an error in the constructor means changing it
  // here too.
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(parse("d8:announce3:url4:info" + c.info + "e")), c.error) << c.info;
}

// With "UTF-8" in the encoding list, the ".utf-8" variants of the name and path win over the plain
// keys; with an empty list the plain ones are used. Only the second file has a variant.
TEST_F(Constructor, NameAndPathByEncoding) {
  Object metainfo = parse("d8:announce3:url4:info"
                          "d5:filesld6:lengthi5e4:pathl3:oneee"
                          "d6:lengthi5e4:pathl3:twoe10:path.utf-8l3:TWOeee"
                          "4:name4:root10:name.utf-84:ROOT12:piece lengthi16384e6:pieces" +
                          pieces(1) + "ee");

  for (bool prefer_utf8 : {false, true}) {
    // The list is not local to this pass, so it is emptied first; an entry left in it could change
    // which key is chosen.
    encoding_list()->clear();
    if (prefer_utf8)
      encoding_list()->push_back("UTF-8");

    DownloadWrapper d;
    DownloadConstructor c;
    c.set_download(&d);
    c.set_encoding_list(encoding_list());
    c.initialize(metainfo);

    FileList* files = d.main()->file_list();
    EXPECT_EQ(d.info()->name(), prefer_utf8 ? "ROOT" : "root");
    EXPECT_EQ(files->root_dir(), prefer_utf8 ? "./ROOT" : "./root");
    // An ASSERT, since the lines below index the second file.
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[1]->path()->as_string(), prefer_utf8 ? "/TWO" : "/two");
    // The second file starts after the 5 bytes of the first, whichever name was chosen.
    EXPECT_EQ((*files)[1]->offset(), 5u);
    EXPECT_TRUE(files->is_multi_file());
  }
}

// Entries with "attr" holding 'p' become padding files, whose ".pad/N"
// paths may repeat; other attributes and a link's "symlink path" leave an
// ordinary file. Neighbours that clash are refused, padding or not.
TEST_F(Constructor, PaddingFilesByAttribute) {
  // A padding entry of 3 bytes with the path ".pad/3". The same text is used twice in each
  // metainfo below, first apart and then side by side.
  const std::string pad = "d4:attr1:p6:lengthi3e4:pathl4:.pad1:3ee";
  Object metainfo = parse("d8:announce3:url4:info"
                          "d5:filesld4:attr1:x6:lengthi5e4:pathl1:aee" +
                          pad +
                          "d4:attr1:l6:lengthi0e4:pathl4:linke12:symlink pathl1:aee"
                          "d6:lengthi5e4:pathl1:bee" +
                          pad +
                          "d4:attr2:hx6:lengthi3e4:pathl1:ceee"
                          "4:name1:r12:piece lengthi16384e6:pieces" +
                          pieces(1) + "ee");
  DownloadWrapper d;
  DownloadConstructor c;
  c.set_download(&d);
  c.set_encoding_list(encoding_list());
  c.initialize(metainfo);

  const FileList* files = d.main()->file_list();
  std::vector<bool> padding;
  for (const File* file : *files)
    padding.push_back(file->is_padding());
  // In file order: a, padding, link, b, padding, c. Only an attribute with 'p' sets the flag, so
  // "x", "l" and "hx" do not.
  EXPECT_EQ(padding, (std::vector<bool>{false, true, false, false, true, false}));
  // 5 + 3 + 0 + 5 + 3 + 3: padding counts towards the size like other files.
  EXPECT_EQ(files->size_bytes(), 19u);
  // b follows a (5), the padding (3) and the empty link (0), hence 8.
  EXPECT_EQ((*files)[3]->offset(), 8u);

  // The same two padding entries, now neighbours, are refused as a clash of paths.
  EXPECT_EQ(parse_error(parse("d8:announce3:url4:infod5:filesld6:lengthi5e4:pathl1:aee" + pad + pad +
                              "e4:name1:r12:piece lengthi16384e6:pieces" + pieces(1) + "ee")),
            "Bad torrent file, a file's path is also the path of another file or of a directory.");
}

TEST_F(Constructor, TrackerGroupsAndPrivateFlag) {
  // An empty group and a URL of no known scheme add nothing; the order
  // within a group is shuffled.
  Object metainfo = parse("d13:announce-listll13:http://a.test15: http://b.test elel6:ftp://el15:udp://c.test:80ee"
                          "4:info" +
                          single("n", 3000, 16384, pieces(1)) + "e");
  // Added to the parsed object because single() has no place for the key.
  metainfo.get_key("info").insert_key("private", int64_t(1));

  DownloadWrapper d;
  DownloadConstructor c;
  c.set_download(&d);
  c.initialize(metainfo);

  TrackerList* trackers = d.main()->tracker_manager()->container();
  // A multiset ignores the shuffled order but still notices a URL added twice. The expected values
  // also show that the spaces around b's URL are trimmed, and that skipped groups use up no
  // number: c is in the fourth group listed but gets group 1.
  std::multiset<std::string> urls;
  for (const Tracker* t : *trackers)
    urls.insert(std::to_string(t->group()) + " " + t->url());
  EXPECT_EQ(urls, (std::multiset<std::string>{"0 http://a.test", "0 http://b.test", "1 udp://c.test:80"}));
  // Shuffling stays within a group, so the only tracker of the last group must come last.
  EXPECT_EQ(trackers->back()->group(), 1u);
  EXPECT_TRUE(d.info()->is_private());
  // The private flag also turns peer exchange off.
  EXPECT_FALSE(d.info()->is_pex_enabled());

  // Without trackers (and without the DHT) a torrent is taken all the
  // same, with an empty tracker list: it can be checked, and its peers
  // given by address.
  Object none = parse("d4:info" + single("n", 3000, 16384, pieces(1)) + "e");
  DownloadWrapper d2;
  DownloadConstructor c2;
  c2.set_download(&d2);
  c2.initialize(none);
  EXPECT_EQ(d2.main()->tracker_manager()->size(), 0u);
}

// With the DHT, public torrents get the library's own "dht://" tracker as
// their last group (a "dht://" of the metainfo is not taken), and every
// torrent hands its "nodes" to the DHT's bootstrap, at most 64 of them.
TEST_F(Constructor, DhtTrackerAndNodes) {
  manager->dht_manager()->initialize(Object::create_map());

  // Three entries that are not [host, port], then 70 that are.
  std::string nodes = "5:nodesll4:hostei5eli1e4:hoste";
  // The fixed prefix "10:" holds because i % 10 is a single digit, which makes "nodeN.test" ten
  // characters. The port 6881 + i tells apart entries that share a host name.
  for (int i = 0; i < 70; ++i)
    nodes += "l10:node" + std::to_string(i % 10) + ".testi" + std::to_string(6881 + i) + "ee";
  nodes += "e";

  struct {
    bool is_private;
    std::vector<std::string> urls;  // "group url"
  } cases[] = {
    {false, {"0 http://a.test", "1 dht://"}},
    {true, {"0 http://a.test"}},
  };

  for (const auto& c : cases) {
    Object metainfo = parse("d13:announce-listll13:http://a.testel6:dht://ee4:info" +
                            single("n", 3000, 16384, pieces(1)) + nodes + "e");
    if (c.is_private)
      metainfo.get_key("info").insert_key("private", int64_t(1));

    DownloadWrapper d;
    DownloadConstructor constructor;
    constructor.set_download(&d);
    constructor.initialize(metainfo);

    std::vector<std::string> urls;
    for (const Tracker* t : *d.main()->tracker_manager()->container())
      urls.push_back(std::to_string(t->group()) + " " + t->url());
    EXPECT_EQ(urls, c.urls) << c.is_private;
  }

  // Of each torrent's first 64 entries, the 61 usable ones went to the
  // bootstrap queue, which keeps the last 64.
  const auto* contacts = manager->dht_manager()->router()->contacts();
  ASSERT_NE(contacts, nullptr);
  // An ASSERT, because front() and back() need a filled queue. The size also shows that the
  // private torrent gave its nodes: one torrent alone would leave 61.
  ASSERT_EQ(contacts->size(), 64u);
  // Both torrents queue i = 0 to 60, 122 contacts in all. The last 64 are the second torrent's 61
  // and, before them, the first one's final three, i = 58, 59 and 60; so the front is 58 and the
  // back is 60.
  EXPECT_EQ(contacts->front(), std::make_pair(std::string("node8.test"), 6881 + 58));
  EXPECT_EQ(contacts->back(), std::make_pair(std::string("node0.test"), 6881 + 60));
}
