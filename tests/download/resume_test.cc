#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "net/socket_address_key.h"
#include "support/bencode.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/torrent.h"
#include "ulex/socket_address.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"
#include "vandrel/resume.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

constexpr uint32_t chunk = 16384;
constexpr int64_t stamp = 1600000000;  // the modification time of every file the fixture adds
constexpr int pending = File::flag_create_pending | File::flag_resize_pending;
const std::string all = "1111111111";

// Chunk bits written as '0' and '1', first chunk first, as bitfield bytes.
std::string
to_bytes(const std::string& bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1')
      bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
  return bytes;
}

// A bencoded string.
std::string
str(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

std::string
list(const std::vector<std::string>& items) {
  std::string text = "l";
  for (const std::string& item : items)
    text += item;
  return text + "e";
}

// A "files" entry as progress leaves it.
std::string
progress_entry(uint32_t completed, int64_t mtime = stamp) {
  return "d9:completedi" + std::to_string(completed) + "e5:mtimei" + std::to_string(mtime) + "ee";
}

// The 6 bytes of "inet": the address and the port in network order.
std::string
inet(uint32_t address, uint16_t port) {
  const unsigned char bytes[6] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                                  static_cast<unsigned char>(address >> 8),  static_cast<unsigned char>(address),
                                  static_cast<unsigned char>(port >> 8),     static_cast<unsigned char>(port)};
  return std::string(reinterpret_cast<const char*>(bytes), 6);
}

std::string
peer_entry(const std::string& inet_bytes, int64_t failed, int64_t last) {
  return "d6:failedi" + std::to_string(failed) + "e4:inet" + str(inet_bytes) + "4:lasti" + std::to_string(last) + "ee";
}

void
set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Real downloads over files in a temporary directory, whose modification
// times are set to stamp so that saved progress is predictable.
class ResumeTest : public LibraryTest {
protected:
  // Ten chunks in three files that meet at chunk boundaries: a.bin holds
  // chunks 0-3, b.bin 4-6 and c.bin 7-9, the last of them short.
  static TestTorrent ten_chunks(const std::string& name = "ten") {
    TestTorrent t;
    t.name = name;
    t.piece_length = chunk;
    t.files = {{"a.bin", 4 * chunk}, {"b.bin", 3 * chunk}, {"c.bin", 3 * chunk - 1000}};
    return t;
  }

  // Adds the torrent rooted in the temporary directory, with the trackers
  // as one announce group.
  Download add(TestTorrent& torrent, const std::vector<std::string>& trackers = {}) {
    Object* metainfo = new Object(torrent.create(m_dir));

    if (!trackers.empty()) {
      Object group = Object::create_list();
      for (const std::string& url : trackers)
        group.as_list().push_back(url);
      Object groups = Object::create_list();
      groups.as_list().push_back(group);
      metainfo->insert_key("announce-list", groups);
    }

    Download d = download_add(metainfo);

    if (torrent.files.empty()) {
      d.file_list()->set_root_dir(m_dir.path());
      set_mtime(m_dir / torrent.name, stamp);
    } else {
      d.file_list()->set_root_dir(m_dir / torrent.name);
      for (const auto& f : torrent.files)
        set_mtime(m_dir / (torrent.name + "/" + f.first), stamp);
    }

    return d;
  }

  // Runs the loop until the download's check ends, for at most ten seconds.
  void check(Download d) {
    bool done = false;
    sigc::connection connection = d.signal_hash_done([&] { done = true; });
    d.hash_check(false);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
      perform();

    connection.disconnect();
    ASSERT_TRUE(done) << "the hash check did not end";
  }

  // check(), returning the chunks it read and hashed.
  uint32_t chunks_read_by_check(Download d) {
    const uint32_t before = d.chunks_checked();
    check(d);
    return d.chunks_checked() - before;
  }

  // Opens the download and ends a check that reads nothing, with the chunks
  // of bits complete.
  void checked(Download d, const std::string& bits) {
    d.open();
    const std::string bytes = to_bytes(bits);
    const uint8_t* first = reinterpret_cast<const uint8_t*>(bytes.data());
    d.set_bitfield(first, first + bytes.size());
    check(d);
  }

  static File* file(Download d, size_t i) { return (*d.file_list())[i]; }

