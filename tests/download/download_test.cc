/*
 * Drives whole downloads over real files through the public Download handle. add() registers a
 * torrent and points it at its files; after open(), check() starts the hash check and turns the
 * main loop until it ends, and only a checked download may be started. Events arrive while
 * perform() runs, so tests gather them as strings and compare their order. The torrents of a test
 * share one temporary directory and one registry, which takes an info hash only once.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/manager.h"
#include "download/download_info.h"
#include "download/download_manager.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/torrent.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/object_stream.h"
#include "vandrel/poll_select.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

// An initialized library and torrents over real files in a temporary
// directory.
class DownloadTest : public LibraryTest {
protected:
  // Adds the torrent, rooted in the temporary directory.
  Download add(TestTorrent& torrent, unsigned int seed = 1) {
    // download_add() keeps the metainfo once it has accepted it; after a refusal the caller must
    // still delete it, as RegistryAndMisuse does.
    Object* metainfo = new Object(torrent.create(m_dir, seed));
    Download d = download_add(metainfo);
    // A single file lies directly in the root, while the files of a multi-file torrent lie in a
    // directory with the torrent's name.
    d.file_list()->set_root_dir(torrent.files.empty() ? m_dir.path() : m_dir / torrent.name);
    return d;
  }

  // Runs the main loop until the download's check ends, for at most ten
  // seconds.
  void check(Download d, std::vector<std::string>* events = nullptr) {
    bool done = false;
    d.signal_hash_done([&] {
      done = true;
      if (events)
        events->push_back("hash_done");
    });

    d.hash_check(false);

    // The deadline keeps a check that does not end from hanging the test run; a steady clock is
    // not moved by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
      perform();

    // ASSERT_TRUE leaves only check(), not the test that called it, so the caller's later lines
    // still run.
    ASSERT_TRUE(done) << "the hash check did not end";
  }

  TempDir m_dir;
};

TestTorrent
multi_file() {
  TestTorrent t;
  t.name = "multi";
  t.piece_length = 16384;
  // 75000 bytes make five chunks, the last of 9464 bytes. Chunk 2 holds the end of a.bin and the
  // start of sub/b.bin, chunk 4 the end of sub/b.bin and all of sub/c.bin; the empty file lies in
  // no chunk.
  t.files = {{"a.bin", 40000}, {"empty", 0}, {"sub/b.bin", 30000}, {"sub/c.bin", 5000}};
  return t;
}

}  // namespace

TEST_F(DownloadTest, CheckCompleteDataThenStartStopCloseRemove) {
  TestTorrent torrent;
  torrent.name = "single.bin";
  torrent.single_size = 100000;
  Download d = add(torrent);

  EXPECT_EQ(d.name(), "single.bin");
  EXPECT_EQ(d.file_list()->size_chunks(), 7u);
  EXPECT_EQ(d.local_id().str().substr(0, 8), "-vd0C60-");

  std::vector<std::string> events;
  d.signal_chunk_passed([&](uint32_t) { events.push_back("chunk_passed"); });
  d.signal_storage_error([&](const std::string& e) { events.push_back("storage_error " + e); });

  d.open();
  d.open();
  check(d, &events);

  // chunk_passed stays silent: chunks found good by a check are not announced one by one, only the
  // end of the check is.
  EXPECT_EQ(events, std::vector<std::string>{"hash_done"});
  EXPECT_TRUE(d.is_hash_checked());
  EXPECT_EQ(d.file_list()->completed_chunks(), 7u);
  EXPECT_EQ(d.bytes_done(), 100000u);
  EXPECT_EQ(d.chunks_hashed(), 7u);

  d.start();
  EXPECT_TRUE(d.is_active());
  EXPECT_FALSE(is_inactive());
  d.stop();
  EXPECT_TRUE(is_inactive());
  d.close();
  EXPECT_FALSE(d.is_open());

  // Closing keeps the chunk count, and the download checks again.
  EXPECT_EQ(d.file_list()->size_chunks(), 7u);
  d.open();
  check(d);
  EXPECT_EQ(d.file_list()->completed_chunks(), 7u);

  download_remove(d);
  DownloadList list;
  download_list(list);
  EXPECT_TRUE(list.empty());
}

TEST_F(DownloadTest, CorruptByteFailsOnlyTheChunksOverIt) {
  TestTorrent torrent = multi_file();
  Download d = add(torrent);

  // Byte 35000 of a.bin lies in chunk 2 (32768 to 49151), which also
  // covers the start of sub/b.bin.
  std::string data = m_dir.read("multi/a.bin");
  data[35000] ^= 1;
  m_dir.write("multi/a.bin", data);

  d.open();
  check(d);

  const Bitfield* done = d.file_list()->bitfield();
  ASSERT_EQ(done->size_bits(), 5u);
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(done->get(i), i != 2) << "chunk " << i;
  // The failed chunk is a full one, so 58616 bytes remain; the last chunk counts with its real
  // 9464 bytes.
  EXPECT_EQ(d.bytes_done(), 75000u - 16384);
}

TEST_F(DownloadTest, EmptyDirectoryChecksToNothing) {
  TestTorrent torrent = multi_file();
  Download d = add(torrent);
  // Replaces the root set by add() with a directory that does not exist. Missing data is no
  // failure of the check, which ends normally with no chunk complete.
  d.file_list()->set_root_dir(m_dir / "elsewhere");

  d.open();
  check(d);
  EXPECT_TRUE(d.is_hash_checked());
  EXPECT_EQ(d.file_list()->completed_chunks(), 0u);
  EXPECT_EQ(d.bytes_done(), 0u);

  // Starting creates the directories and files; they get their length
  // when first written.
  d.start();
  struct stat st;
  EXPECT_EQ(stat((m_dir / "elsewhere/sub/b.bin").c_str(), &st), 0);
  d.close();
}

TEST_F(DownloadTest, RegistryAndMisuse) {
  TestTorrent torrent = multi_file();
  Download d = add(torrent);

  Object* again = new Object(torrent.create(m_dir));
  EXPECT_EQ(error_text<input_error>([&] { download_add(again); }), "Info hash already used by another torrent.");
  delete again;  // refused, so still the caller's

  EXPECT_EQ(download_find(d.info_hash().str()), d);
  EXPECT_EQ(download_find(std::string(20, 'x')).ptr(), nullptr);
  EXPECT_EQ(error_text<internal_error>([] { Download().name(); }), "Download::name() m_ptr == NULL.");

  EXPECT_EQ(download_priority(d), 1u);
  download_set_priority(d, 1024);
  EXPECT_EQ(download_priority(d), 1024u);
  EXPECT_EQ(error_text<internal_error>([&] { download_set_priority(d, 1025); }),
            "vandrel::download_set_priority(...) received an invalid priority.");

  EXPECT_EQ(error_text<internal_error>([&] { d.start(); }), "Tried to start an unchecked download.");
  EXPECT_EQ(error_text<internal_error>([&] { d.hash_check(false); }),
            "Download::hash_check(...) called on a closed or active download.");

  // Zero stands for no limit and reads back as the largest uint32_t. The highest limit that can be
  // set is 65536 itself.
  d.set_uploads_max(0);
  EXPECT_EQ(d.uploads_max(), ~uint32_t());
  d.set_uploads_max(65536);
  EXPECT_EQ(error_text<input_error>([&] { d.set_uploads_max(65537); }), "Max uploads must be between 0 and 2^16.");
  EXPECT_EQ(error_text<input_error>([&] { d.set_connection_type(Download::ConnectionType(3)); }),
            "vandrel::Download::set_connection_type(...) received an unknown type.");
  d.set_connection_type(Download::CONNECTION_INITIAL_SEED);

  d.open();
  // Five chunks fit in one byte, so the empty range is refused and the one-byte range taken; its
  // zero bits leave no chunk complete.
  uint8_t bytes[1] = {0};
  EXPECT_EQ(error_text<input_error>([&] { d.set_bitfield(bytes, bytes + 0); }),
            "Download::set_bitfield(...) Invalid length.");
  d.set_bitfield(bytes, bytes + 1);
  // The end of a range is exclusive and the chunks are 0 to 4, so 5 is the highest end; an end
  // before the start is refused too.
  EXPECT_EQ(error_text<input_error>([&] { d.update_range(Download::range_clear, 3, 6); }),
            "Download::update_range(...) Range is outside the chunks.");
  EXPECT_EQ(error_text<input_error>([&] { d.update_range(Download::range_clear, 3, 2); }),
            "Download::update_range(...) Range is outside the chunks.");
  EXPECT_EQ(error_text<input_error>([&] { d.set_chunks_done(1); }), "Download::set_chunks_done(...) Download is open.");

  sockaddr_in6 six = {};
  six.sin6_family = AF_INET6;
  EXPECT_EQ(error_text<input_error>([&] { d.add_peer(reinterpret_cast<sockaddr*>(&six), 6881); }),
            "Download::add_peer(...) received an address that is not IPv4.");

  d.hash_check(false);
  EXPECT_EQ(error_text<internal_error>([&] { d.hash_check(false); }),
            "Download::hash_check(...) called but the hash is already being checked.");
  d.hash_stop();
  d.close();
  EXPECT_EQ(d.creation_date(), 0u);
}

// A recheck of a range picks up data that changed since the first check.
TEST_F(DownloadTest, UpdateRangeRechecksOnlyThatRange) {
  TestTorrent torrent = multi_file();
  Download d = add(torrent);

  d.open();
  // Marks every chunk complete without reading it. The range from 4 to 5 then covers just the last
  // chunk, which the check must find good to bring the count back to five.
  d.set_bitfield(true);
  d.update_range(Download::range_recheck, 4, 5);
  check(d);

  EXPECT_EQ(d.file_list()->completed_chunks(), 5u);
  d.close();
}

TEST_F(DownloadTest, TicksRunOverEveryDownload) {
  std::vector<TestTorrent> torrents(3, multi_file());
  for (size_t i = 0; i < torrents.size(); ++i) {
    // download_add() refuses a repeated info hash, so the copies must differ; the name is part of
    // the hashed info dictionary. It also gives each torrent its own directory.
    torrents[i].name = "t" + std::to_string(i);
    add(torrents[i], i + 1).open();
  }

  // The first tick is due at once.
  perform();
  EXPECT_EQ(manager->ticks(), 1u);
  DownloadList list;
  download_list(list);
  // download_list() appends instead of replacing: three downloads, the empty handle and the same
  // three again make seven.
  list.push_front(Download());
  download_list(list);
  EXPECT_EQ(list.size(), 7u);
}

// A chunk that cannot be mapped (its file is a directory) stops the check,
// closes the download and is reported before the check ends.
TEST_F(DownloadTest, UnmappableChunkIsAStorageErrorThenHashDone) {
  TestTorrent torrent;
  torrent.name = "single.bin";
  torrent.single_size = 50000;
  Download d = add(torrent);

  TempDir other;
  mkdir((other / "single.bin").c_str(), 0755);
  d.file_list()->set_root_dir(other.path());

  std::vector<std::string> events;
  d.signal_storage_error([&](const std::string& e) { events.push_back(e); });
  d.open();
  check(d, &events);

  // The size is asserted first because the lines below index the vector.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "Hash checker was unable to map chunk: " + other / "single.bin" + ": Is a directory");
  EXPECT_EQ(events[1], "hash_done");
  EXPECT_FALSE(d.is_open());
}

// A file cut short after the check mapped its chunks faults while they are
// hashed: the check ends as for a chunk that cannot be mapped, naming the
// file, and the process lives on.
TEST_F(DownloadTest, FileCutDuringTheCheckIsAStorageErrorThenHashDone) {
  TestTorrent torrent;
  torrent.name = "single.bin";
  torrent.single_size = 100000;
  Download d = add(torrent);

  std::vector<std::string> events;
  d.signal_storage_error([&](const std::string& e) { events.push_back(e); });
  d.signal_hash_done([&] { events.push_back("hash_done"); });
  d.open();
  d.hash_check(false);
  // The cut must come after hash_check() and before the first perform(), so check() cannot be used
  // here. Reading a mapped page beyond the end of its file raises SIGBUS, which would by default
  // end the process.
  ASSERT_EQ(::truncate((m_dir / "single.bin").c_str(), 0), 0);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events.size() < 2 && std::chrono::steady_clock::now() < deadline)
    perform();

  EXPECT_EQ(events, (std::vector<std::string>{m_dir / "single.bin" + ": the file was truncated or changed while mapped",
                                              "hash_done"}));
  EXPECT_FALSE(d.is_open());
}

// A deferred start announces STARTED two seconds later; a started download
// can be removed, or left to cleanup(), without a word to its tracker.
TEST_F(DownloadTest, DeferredAnnounceAndRemovingStartedDownloads) {
  std::vector<TestTorrent> torrents(2, multi_file());
  std::vector<Download> downloads;
  std::vector<std::string> failures;

  for (size_t i = 0; i < torrents.size(); ++i) {
    torrents[i].name = "t" + std::to_string(i);
    Download d = add(torrents[i], i + 1);
    d.signal_tracker_failed([&](const std::string& message) { failures.push_back(message); });
    d.open();
    check(d);
    downloads.push_back(d);
  }

  downloads[0].start(Download::start_defer_announce);
  EXPECT_EQ(downloads[0].tracker_list()->state(), DownloadInfo::STARTED);
  // The announce is still two seconds away, so no request has been made that could fail.
  EXPECT_EQ(downloads[0].tracker_list()->time_next_connection(), 2u);
  EXPECT_TRUE(failures.empty());

  // A plain start announces at once, and the request fails within the call, so the message is
  // there before the main loop turns.
  downloads[1].start();
  EXPECT_EQ(failures, std::vector<std::string>{"No HTTP in this test."});

  download_remove(downloads[0]);
  // Called while downloads[1] is still started and while failures, which its slot refers to, still
  // exists. An announce would fail like the one above and add a message, so the count has to stay
  // at one.
  cleanup();
  EXPECT_EQ(failures.size(), 1u);
}