  static std::string bits(Download d) {
    const Bitfield* bitfield = d.file_list()->bitfield();
    if (bitfield->empty())
      return "(no storage)";

    std::string text;
    for (uint32_t i = 0; i < bitfield->size_bits(); ++i)
      text += bitfield->get(i) ? '1' : '0';
    return text;
  }

  static std::vector<uint32_t> completed(Download d) {
    std::vector<uint32_t> counts;
    for (const File* f : *d.file_list())
      counts.push_back(f->completed_chunks());
    return counts;
  }

  static std::vector<uint32_t> priorities(Download d) {
    std::vector<uint32_t> values;
    for (const File* f : *d.file_list())
      values.push_back(f->priority());
    return values;
  }

  // The create and resize flags of each file.
  static std::vector<int> pending_flags(Download d) {
    std::vector<int> flags;
    for (const File* f : *d.file_list())
      flags.push_back(f->flags() & pending);
    return flags;
  }

  static Tracker* tracker(Download d, const std::string& url) {
    for (Tracker* t : *d.tracker_list())
      if (t->url() == url)
        return t;
    return nullptr;
  }

  static const PeerInfo* record(Download d, uint32_t host) {
    for (const auto& entry : *d.peer_list())
      if (entry.second->address()->address() == host)
        return entry.second;
    return nullptr;
  }

  TempDir m_dir;
};

}  // namespace

// Progress saved after a check comes back after a restart without reading
// a chunk; the bitfield is bytes only while some but not all chunks are
// complete.
TEST_F(ResumeTest, SavedProgressRoundTripsInBothBitfieldForms) {
  struct Case {
    std::string bits;
    int64_t count;  // the saved integer; -1 when saved as bytes
    std::vector<uint32_t> completed;
  };
  const Case cases[] = {
    {"0000000000", 0, {0, 0, 0}},
    {"1000010001", -1, {1, 1, 1}},
    {"1111000000", -1, {4, 0, 0}},
    {all, 10, {4, 3, 3}},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    checked(d, c.bits);

    // A bitfield of the other form is replaced.
    Object resume = parse(c.count < 0 ? "d8:bitfieldi3ee" : "d8:bitfield5:stalee");
    resume_save_progress(d, resume, false);

    if (c.count < 0) {
      ASSERT_TRUE(resume.has_key_string("bitfield"));
      EXPECT_EQ(resume.get_key_string("bitfield"), to_bytes(c.bits));
    } else {
      ASSERT_TRUE(resume.has_key_value("bitfield"));
      EXPECT_EQ(resume.get_key_value("bitfield"), c.count);
    }
    ASSERT_TRUE(resume.has_key_list("files"));
    std::string files;
    for (uint32_t n : c.completed)
      files += progress_entry(n);
    EXPECT_EQ(encode(resume.get_key("files")), list({files}));

    d.close();
    d.open();
    resume_load_progress(d, resume);
    EXPECT_EQ(pending_flags(d), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(chunks_read_by_check(d), 0u);
    EXPECT_EQ(bits(d), c.bits);
    EXPECT_EQ(completed(d), c.completed);
    d.close();
  }
}

// The "files" list is kept where it can be: other keys of its entries stay,
// entries past the last file stay, and what is not a map or a list becomes
// one.
TEST_F(ResumeTest, SavedProgressMendsTheFilesList) {
  const std::string a = progress_entry(4), b = progress_entry(3), c = progress_entry(3);
  const std::pair<std::string, std::string> cases[] = {
    {"", list({a, b, c})},
    {"5:files3:abc", list({a, b, c})},
    {"5:filesld9:completedi9eee", list({a, b, c})},
    {"5:filesli7ed3:fooi1e8:priorityi2eee",
     list({a, "d9:completedi3e3:fooi1e5:mtimei" + std::to_string(stamp) + "e8:priorityi2ee", c})},
    {"5:filesldededei9e3:ende", list({a, b, c, "i9e", "3:end"})},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  checked(d, all);

  for (const auto& c : cases) {
    Object resume = parse("d" + c.first + "5:other4:keepe");
    resume_save_progress(d, resume, false);
    EXPECT_EQ(encode(resume.get_key("files")), c.second) << c.first;
    EXPECT_EQ(encode(resume.get_key("other")), "4:keep");
  }
}

// A file that is missing, or incomplete when only complete files count,
// gets a marker in place of its time, and the load clears its chunks
// (here claimed complete by hand) and checks it again when it is there.
TEST_F(ResumeTest, MissingAndIncompleteFilesAreMarkedAndCheckedAgain) {
  enum Change { unchanged, removed, corrupted };
  struct Case {
    const char* name;
    Change change;       // to b.bin before the first open
    bool not_to_create;  // b.bin's create flag cleared before the save
    bool complete_only;
    bool restored;  // b.bin's data back before the load
    int64_t mtime;  // saved for b.bin
    int flags;      // b.bin's create and resize flags after the load
    uint32_t checked;
    std::string bits;
  };
  const Case cases[] = {
    {"missing, to be created", removed, false, false, false, -1, pending, 0, "1111000111"},
    {"missing, to be created, back", removed, false, false, true, -1, pending, 3, all},
    {"missing", removed, true, false, false, -2, 0, 0, "1111000111"},
    {"missing, back", removed, true, false, true, -2, 0, 3, all},
    {"incomplete, complete only", corrupted, false, true, false, -3, 0, 3, "1111101111"},
    {"incomplete", corrupted, false, false, false, stamp, 0, 0, all},
    {"complete, complete only", unchanged, false, true, false, stamp, 0, 0, all},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTorrent torrent = ten_chunks("ten" + std::to_string(n++));
    Download d = add(torrent);
    const std::string b_name = torrent.name + "/b.bin";
    const std::string b_data = torrent.data.substr(4 * chunk, 3 * chunk);

    if (c.change == removed) {
      ASSERT_EQ(::unlink((m_dir / b_name).c_str()), 0);
    } else if (c.change == corrupted) {
      std::string data = b_data;
      data[chunk + 100] ^= 1;  // in chunk 5
      m_dir.write(b_name, data);
      set_mtime(m_dir / b_name, stamp);
    }

    d.open();
    check(d);
    if (c.not_to_create)
      file(d, 1)->unset_flags(File::flag_create_pending);

    Object resume = Object::create_map();
    resume_save_progress(d, resume, c.complete_only);
    ASSERT_TRUE(resume.has_key_list("files"));
    const Object::list_type& files = resume.get_key_list("files");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.front().get_key_value("mtime"), stamp);
    EXPECT_EQ(std::next(files.begin())->get_key_value("mtime"), c.mtime);
    EXPECT_EQ(files.back().get_key_value("mtime"), stamp);

    resume.insert_key("bitfield", int64_t(10));
    d.close();
    if (c.restored)
      m_dir.write(b_name, b_data);

    d.open();
    resume_load_progress(d, resume);
    EXPECT_EQ(pending_flags(d), (std::vector<int>{0, c.flags, 0}));
    EXPECT_EQ(chunks_read_by_check(d), c.checked);
    EXPECT_EQ(bits(d), c.bits);
    d.close();
  }
}

// Of the files that were complete at the save, only those whose size or
// modification time changed since are read again.
TEST_F(ResumeTest, OnlyFilesChangedOnDiskAreCheckedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& data)> change;  // of b.bin
    int flags;         // b.bin's create and resize flags after the load
    uint32_t checked;  // read by the check after the load; not the missing ones
    std::string bits;
  };
  const Case cases[] = {
    {"unchanged", [](const std::string&, const std::string&) {}, 0, 0, all},
    // Trusted, so the bad byte goes unnoticed.
    {"other bytes, same size and time",
     [](const std::string& path, const std::string& data) {
       std::string bad = data;
       bad[chunk + 100] ^= 1;
       std::ofstream(path, std::ios::binary) << bad;
       set_mtime(path, stamp);
     },
     0, 0, all},
    {"touched", [](const std::string& path, const std::string&) { set_mtime(path, stamp + 100); }, 0, 3, all},
    {"cut short",
     [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), chunk + 100), 0); },
     File::flag_resize_pending, 1, "1111100111"},
    {"grown",
     [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 3 * chunk + 10), 0); },
     File::flag_resize_pending, 3, all},
    // Made again by the start, as a file never seen would be.
    {"removed", [](const std::string& path, const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); }, pending,
     0, "1111000111"},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTorrent torrent = ten_chunks("ten" + std::to_string(n++));
    Download d = add(torrent);
    d.open();
    check(d);
    ASSERT_EQ(bits(d), all);

    Object resume = Object::create_map();
    resume_save_progress(d, resume, false);
    d.close();
    c.change(m_dir / (torrent.name + "/b.bin"), torrent.data.substr(4 * chunk, 3 * chunk));

    d.open();
    resume_load_progress(d, resume);
    EXPECT_EQ(pending_flags(d), (std::vector<int>{0, c.flags, 0}));
    EXPECT_EQ(chunks_read_by_check(d), c.checked);
    EXPECT_EQ(bits(d), c.bits);
    EXPECT_EQ(completed(d)[0], 4u);
    EXPECT_EQ(completed(d)[2], 3u);
    EXPECT_NO_THROW(d.start());
    struct stat st;
    EXPECT_EQ(::stat((m_dir / (torrent.name + "/b.bin")).c_str(), &st), 0);
    d.close();
  }
}

// Resume data that does not fit the download restores nothing, and the
// full check follows; an entry that is not a map is refused before
// anything changes.
TEST_F(ResumeTest, LoadedProgressMustFitTheDownload) {
  const std::string a = progress_entry(4), b = progress_entry(3), c = progress_entry(3);
  const std::string files = list({a, b, c});
  const std::vector<int> untouched = {pending, pending, pending};

  struct Case {
    const char* name;
    std::string bitfield;  // bencoded, empty for none
    std::string files;     // bencoded, empty for none
    bool refused;
    std::vector<int> flags;
    uint32_t checked;
    std::string bits;
  };
  const Case cases[] = {
    {"all complete", "i10e", files, false, {0, 0, 0}, 0, all},
    {"none complete", "i0e", files, false, {0, 0, 0}, 0, "0000000000"},
    {"some complete", str(to_bytes("1000010001")), files, false, {0, 0, 0}, 0, "1000010001"},
    {"count neither none nor all", "i5e", files, false, untouched, 10, all},
    {"count of all chunks plus 2^32", "i4294967306e", files, false, untouched, 10, all},
    {"negative count", "i-1e", files, false, untouched, 10, all},
    {"bytes for 24 chunks", str(to_bytes(all + "00000000000000")), files, false, untouched, 10, all},
    {"bytes for 8 chunks", str(to_bytes("11111111")), files, false, untouched, 10, all},
    {"bitfield a list", "le", files, false, untouched, 10, all},
    {"no bitfield", "", files, false, untouched, 10, all},
    {"no files", "i10e", "", false, untouched, 10, all},
    {"files not a list", "i10e", "d1:ai1ee", false, untouched, 10, all},
    {"two entries", "i10e", list({a, b}), false, untouched, 10, all},
    {"four entries", "i10e", list({a, b, c, a}), false, untouched, 10, all},
    {"entry without mtime", "i10e", list({a, "d9:completedi3ee", c}), false, {0, pending, 0}, 3, all},
    {"mtime not an integer", "i10e", list({a, "d5:mtime3:abce", c}), false, {0, pending, 0}, 3, all},
    {"last entry not a map", "i10e", list({a, b, "i5e"}), true, untouched, 10, all},
    {"first entry not a map", "i10e", list({"le", b, c}), true, untouched, 10, all},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Object resume = parse("d" + (k.bitfield.empty() ? "" : "8:bitfield" + k.bitfield) +
                                (k.files.empty() ? "" : "5:files" + k.files) + "e");
    d.open();

    if (k.refused)
      EXPECT_EQ(error_text<bencode_error>([&] { resume_load_progress(d, resume); }), "Wrong object type.");
    else
      resume_load_progress(d, resume);

    EXPECT_EQ(pending_flags(d), k.flags);
    EXPECT_EQ(chunks_read_by_check(d), k.checked);
    EXPECT_EQ(bits(d), k.bits);
    d.close();
  }
}

// Progress is read between the open and the check and written once the
// check is done: a checking, closed or unchecked download writes nothing.
TEST_F(ResumeTest, ProgressLoadsBeforeTheCheckAndSavesAfterIt) {
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  const Object resume =
    parse("d8:bitfieldi10e5:files" + list({progress_entry(4), progress_entry(3), progress_entry(3)}) + "e");

  Object saved = parse("d5:filesi1ee");
  resume_save_progress(d, saved, false);
  d.open();
  resume_save_progress(d, saved, true);

  d.hash_check(false);
  EXPECT_THROW(resume_load_progress(d, resume), input_error);
  resume_save_progress(d, saved, false);
  d.hash_stop();
  check(d);
  EXPECT_EQ(encode(saved), "d5:filesi1ee");

  EXPECT_THROW(resume_load_progress(d, resume), input_error);
  d.close();
  resume_save_progress(d, saved, false);
  EXPECT_EQ(encode(saved), "d5:filesi1ee");
}

TEST_F(ResumeTest, ClearedProgressRestoresNothing) {
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  checked(d, all);

  Object resume = Object::create_map();
  resume_save_progress(d, resume, false);
  resume_clear_progress(d, resume);
  EXPECT_FALSE(resume.has_key("bitfield"));
  EXPECT_TRUE(resume.has_key_list("files"));
  resume_clear_progress(d, resume);

  d.close();
  d.open();
  resume_load_progress(d, resume);
  EXPECT_EQ(chunks_read_by_check(d), 10u);
}

TEST_F(ResumeTest, FilePrioritiesSavedIntoTheFilesList) {
  const std::pair<std::string, std::string> cases[] = {
    {"d5:other4:keepe", "d5:filesld8:priorityi0eed8:priorityi2eed8:priorityi1eee5:other4:keepe"},
    {"d5:filesi3ee", "d5:filesld8:priorityi0eed8:priorityi2eed8:priorityi1eeee"},
    {"d5:filesld5:mtimei5e8:priorityi1ee3:abcdedei7eee",
     "d5:filesld5:mtimei5e8:priorityi0eed8:priorityi2eed8:priorityi1eedei7eee"},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  file(d, 0)->set_priority(0);
  file(d, 1)->set_priority(2);

  for (const auto& c : cases) {
    Object resume = parse(c.first);
    resume_save_file_priorities(d, resume);
    EXPECT_EQ(encode(resume), c.second) << c.first;
  }
}

// Entries and files are paired until either runs out; priorities outside
// 0 to 2 and counts beyond a file's chunks are ignored.
TEST_F(ResumeTest, FilePrioritiesAndCountsLoadWhereTheyFit) {
  struct Case {
    const char* name;
    std::string files;
    std::vector<uint32_t> priorities;
    std::vector<uint32_t> completed;
  };
  const Case cases[] = {
    {"both",
     list({"d9:completedi4e8:priorityi0ee", "d9:completedi3e8:priorityi2ee", "d9:completedi1e8:priorityi1ee"}),
     {0, 2, 1},
     {4, 3, 1}},
    {"out of range",
     list({"d9:completedi5e8:priorityi3ee", "d9:completedi-1e8:priorityi-1ee", "d8:priority1:2e"}),
     {1, 1, 1},
     {0, 0, 0}},
    {"not integers", list({"d9:completed1:1e", "d8:prioritylee", "de"}), {1, 1, 1}, {0, 0, 0}},
    {"fewer entries", list({"d8:priorityi2ee"}), {2, 1, 1}, {0, 0, 0}},
    {"more entries, the extra one no map", list({"de", "de", "d9:completedi2ee", "i1e"}), {1, 1, 1}, {0, 0, 2}},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (File* f : *d.file_list()) {
      f->set_priority(1);
      f->set_completed_chunks(0);
    }

    resume_load_file_priorities(d, parse("d5:files" + c.files + "e"));
    EXPECT_EQ(priorities(d), c.priorities);
    EXPECT_EQ(completed(d), c.completed);
  }

  EXPECT_EQ(error_text<bencode_error>([&] { resume_load_file_priorities(d, parse("d5:filesldei1edeee")); }),
            "Wrong object type.");

  // The files of an open download count their own chunks.
  d.open();
  resume_load_file_priorities(d, parse("d5:filesld9:completedi2e8:priorityi2eeee"));
  EXPECT_EQ(file(d, 0)->priority(), 2u);
  EXPECT_EQ(file(d, 0)->completed_chunks(), 0u);
}

TEST_F(ResumeTest, TrackerSettingsSavedAsEnabledAlone) {
  const std::string a = "http://a.test/announce", b = "http://b.test/announce?passkey=1", c = "udp://c.test:80";
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent, {a, b, c});
  ASSERT_EQ(d.tracker_list()->size(), 3u);
  tracker(d, b)->set_enabled(false);

  // Entries of other URLs stay; the trackers' own lose every other key.
  Object resume =
    parse("d8:trackersd" + str(a) + "d7:enabledi0e5:extrai1ee" + str("http://gone.test/announce") + "d5:extrai2eeee");
  const std::string expected = "d8:trackersd" + str(a) + "d7:enabledi1ee" + str(b) + "d7:enabledi0ee" +
                               str("http://gone.test/announce") + "d5:extrai2ee" + str(c) + "d7:enabledi1eeee";

  resume_save_tracker_settings(d, resume);
  EXPECT_EQ(encode(resume), expected);
  resume_save_tracker_settings(d, resume);
  EXPECT_EQ(encode(resume), expected);
}

// A tracker with an entry is enabled unless the entry says "enabled" 0;
// trackers without one stay as they are.
TEST_F(ResumeTest, TrackerSettingsLoadPerEntry) {
  const std::string a = "http://a.test/announce", b = "http://b.test/announce", c = "udp://c.test:80";
  struct Case {
    bool before;
    std::string entry;  // bencoded under a's URL; empty for none
    bool after;
  };
  const Case cases[] = {
    {true, "d7:enabledi0ee", false},
    {false, "d7:enabledi1ee", true},
    {false, "d7:enabledi2ee", true},
    {false, "de", true},
    {false, "d7:enabled1:0e", true},
    {true, "", true},
    {false, "", false},
    {false, "i1e", false},
    {true, "i0e", true},
  };

  TestTorrent torrent = ten_chunks();
  Download d = add(torrent, {a, b, c});
  ASSERT_NE(tracker(d, a), nullptr);
  tracker(d, b)->set_enabled(false);

  for (const Case& k : cases) {
    SCOPED_TRACE(k.entry);
    tracker(d, a)->set_enabled(k.before);
    // The URL is the key exactly: the one with a slash more is another's.
    resume_load_tracker_settings(d, parse("d8:trackersd" + (k.entry.empty() ? "" : str(a) + k.entry) + str(a + "/") +
                                          "d7:enabledi1ee" + str(c + "/") + "d7:enabledi0eeee"));
    EXPECT_EQ(tracker(d, a)->is_enabled(), k.after);
    EXPECT_FALSE(tracker(d, b)->is_enabled());
    EXPECT_TRUE(tracker(d, c)->is_enabled());
  }
}

// Records are written with their listen port; one connected now was last
// connected now.
TEST_F(ResumeTest, AddressesSavedWithCountsAndTimes) {
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  cachedTime = ulex::timer::from_seconds(1000000);
  PeerList* peers = d.peer_list();

  const ulex::socket_address first = ulex::socket_address::make_inet(0x01020304, 6881);
  const ulex::socket_address portless = ulex::socket_address::make_inet(0x05060708, 0);
  const ulex::socket_address live = ulex::socket_address::make_inet(0x09090909, 40000);
  PeerInfo* info = peers->insert_address(first.c_sockaddr(), 0);
  info->set_failed_counter(2);
  info->set_last_connection(999000);
  ASSERT_NE(peers->insert_address(portless.c_sockaddr(), 0), nullptr);
  PeerInfo* connected = peers->connected(live.c_sockaddr(), 0);
  ASSERT_NE(connected, nullptr);
  connected->set_listen_port(51413);
  connected->set_failed_counter(1);
  connected->set_last_connection(5);

  Object resume = parse("d5:peersi5ee");
  resume_save_addresses(d, resume);
  EXPECT_EQ(encode(resume),
            "d5:peers" +
              list({peer_entry(inet(0x01020304, 6881), 2, 999000), peer_entry(inet(0x05060708, 0), 0, 0),
                    peer_entry(inet(0x09090909, 51413), 1, 1000000)}) +
              "e");

  peers->disconnected(connected, 0);
}

// Only IPv4 entries of new hosts, complete and not from the future, are
// taken; the rest are skipped without a word.
TEST_F(ResumeTest, AddressesLoadedWhenUsable) {
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  cachedTime = ulex::timer::from_seconds(1000000);

  const uint32_t host = 0x14000000;  // 20.0.0.0
  const ulex::socket_address known = ulex::socket_address::make_inet(host + 9, 1000);
  d.peer_list()->insert_address(known.c_sockaddr(), 0)->set_failed_counter(1);

  const std::string peers = list({
    peer_entry(inet(host + 1, 6881), 3, 999990),
    peer_entry(inet(host + 2, 0), 0, 1000000),
    peer_entry(inet(host + 3, 6881), 0, 1000001),
    "d6:failedi0e4:inet4:" + inet(host + 4, 0).substr(0, 4) + "4:lasti5ee",
    "d6:failedi0e4:inet" + str(inet(host + 5, 6881) + "x") + "4:lasti5ee",
    "d4:inet" + str(inet(host + 6, 6881)) + "4:lasti5ee",
    "d6:failedi0e4:inet" + str(inet(host + 7, 6881)) + "e",
    "d6:failed1:04:inet" + str(inet(host + 8, 6881)) + "4:lasti5ee",
    "i5e",
    peer_entry(inet(host + 9, 2000), 7, 5),
  });
  resume_load_addresses(d, parse("d5:peers" + peers + "e"));

  EXPECT_EQ(d.peer_list()->size(), 3u);
  EXPECT_EQ(d.peer_list()->available_list_size(), 1u);

  const PeerInfo* offered = record(d, host + 1);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->failed_counter(), 3u);
  EXPECT_EQ(offered->last_connection(), 999990u);
  EXPECT_EQ(offered->listen_port(), 6881);

  const PeerInfo* remembered = record(d, host + 2);
  ASSERT_NE(remembered, nullptr);
  EXPECT_EQ(remembered->last_connection(), 1000000u);
  EXPECT_EQ(remembered->listen_port(), 0);

  const PeerInfo* kept = record(d, host + 9);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->failed_counter(), 1u);
  EXPECT_EQ(kept->last_connection(), 0u);
  EXPECT_EQ(kept->listen_port(), 1000);
}

TEST_F(ResumeTest, TargetFilesNeedTheRootAndASingleFile) {
  const Object resume = Object::create_map();

  TestTorrent multi = ten_chunks();
  Download d = add(multi);
  EXPECT_FALSE(resume_check_target_files(d, resume));
  d.open();
  EXPECT_TRUE(resume_check_target_files(d, resume));
  d.close();
  ASSERT_EQ(::unlink((m_dir / "ten/a.bin").c_str()), 0);
  d.open();
  EXPECT_TRUE(resume_check_target_files(d, resume));
  d.close();
  d.file_list()->set_root_dir(m_dir / "elsewhere");
  d.open();
  EXPECT_FALSE(resume_check_target_files(d, resume));

  TestTorrent single;
  single.name = "single.bin";
  single.single_size = 20000;
  Download one = add(single);
  one.open();
  EXPECT_TRUE(resume_check_target_files(one, resume));
  one.close();
  ASSERT_EQ(::unlink((m_dir / "single.bin").c_str()), 0);
  one.open();
  EXPECT_FALSE(resume_check_target_files(one, resume));
}

TEST_F(ResumeTest, EveryFunctionWantsAMap) {
  TestTorrent torrent = ten_chunks();
  Download d = add(torrent);
  d.open();

  const std::vector<std::pair<const char*, std::function<void(Object&)>>> functions = {
    {"save_progress", [&](Object& o) { resume_save_progress(d, o, false); }},
    {"load_progress", [&](Object& o) { resume_load_progress(d, o); }},
    {"clear_progress", [&](Object& o) { resume_clear_progress(d, o); }},
    {"save_file_priorities", [&](Object& o) { resume_save_file_priorities(d, o); }},
    {"load_file_priorities", [&](Object& o) { resume_load_file_priorities(d, o); }},
    {"save_tracker_settings", [&](Object& o) { resume_save_tracker_settings(d, o); }},
    {"load_tracker_settings", [&](Object& o) { resume_load_tracker_settings(d, o); }},
    {"save_addresses", [&](Object& o) { resume_save_addresses(d, o); }},
    {"load_addresses", [&](Object& o) { resume_load_addresses(d, o); }},
    {"check_target_files", [&](Object& o) { resume_check_target_files(d, o); }},
  };
  const Object values[] = {Object(), Object(int64_t(1)), Object(std::string("de")), Object::create_list()};

  for (const auto& f : functions)
    for (const Object& value : values) {
      Object o = value;
      EXPECT_EQ(error_text<bencode_error>([&] { f.second(o); }), "Wrong object type.")
        << f.first << " on type " << value.type();
    }
}
