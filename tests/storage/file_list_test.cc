/*
 * Checks FileList on two levels: the arithmetic that cuts a run of bytes into files and chunks,
 * and what happens when that shape meets a real directory tree. The geometry and shape tests stay
 * in memory, while the disk fixture starts the library and gives each test its own temporary
 * directory. The usual path is to set the total and chunk size, split the single initial file into
 * a layout, set the root and the file flags, then open the list and map chunks from it. That order
 * matters, since an open list refuses changes to its root or its files. Refusals are checked by
 * exception type and exact message text.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/manager.h"
#include "storage/chunk.h"
#include "storage/file_manager.h"
#include "storage/memory_chunk.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/poll_select.h"

using namespace vandrel;

namespace {

// Each entry is a size in bytes followed by a path. split() takes its input as a pair of pointers,
// so the contiguous storage of a vector can be handed over directly.
typedef std::vector<FileList::split_type> Layout;

const int prot_read = MemoryChunk::prot_read;
const int prot_rw = MemoryChunk::prot_read | MemoryChunk::prot_write;

// Shapes list as the files of layout, in order, with the given chunk size.
void
shape(FileList* list, uint32_t chunk_size, Layout layout) {
  // Summed in 64 bits because the total has to equal what split() adds up; a different sum is
  // refused.
  uint64_t total = 0;

  for (const FileList::split_type& entry : layout)
    total += entry.first;

  list->initialize(total, chunk_size);
  // After initialize() the list holds one file spanning the whole torrent, and the split replaces
  // it. Sizes 4 and 5 first give one 9-byte file, then two files at offsets 0 and 4.
  list->split(list->begin(), layout.data(), layout.data() + layout.size());
}

// Returns the counts in list order, so one vector comparison shows which files a chunk touched and
// which it left alone.
std::vector<uint32_t>
completed_counts(const FileList& list) {
  std::vector<uint32_t> counts;

  for (const File* file : list)
    counts.push_back(file->completed_chunks());

  return counts;
}

void
write_file(const std::string& path, const std::string& content) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read or mapped on return. An existing file is replaced, and the parent directory
  // must already exist.
  std::ofstream(path, std::ios::binary) << content;
}

std::string
read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes, whitespace and NULs included. A file that cannot be
  // opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool
exists(const std::string& path) {
  struct stat st;
  // lstat() looks at the entry itself, so a symbolic link counts as existing even when its target
  // does not.
  return ::lstat(path.c_str(), &st) == 0;
}

// The entries of a directory, sorted.
std::vector<std::string>
listing(const std::string& dir) {
  std::vector<std::string> names;

  // The iteration order of a directory is unspecified, hence the sort before returning.
  // Subdirectories are listed by name but not entered, and a missing directory throws.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());

  std::sort(names.begin(), names.end());
  return names;
}

// An initialized library, whose file manager opens the data files, and a
// temporary directory whose "root" is the download's root directory.
class FileListDisk : public ::testing::Test {
protected:
  void SetUp() override {
    m_poll = PollSelect::create(1024);
    initialize(m_poll);

    // mkdtemp() overwrites the X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vandrel-file-list-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // The root is only named here, not created. Tests that need files in place beforehand make it
    // themselves; the others leave that to the list.
    m_root = m_dir + "/root";
  }

  // The lists are locals of the test bodies, so they are gone before the library is shut down
  // here. The poll object was handed to initialize() and is therefore deleted only after
  // cleanup(). remove_all() deletes symbolic links without following them.
  void TearDown() override {
    std::filesystem::remove_all(m_dir);
    cleanup();
    delete m_poll;
  }

  // A list over layout rooted at m_root, every file marked to be created.
  void shape_on_disk(FileList* list, uint32_t chunk_size, Layout layout) {
    shape(list, chunk_size, std::move(layout));
    // The root and the flags come after shaping because the files to be flagged exist only once
    // the split has made them, and both must be in place before open().
    list->set_root_dir(m_root);

    for (File* file : *list)
      file->set_flags(File::flag_create_pending);
  }

  PollSelect* m_poll = nullptr;
  std::string m_dir;
  std::string m_root;
};

}  // namespace

TEST(FileListGeometry, ChunkSizesAndValidPieces) {
  struct Case {
    uint64_t torrent;
    uint32_t chunk;
    std::vector<uint32_t> sizes;
  };
  // The last chunk takes the remainder: 10 bytes in chunks of 4 give 4, 4 and 2. An exact multiple
  // has a full last chunk and no empty one after it, and a torrent smaller than one chunk is a
  // single short chunk.
  const Case cases[] = {
    {10, 4, {4, 4, 2}},
    {8, 4, {4, 4}},
    {3, 4, {3}},
  };

  for (const Case& c : cases) {
    FileList list;
    list.initialize(c.torrent, c.chunk);
    ASSERT_EQ(list.size_chunks(), c.sizes.size()) << c.torrent;

    for (uint32_t i = 0; i != c.sizes.size(); ++i)
      EXPECT_EQ(list.chunk_index_size(i), c.sizes[i]) << c.torrent << " chunk " << i;
  }

  FileList list;
  list.initialize(10, 4);

  struct Piece {
    uint32_t index, offset, length;
    bool valid;
  };
  // Chunk 2 holds just 2 bytes, so offset 0 with length 2 fits, while offset 1 with length 2 would
  // end at 3. The two UINT32_MAX rows would both wrap to an end of 1 if offset and length were
  // added in 32 bits. A zero length is refused even at a valid position, and index 3 is one past
  // the last chunk.
  const Piece pieces[] = {
    {2, 0, 2, true},  {2, 1, 2, false}, {0, 0, 4, true},           {0, 4, 1, false},          {0, 0, 0, false},
    {3, 0, 1, false}, {1, 3, 1, true},  {0, UINT32_MAX, 2, false}, {0, 2, UINT32_MAX, false},
  };

  for (const Piece& p : pieces)
    EXPECT_EQ(list.is_valid_piece(p.index, p.offset, p.length), p.valid)
      << p.index << " " << p.offset << " " << p.length;
}

TEST(FileListGeometry, InitializeRefusals) {
  FileList list;
  EXPECT_EQ(error_text<internal_error>([&] { list.initialize(10, 0); }), "FileList::initialize() chunk_size() == 0.");

  // The chunk count is computed in 64 bits and must fit the 32-bit count.
  FileList too_many;
  // 2^32 chunks of one byte is the smallest count that no longer fits in 32 bits.
  EXPECT_EQ(error_text<input_error>([&] { too_many.initialize(uint64_t(UINT32_MAX) + 1, 1); }),
            "Torrent has too many chunks: the chunk count must be below 2^32.");
  // Rounding up by adding chunk size minus one would wrap here: UINT64_MAX + 1024 becomes 1023,
  // and 1023 / 1025 gives 0 chunks, which would look acceptable.
  EXPECT_EQ(error_text<input_error>([&] { too_many.initialize(UINT64_MAX, 1025); }),
            "Torrent has too many chunks: the chunk count must be below 2^32.");
  // A refused initialize() must not leave a file behind in the list.
  EXPECT_TRUE(too_many.empty());

  FileList most;
  // The largest count that is accepted. The end of a range is exclusive and equals the chunk
  // count, so it still fits in 32 bits.
  most.initialize(UINT32_MAX, 1);
  EXPECT_EQ(most.size_chunks(), UINT32_MAX);
  EXPECT_EQ(most.front()->range(), File::range_type(0, UINT32_MAX));
  EXPECT_EQ(most.root_dir(), ".");
}

TEST(FileListGeometry, RangesAndCompletionCounts) {
  FileList list;
  // Chunk 4 over 11 bytes: a [0,4) b (empty, at 4) c [4,6) d [6,10) e [10,11).
  shape(&list, 4, {{4, Path{"a"}}, {0, Path{"b"}}, {2, Path{"c"}}, {4, Path{"d"}}, {1, Path{"e"}}});

  // Ranges are half open, in chunk indices. File d covers bytes 6 to 9, which lie in chunks 1 and
  // 2, so its range is {1, 3}. The empty b sits at offset 4, the start of chunk 1, and gets {1,
  // 1}, which contains no chunk.
  const std::vector<File::range_type> ranges = {{0, 1}, {1, 1}, {1, 2}, {1, 3}, {2, 3}};
  const std::vector<uint64_t> offsets = {0, 4, 4, 6, 10};

  for (size_t i = 0; i != ranges.size(); ++i) {
    EXPECT_EQ(list[i]->range(), ranges[i]) << i;
    EXPECT_EQ(list[i]->offset(), offsets[i]) << i;
  }

  list.mutable_bitfield()->allocate();
  // The counts below are measured from a bitfield with storage and no bits set, so both calls have
  // to come before the first mark.
  list.mutable_bitfield()->unset_all();

  list.mark_completed(0);
  EXPECT_EQ(completed_counts(list), (std::vector<uint32_t>{1, 0, 0, 0, 0}));
  list.mark_completed(2);
  // Chunk 2 holds bytes 8 to 10, the end of d and the whole of e, so a single mark raises two
  // counts.
  EXPECT_EQ(completed_counts(list), (std::vector<uint32_t>{1, 0, 0, 1, 1}));

  // Recounting from the bitfield gives the same counts.
  for (File* file : list)
    file->set_completed_chunks(7);
  // The value 7 is wrong for each of these files, so matching counts afterwards show that the
  // recount overwrites old values and does not add to them.
  list.update_completed();
  EXPECT_EQ(completed_counts(list), (std::vector<uint32_t>{1, 0, 0, 1, 1}));

  list.mark_completed(1);
  // Chunk 1 holds bytes 4 to 7, shared by c and d. The empty b sits at the same offset but keeps
  // 0, because its range is empty.
  EXPECT_EQ(completed_counts(list), (std::vector<uint32_t>{1, 0, 1, 2, 1}));
  list.update_completed();
  EXPECT_EQ(completed_counts(list), (std::vector<uint32_t>{1, 0, 1, 2, 1}));

  EXPECT_EQ(error_text<internal_error>([&] { list.mark_completed(3); }),
            "FileList::mark_completed(...) received an invalid index.");
  EXPECT_EQ(error_text<internal_error>([&] { list.mark_completed(1); }),
            "FileList::mark_completed(...) received a chunk that has already been finished.");
}

TEST(FileListGeometry, CompletionErrors) {
  FileList list;
  list.initialize(10, 4);
  Bitfield* bitfield = list.mutable_bitfield();
  bitfield->allocate();
  bitfield->unset_all();

  // A count that claims every chunk while bit 1 is clear.
  bitfield->set_size_set(3);
  EXPECT_EQ(error_text<internal_error>([&] { list.mark_completed(1); }),
            "FileList::mark_completed(...) m_bitfield.size_set() >= m_bitfield.size_bits().");

  bitfield->unset_all();
  // Bits run from the high end of the byte, so the three chunks use 0x80, 0x40 and 0x20. The
  // lowest bit belongs to no chunk and lies in the tail, which has to stay zero.
  bitfield->begin()[0] = 0x01;
  EXPECT_EQ(error_text<internal_error>([&] { list.update_completed(); }),
            "Content::update_done() called but m_bitfield's tail isn't cleared.");
}

TEST(FileListGeometry, CompletedAndLeftBytes) {
  struct Case {
    uint64_t torrent;
    uint32_t chunk;
    std::vector<uint32_t> set;
    uint64_t completed;
  };
  // The expected bytes are the number of set chunks times the chunk size, less the shortfall of
  // the last chunk when that one is set. Chunks 0 and 2 of a 10-byte torrent give 2 * 4 - 2 = 6.
  const Case cases[] = {
    {10, 4, {}, 0},  {10, 4, {2}, 2},                                             // only the short last chunk
    {10, 4, {0}, 4}, {10, 4, {0, 2}, 6}, {10, 4, {0, 1, 2}, 10}, {8, 4, {1}, 4},  // a full last chunk
  };

  for (const Case& c : cases) {
    FileList list;
    list.initialize(c.torrent, c.chunk);
    list.mutable_bitfield()->allocate();
    list.mutable_bitfield()->unset_all();

    for (uint32_t index : c.set)
      list.mark_completed(index);

    EXPECT_EQ(list.completed_bytes(), c.completed) << c.torrent << " " << c.set.size();
    EXPECT_EQ(list.left_bytes(), c.torrent - c.completed) << c.torrent << " " << c.set.size();
  }

  // Without storage only the count is known.
  FileList bare;
  bare.initialize(10, 4);
  EXPECT_EQ(bare.completed_bytes(), 0u);
  bare.mutable_bitfield()->set_size_set(3);
  // A full count has to give the real torrent size of 10, not 3 * 4 = 12.
  EXPECT_EQ(bare.completed_bytes(), 10u);
  EXPECT_EQ(bare.left_bytes(), 0u);

  // The last chunk's bit set while the count says none.
  FileList odd;
  odd.initialize(10, 4);
  odd.mutable_bitfield()->allocate();
  odd.mutable_bitfield()->unset_all();
  // 0x20 is the bit of chunk 2, the short last one. Writing the byte directly leaves the stored
  // count at 0, so bit and count contradict each other and the byte count is refused.
  odd.mutable_bitfield()->begin()[0] = 0x20;
  EXPECT_EQ(error_text<internal_error>([&] { odd.completed_bytes(); }),
            "FileList::bytes_completed() completed_chunks() == 0.");
}

TEST(FileListShape, SetRootDir) {
  // Trailing slashes are dropped, and a path with nothing left becomes the current directory. That
  // is why "/" ends up as "." while a leading slash followed by a name is kept.
  const std::pair<std::string, std::string> cases[] = {
    {"a/b//", "a/b"}, {"/", "."}, {"", "."}, {"///", "."}, {"/abs/dir/", "/abs/dir"}, {"a", "a"},
  };

  for (const auto& c : cases) {
    FileList list;
    list.set_root_dir(c.first);
    EXPECT_EQ(list.root_dir(), c.second) << c.first;
  }
}

TEST(FileListShape, SplitAndMerge) {
  FileList list;
  list.initialize(10, 4);

  Path encoded{"dir", "x"};
  encoded.set_encoding("UTF-8");
  Layout bad_sum = {{4, Path{"x"}}, {5, Path{"y"}}};
  Layout wrapping = {{UINT64_MAX, Path{"x"}}, {11, Path{"y"}}};  // wraps to 10

  // An empty set of replacements and a position at the end of the list are both rejected as
  // arguments, before any sizes matter.
  EXPECT_EQ(error_text<internal_error>([&] { list.split(list.begin(), bad_sum.data(), bad_sum.data()); }),
            "FileList::split(...) invalid arguments.");
  EXPECT_EQ(error_text<internal_error>([&] { list.split(list.end(), bad_sum.data(), bad_sum.data() + 2); }),
            "FileList::split(...) invalid arguments.");
  EXPECT_EQ(error_text<internal_error>([&] { list.split(list.begin(), bad_sum.data(), bad_sum.data() + 2); }),
            "FileList::split(...) split size does not match the old size.");
  // The wrapped sum equals the old size of 10, so comparing totals alone would accept this layout.
  // The overflow has to be caught while adding.
  EXPECT_EQ(error_text<internal_error>([&] { list.split(list.begin(), wrapping.data(), wrapping.data() + 2); }),
            "FileList::split(...) split sizes overflow.");
  // None of the refused splits may have touched the original file.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front()->size_bytes(), 10u);

  Layout layout = {{3, encoded}, {0, Path{"dir", "empty"}}, {7, Path{"z"}}};
  // The returned pair spans the files that took the place of the old one. Here that is the whole
  // list, as the split file was its sole entry.
  FileList::iterator_range range = list.split(list.begin(), layout.data(), layout.data() + 3);
  EXPECT_EQ(range.first, list.begin());
  EXPECT_EQ(range.second, list.end());
  EXPECT_EQ(*list[0]->path(), encoded);
  EXPECT_EQ(list[0]->path()->encoding(), "UTF-8");
  EXPECT_EQ(list[2]->offset(), 3u);
  // The empty file takes up no bytes, so z starts at offset 3 right after the first file. Its
  // bytes 3 to 9 reach into chunks 0, 1 and 2.
  EXPECT_EQ(list[2]->range(), File::range_type(0, 3));

  list.update_paths(list.begin(), list.end());
  // A match depth is the number of leading path components shared with a neighbour. "dir/x" and
  // "dir/empty" have just "dir" in common, which gives 1 seen from either side.
  EXPECT_EQ(list[0]->match_depth_next(), 1u);
  EXPECT_EQ(list[1]->match_depth_prev(), 1u);

  // Merging the first two gives one 3-byte file, depths towards both sides.
  FileList::iterator merged = list.merge(list.begin(), list.begin() + 2, Path{"z", "y"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ((*merged)->size_bytes(), 3u);
  // "z/y" and the following "z" share one leading component. No update_paths() call is made in
  // between, so merge() itself has to refresh the depths on both sides of the seam.
  EXPECT_EQ((*merged)->match_depth_next(), 1u);
  EXPECT_EQ(list[1]->match_depth_prev(), 1u);

  // An empty range inserts an empty file; at the end it sits at the torrent
  // size.
  FileList::iterator tail = list.merge(list.end(), list.end(), Path{"t"});
  EXPECT_EQ((*tail)->offset(), 10u);
  EXPECT_EQ((*tail)->size_bytes(), 0u);
  // Offset 10 divided by chunk size 4 gives chunk 2, and the range begins and ends there, so the
  // file covers no chunk.
  EXPECT_EQ((*tail)->range(), File::range_type(2, 2));
}

TEST(FileListShape, VerifyFileList) {
  FileList empty;
  EXPECT_EQ(error_text<internal_error>([&] { verify_file_list(&empty); }), "verify_file_list() 1.");

  // A file whose whole path is a directory of the next one.
  FileList list;
  shape(&list, 4, {{4, Path{"a"}}, {4, Path{"a", "b"}}});
  // "a" cannot be a file and a directory at once. The message shows that update_paths() runs the
  // verification, so callers get this check without asking for it.
  EXPECT_EQ(error_text<internal_error>([&] { list.update_paths(list.begin(), list.end()); }), "verify_file_list() 3.");
}

TEST(FileListShape, FileSplit) {
  FileList list;
  Path data{"dir", "data"};
  data.set_encoding("UTF-8");
  shape(&list, 1000, {{2500, data}, {10, Path{"dir", "tail"}}});
  list.update_paths(list.begin(), list.end());

  // 2500 bytes in parts of 1000 make three parts, the last with 500 bytes. The returned iterator
  // points past the parts, at "tail", so a caller walking the list can carry on from there.
  FileList::iterator next = file_split(&list, list.begin(), 1000, ".p");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(next, list.begin() + 3);

  const char* names[] = {"data.p000", "data.p001", "data.p002"};
  const uint64_t sizes[] = {1000, 1000, 500};

  for (int i = 0; i != 3; ++i) {
    // The suffix and a three-digit number go on the last component alone; the directory and the
    // encoding carry over to each part.
    EXPECT_EQ(*list[i]->path(), (Path{"dir", names[i]}));
    EXPECT_EQ(list[i]->path()->encoding(), "UTF-8");
    EXPECT_EQ(list[i]->size_bytes(), sizes[i]);
    EXPECT_EQ(list[i]->offset(), 1000u * i);
  }

  // The parts share "dir" with each other and with the next file.
  EXPECT_EQ(list[2]->match_depth_next(), 1u);
  EXPECT_EQ(list[3]->match_depth_prev(), 1u);

  FileList parts;
  // 1001 one-byte parts are one more than the limit. The refusal leaves the list usable, so the
  // same file can then be split in twos: 500 full parts and one of a single byte make 501.
  shape(&parts, 1, {{1001, Path{"f"}}});
  EXPECT_EQ(error_text<input_error>([&] { file_split(&parts, parts.begin(), 1, "."); }),
            "Tried to split a file into more than 1000 parts.");
  file_split(&parts, parts.begin(), 2, ".");
  EXPECT_EQ(parts.size(), 501u);

  // Exactly 1000 parts are still allowed, and they use up the three-digit numbers from 000 to 999.
  FileList thousand;
  shape(&thousand, 1, {{1000, Path{"f"}}});
  file_split(&thousand, thousand.begin(), 1, ".");
  ASSERT_EQ(thousand.size(), 1000u);
  EXPECT_EQ(*thousand.back()->path(), Path{"f.999"});

  // Two ways to reach the same refusal: the file made by initialize() has no path yet, and the
  // first file of the other list has a name but no bytes.
  FileList unnamed;
  unnamed.initialize(10, 4);
  FileList zero;
  shape(&zero, 4, {{0, Path{"z"}}, {4, Path{"y"}}});
  const char* refused = "Tried to split a file with an empty path or zero length file.";
  EXPECT_EQ(error_text<input_error>([&] { file_split(&unnamed, unnamed.begin(), 4, "."); }), refused);
  EXPECT_EQ(error_text<input_error>([&] { file_split(&zero, zero.begin(), 4, "."); }), refused);
}

TEST(FileListShape, FileSplitAll) {
  FileList list;
  shape(&list, 4, {{10, Path{"a"}}, {3, Path{"b"}}, {0, Path{"c"}}, {9, Path{"d"}}});

  EXPECT_EQ(error_text<input_error>([&] { file_split_all(&list, 0, "."); }),
            "Tried to split torrent files into zero sized chunks.");

  file_split_all(&list, 4, ".");

  std::vector<std::string> names;
  for (const File* file : list)
    names.push_back(file->path()->back() + ":" + std::to_string(file->size_bytes()));

  // Files no longer than one part keep their names, so b and the empty c stay as they are. The
  // empty one must be passed over, because file_split() refuses files of zero length. The 9 bytes
  // of d end in a 1-byte part.
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.000:4", "a.001:4", "a.002:2", "b:3", "c:0", "d.000:4", "d.001:4", "d.002:1"}));
}

TEST(FileListShape, IteratorWalksTheTree) {
  FileList list;
  shape(&list, 4, {{1, Path{"a", "b", "x"}}, {1, Path{"a", "b", "y"}}, {1, Path{"a", "z"}}, {1, Path{"w"}}});
  list.update_paths(list.begin(), list.end());

  // What the walk shows at each step: "+dir" entering, "-depth" leaving, or
  // the file name.
  auto describe = [](const FileListIterator& itr) {
    // Leaving has to be tested first: depth() is then negative and could not be used as an index
    // into the path. In the other states it selects the component being entered or the file name
    // itself.
    if (itr.is_leaving())
      return "-" + std::to_string(-itr.depth());
    const std::string& name = (*itr.file()->path())[itr.depth()];
    return itr.is_entering() ? "+" + name : name;
  };

  // A directory shared by neighbouring files is entered once and left once. After y the walk
  // leaves "b" as -2, shows z inside "a", leaves "a" as -1 and arrives at w.
  const std::vector<std::string> expected = {"+a", "+b", "x", "y", "-2", "z", "-1", "w"};
  const FileListIterator first(list.begin()), last(list.end());

  std::vector<std::string> forward;
  for (FileListIterator itr = first; itr != last; ++itr)
    forward.push_back(describe(itr));
  EXPECT_EQ(forward, expected);

  std::vector<std::string> backward;
  // The end position has no file to describe, so the iterator steps back before it is read.
  // Inserting at the front puts the steps in forward order, which lets both walks be compared with
  // one list.
  for (FileListIterator itr = last; itr != first;)
    backward.insert(backward.begin(), describe(--itr));
  EXPECT_EQ(backward, expected);

  // Skipping whole directories, in both directions.
  FileListIterator itr = first;
  // Each call moves itr, so these expectations depend on their order. From "+a" the first jumps
  // over the whole directory to w, and the second returns to "+a".
  EXPECT_EQ(describe(itr.forward_current_depth()), "w");
  EXPECT_EQ(describe(itr.backward_current_depth()), "+a");
  ++itr;
  // The step before went from "+a" to "+b". Skipping "b" lands on z, the next skip reaches the
  // point of leaving "a", and one more arrives at w, the fourth file.
  EXPECT_EQ(describe(itr.forward_current_depth()), "z");
  EXPECT_EQ(itr.forward_current_depth().is_leaving(), true);
  EXPECT_EQ(itr.forward_current_depth(), FileListIterator(list.begin() + 3));

  // The second argument is the depth to start from. Both files have paths of three components, so
  // 4 lies beyond the path on the way forward, and stepping back from -3 would go below its
  // negative end.
  FileListIterator past(list.begin(), 4);
  EXPECT_EQ(error_text<internal_error>([&] { ++past; }), "FileListIterator::operator ++() m_depth > size.");
  FileListIterator below(list.begin() + 1, -3);
  EXPECT_EQ(error_text<internal_error>([&] { --below; }), "FileListIterator::operator --() m_depth < -size.");
}

TEST_F(FileListDisk, OpenCreatesTheTreeWithItsModes) {
  ::umask(022);
  FileList list;
  shape_on_disk(&list, 4, {{4, Path{"d", "e", "one"}}, {4, Path{"d", "two"}}});

  // Making the root works only on an open list; on a closed one the call returns false. The same
  // call returns true after open().
  EXPECT_FALSE(list.make_root_path());
  list.open(0);

  EXPECT_TRUE(list.is_open());
  EXPECT_TRUE(list.is_root_dir_created());
  EXPECT_EQ(list.frozen_root_dir(), m_root);
  EXPECT_EQ(list[0]->frozen_path(), m_root + "/d/e/one");
  EXPECT_TRUE(list[0]->is_open());
  EXPECT_TRUE(list[0]->has_flags(File::flag_active));
  EXPECT_TRUE(list[0]->has_flags(File::flag_was_created));
  EXPECT_FALSE(list[0]->has_flags(File::flag_create_pending));
  EXPECT_TRUE(list[0]->is_created());
  EXPECT_FALSE(list[0]->is_correct_size());  // created empty; no resize on a read open
  EXPECT_TRUE(list.make_root_path());
  EXPECT_GT(list.free_diskspace(), 0u);

  struct stat st;
  ASSERT_EQ(::stat((m_root + "/d/e").c_str(), &st), 0);
  // Masking with 07777 strips the file type bits. The umask of 022 set at the top removes group
  // and other write permission, so a request for 0777 gives 0755 and one for 0666 gives 0644,
  // whatever umask the test run started with.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((m_root + "/d/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  list.close();
  EXPECT_FALSE(list.is_open());
  EXPECT_FALSE(list[0]->is_open());
  EXPECT_FALSE(list[0]->has_flags(File::flag_active));
  // A closed list reports no free space at all, though the directory still exists on disk.
  EXPECT_EQ(list.free_diskspace(), 0u);
  EXPECT_EQ(manager->file_manager()->open_files(), 0u);
}

TEST_F(FileListDisk, OpenMissingFiles) {
  // The three files differ on purpose: the first exists, the second is missing and not marked for
  // creation, and the third is missing but marked.
  ASSERT_EQ(::mkdir(m_root.c_str(), 0777), 0);
  write_file(m_root + "/here", "abcd");

  FileList list;
  shape(&list, 4, {{4, Path{"here"}}, {4, Path{"sub", "missing"}}, {4, Path{"top"}}});
  list.set_root_dir(m_root);
  list[2]->set_flags(File::flag_create_pending);

  // open_no_create passes over missing files and creates nothing, not even
  // a file marked to be created.
  list.open(FileList::open_no_create);
  EXPECT_TRUE(list.is_open());
  EXPECT_TRUE(list[0]->is_open());
  EXPECT_FALSE(list[1]->is_open());
  // Active means that the file belongs to an open list, not that it has an open descriptor, so a
  // skipped file carries the flag too.
  EXPECT_TRUE(list[1]->has_flags(File::flag_active));
  EXPECT_EQ(listing(m_root), std::vector<std::string>{"here"});

  // The directories are made by make_all_paths() once open.
  EXPECT_TRUE(list.make_all_paths());
  // Only the directories leading to files are made. Neither "missing" nor "top" appears, since
  // both are files.
  EXPECT_EQ(listing(m_root), (std::vector<std::string>{"here", "sub"}));
  EXPECT_EQ(listing(m_root + "/sub"), std::vector<std::string>{});
  list.close();
  EXPECT_FALSE(list.make_all_paths());

  // Without it a missing file not marked to be created is an error, and
  // everything is closed.
  EXPECT_EQ(error_text<storage_error>([&] { list.open(0); }),
            "Could not open file \"" + m_root + "/sub/missing\": No such file or directory");
  EXPECT_FALSE(list.is_open());
  // "here" comes before the file that fails and exists on disk, so finding it closed and inactive
  // shows that a failed open is rolled back as a whole.
  EXPECT_FALSE(list[0]->is_open());
  EXPECT_FALSE(list[0]->has_flags(File::flag_active));
  EXPECT_EQ(manager->file_manager()->open_files(), 0u);

  // A directory where a file should be.
  ASSERT_EQ(::mkdir((m_root + "/sub/missing").c_str(), 0777), 0);
  EXPECT_EQ(error_text<storage_error>([&] { list.open(0); }),
            "Could not open file \"" + m_root + "/sub/missing\": Is a directory");
  list.open(FileList::open_no_create);
  EXPECT_FALSE(list[1]->is_open());
}

TEST_F(FileListDisk, OpenRefusals) {
  struct Case {
    Layout layout;
    std::string message;
  };
  // The length is given explicitly because construction from the bare literal would stop at the
  // embedded NUL and yield "x".
  const std::string nul("x\0y", 3);
  // Empty components do not count when names are compared, so "a//b" and "a/b/" both collide with
  // "a/b", and a path of nothing but empty components is an empty filename. The messages put a
  // slash before each component, which is why an absolute one shows up as "//etc/x".
  const std::vector<Case> cases = {
    {{{4, Path{}}}, "Found an empty filename."},
    {{{4, Path{"", ""}}}, "Found an empty filename."},
    {{{4, Path{"a", "b"}}, {4, Path{"a", "b"}}}, "Found a duplicate filename."},
    {{{4, Path{"a", "", "b"}}, {4, Path{"a", "b"}}}, "Found a duplicate filename."},
    {{{4, Path{"a", "b", ""}}, {4, Path{"a", "b"}}}, "Found a duplicate filename."},
    {{{4, Path{"."}}}, "Refused the file path \"/.\": a component is \".\" or \"..\"."},
    {{{4, Path{".."}}}, "Refused the file path \"/..\": a component is \".\" or \"..\"."},
    {{{4, Path{"a", "..", "..", "x"}}}, "Refused the file path \"/a/../../x\": a component is \".\" or \"..\"."},
    {{{4, Path{"../x"}}}, "Refused the file path \"/../x\": a component contains '/'."},
    {{{4, Path{"a", "b/c"}}}, "Refused the file path \"/a/b/c\": a component contains '/'."},
    {{{4, Path{"/etc/x"}}}, "Refused the file path \"//etc/x\": the path is absolute."},
    {{{4, Path{"a", nul}}}, "Refused the file path \"/a/x\\0y\": a component contains a NUL byte."},
    {{{4, Path{"small"}}, {5, Path{"big"}}}, "Found a file exceeding max file size."},
  };

  for (const Case& c : cases) {
    // The paths must be refused with either flag, so opening without creation does not bypass the
    // checks.
    for (int flags : {0, FileList::open_no_create}) {
      FileList list;
      shape_on_disk(&list, 4, c.layout);
      // With the limit at 4, only the 5-byte file in the last row exceeds it, so the other rows
      // reach their own messages.
      list.set_max_file_size(4);

      EXPECT_EQ(error_text<storage_error>([&] { list.open(flags); }), c.message) << c.message << " flags " << flags;
      EXPECT_FALSE(list.is_open());
      EXPECT_EQ(manager->file_manager()->open_files(), 0u);
    }
  }

  // Nothing was written outside the root directory.
  EXPECT_EQ(listing(m_dir), std::vector<std::string>{"root"});
}

TEST_F(FileListDisk, SymbolicLinksBelowTheRootAreRefused) {
  const std::string outside = m_dir + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(m_root.c_str(), 0777), 0);
  write_file(outside + "/target", "keep");
  // Relative link targets are resolved from the directory holding the link, so "../outside" leads
  // from the root to its sibling directory.
  ASSERT_EQ(::symlink("../outside", (m_root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/target", (m_root + "/file").c_str()), 0);

  // A linked directory, whether creating or not, and in make_all_paths().
  for (int flags : {0, FileList::open_no_create}) {
    FileList list;
    shape_on_disk(&list, 4, {{4, Path{"link", "data"}}});
    EXPECT_EQ(error_text<storage_error>([&] { list.open(flags); }),
              "Refused to follow the symbolic link '" + m_root + "/link' below the download directory.");
  }

  // A link that appears between the open and make_all_paths().
  FileList paths;
  shape_on_disk(&paths, 4, {{4, Path{"fine"}}, {4, Path{"later", "deeper", "data"}}});
  // This open succeeds because "later" does not exist yet and is simply passed over. The link is
  // planted afterwards, so make_all_paths() has to make its own check and cannot rely on the one
  // done by open().
  paths.open(FileList::open_no_create);
  ASSERT_EQ(::symlink("../outside", (m_root + "/later").c_str()), 0);
  EXPECT_EQ(error_text<storage_error>([&] { paths.make_all_paths(); }),
            "Refused to follow the symbolic link '" + m_root + "/later' below the download directory.");
  paths.close();

  // A linked file is not opened: skipped without creating, refused with.
  FileList linked;
  shape_on_disk(&linked, 4, {{4, Path{"file"}}});
  linked.open(FileList::open_no_create);
  EXPECT_FALSE(linked.front()->is_open());
  EXPECT_FALSE(linked.front()->is_created());
  linked.close();
  // The text belongs to ELOOP, which open() reports when O_NOFOLLOW meets a symbolic link as the
  // last component.
  EXPECT_EQ(error_text<storage_error>([&] { linked.open(0); }),
            "Could not open file \"" + m_root + "/file\": Too many levels of symbolic links");

  // Neither a new entry nor a changed byte may show up behind the links.
  EXPECT_EQ(listing(outside), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(outside + "/target"), "keep");
}

TEST_F(FileListDisk, RootDirectoryMayBeALink) {
  const std::string real = m_dir + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(::symlink("real", m_root.c_str()), 0);

  FileList list;
  shape_on_disk(&list, 4, {{4, Path{"d", "f"}}});
  // The refusal of links applies below the root. The root itself may be one, and the files then
  // land in the directory it points to.
  list.open(0);
  EXPECT_TRUE(list.front()->is_open());
  EXPECT_TRUE(exists(real + "/d/f"));
  EXPECT_TRUE(list.is_root_dir_created());
}

TEST_F(FileListDisk, ShapingIsRefusedWhileOpen) {
  FileList list;
  shape_on_disk(&list, 4, {{4, Path{"a"}}, {4, Path{"b"}}});
  // The layout fits the first file exactly, 4 bytes for 4 bytes, so the split below can fail only
  // because the list is open.
  Layout layout = {{4, Path{"c"}}};
  list.open(0);

  EXPECT_EQ(error_text<input_error>([&] { list.set_root_dir("x"); }),
            "Tried to change the root directory on an open download.");
  EXPECT_EQ(error_text<input_error>([&] { list.set_max_file_size(1); }),
            "Tried to change the max file size for an open download.");
  EXPECT_EQ(error_text<internal_error>([&] { list.split(list.begin(), layout.data(), layout.data() + 1); }),
            "FileList::split(...) is_open().");
  EXPECT_EQ(error_text<internal_error>([&] { list.merge(list.begin(), list.end(), Path{"c"}); }),
            "FileList::merge(...) is_open().");
  EXPECT_EQ(list.root_dir(), m_root);
}

TEST_F(FileListDisk, ChunksMapTheFilesTheyCover) {
  // Chunk 16 over 23 bytes: chunk 0 covers a, the empty b, c and the start of
  // d; the shorter chunk 1 the rest of d and e.
  FileList list;
  shape_on_disk(&list, 16, {{5, Path{"a"}}, {0, Path{"b"}}, {6, Path{"c"}}, {8, Path{"d"}}, {4, Path{"e"}}});
  ASSERT_EQ(::mkdir(m_root.c_str(), 0777), 0);
  const std::string content = "AAAAAccccccDDDDDDDDeeee";
  write_file(m_root + "/a", content.substr(0, 5));
  write_file(m_root + "/c", content.substr(5, 6));
  write_file(m_root + "/d", content.substr(11, 8));
  write_file(m_root + "/e", content.substr(19, 4));

  for (File* file : list)
    file->unset_flags(File::flag_create_pending);

  // With the creation marks cleared and this flag given, the empty b stays absent, and chunk 0
  // must still map across its position.
  list.open(FileList::open_no_create);
  EXPECT_FALSE(list[1]->is_open());  // the empty file was never there

  std::unique_ptr<Chunk> first(list.create_chunk_index(0, prot_read));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->chunk_size(), 16u);
  // The parts come from a, c and d. The empty b lies between them but contributes none. File d
  // starts at byte 11, so it gives 5 bytes to chunk 0 and 3 to chunk 1.
  EXPECT_EQ(first->size(), 3u);

  char buffer[16];
  ASSERT_TRUE(first->to_buffer(buffer, 0, 16));
  EXPECT_EQ(std::string(buffer, 16), content.substr(0, 16));

  std::unique_ptr<Chunk> last(list.create_chunk_index(1, prot_read));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->chunk_size(), 7u);
  ASSERT_TRUE(last->to_buffer(buffer, 0, 7));
  EXPECT_EQ(std::string(buffer, 7), content.substr(16));

  // Writing across three files lands in each of them.
  std::unique_ptr<Chunk> middle(list.create_chunk(3, 10, prot_rw));
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(list[0]->protection(), prot_rw);
  ASSERT_TRUE(middle->from_buffer("0123456789", 0, 10));
  // Bytes 3 to 12 are the last 2 of a, the 6 of c and the first 2 of d, so the ten digits are
  // divided 2, 6 and 2. The files are read while the chunk is still mapped, so the writes have to
  // be visible without unmapping.
  EXPECT_EQ(read_file(m_root + "/a"), "AAA01");
  EXPECT_EQ(read_file(m_root + "/c"), "234567");
  EXPECT_EQ(read_file(m_root + "/d"), "89DDDDDD");

  // A start at the torrent size with no length gives a null result and no exception. Bytes 20 to
  // 23 go one past the end and throw. UINT64_MAX + 2 wraps to 1, so an unguarded sum would let the
  // last call pass.
  EXPECT_EQ(list.create_chunk(23, 0, prot_read), nullptr);
  EXPECT_EQ(error_text<internal_error>([&] { list.create_chunk(20, 4, prot_read); }),
            "Tried to access chunk out of range in FileList");
  EXPECT_EQ(error_text<internal_error>([&] { list.create_chunk(UINT64_MAX, 2, prot_read); }),
            "Tried to access chunk out of range in FileList");

  // A file shorter on disk than in the list cannot be mapped.
  ASSERT_EQ(::truncate((m_root + "/e").c_str(), 2), 0);
  EXPECT_EQ(list.create_chunk_index(1, prot_read), nullptr);
}

// Each file that fails names itself and the cause, and errno tells the
// check which failures are data not there yet (ENOENT, or 0 when short).
TEST_F(FileListDisk, ChunkErrorsNameTheFileAndTheCause) {
  // Each file fills exactly one chunk of two pages, so the chunk index is also the file index.
  // Whole pages matter for the truncation at the end, because memory past the end of a file faults
  // only from the next page boundary on.
  const uint32_t page = MemoryChunk::page_size();
  FileList list;
  Layout layout;
  for (const char* name : {"absent", "dir", "short", "cut"})
    layout.emplace_back(2 * page, Path{name});
  shape_on_disk(&list, 2 * page, layout);
  ASSERT_EQ(::mkdir(m_root.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((m_root + "/dir").c_str(), 0777), 0);
  write_file(m_root + "/short", "sh");
  write_file(m_root + "/cut", std::string(2 * page, 'c'));
  for (File* file : list)
    file->unset_flags(File::flag_create_pending);
  list.open(FileList::open_no_create);

  const struct {
    uint32_t index;
    int error;
    std::string text;
  } cases[] = {
    {0, ENOENT, m_root + "/absent: No such file or directory"},
    {1, EISDIR, m_root + "/dir: Is a directory"},
    {2, 0, m_root + "/short: the file is 2 bytes, shorter than the torrent's " + std::to_string(2 * page)},
  };
  for (const auto& c : cases) {
    // No case expects -1, so the 0 of the short file has to be written by the call and cannot be
    // left over.
    errno = -1;
    EXPECT_EQ(list.create_chunk_index(c.index, prot_read), nullptr) << c.text;
    EXPECT_EQ(errno, c.error) << c.text;
    EXPECT_EQ(list.chunk_error(errno), c.text);
  }

  // A chunk that maps leaves no error behind; its fault names its file.
  std::unique_ptr<Chunk> chunk(list.create_chunk_index(3, prot_read));
  ASSERT_NE(chunk, nullptr);
  // The previous call failed on the short file. After a chunk that maps, that detail is gone and
  // the plain text of the given code is returned.
  EXPECT_EQ(list.chunk_error(ENOMEM), "Cannot allocate memory");
  ASSERT_EQ(::truncate((m_root + "/cut").c_str(), 0), 0);
  char byte;
  // The mapping is still there but nothing lies behind its second page. The access has to come
  // back as a storage_error naming the file, not as a signal that ends the process.
  EXPECT_EQ(error_text<storage_error>([&] { chunk->to_buffer(&byte, page, 1); }),
            m_root + "/cut: the file was truncated or changed while mapped");
}

TEST_F(FileListDisk, ChunksOfMissingAndPendingFiles) {
  FileList list;
  shape_on_disk(&list, 4, {{4, Path{"absent"}}, {6, Path{"new"}}});
  list[0]->unset_flags(File::flag_create_pending);
  // These flags join the creation mark from shape_on_disk(), which the writable mapping below
  // relies on to make the file.
  list[1]->set_flags(File::flag_resize_pending | File::flag_preallocate);
  list.open(FileList::open_no_create);

  // Neither may be created by the mapping but the one marked.
  EXPECT_EQ(list.create_chunk_index(0, prot_read), nullptr);
  // The failed mapping must not create the root directory either.
  EXPECT_FALSE(exists(m_root));

  ASSERT_TRUE(list.make_root_path());
  // With the root in place the result is the same, as bytes 0 to 3 belong to "absent" alone and
  // its creation mark was cleared.
  EXPECT_EQ(list.create_chunk_index(0, prot_read), nullptr);

  // The first writable mapping creates the file and gives it its length.
  std::unique_ptr<Chunk> chunk(list.create_chunk(4, 6, prot_rw));
  ASSERT_NE(chunk, nullptr);
  EXPECT_TRUE(list[1]->is_correct_size());
  EXPECT_FALSE(list[1]->has_flags(File::flag_create_pending | File::flag_resize_pending));
  EXPECT_FALSE(exists(m_root + "/absent"));
}

// Padding files take their bytes in the chunks but nothing on disk: open()
// and make_all_paths() pass over them (their ".pad/N" names repeat), they
// read as zeros, and what is written into them is seen through that one
// mapping, to be hashed, and gone with it.
TEST_F(FileListDisk, PaddingFilesAreZerosKeptNowhere) {
  FileList list;
  shape_on_disk(&list, 8, {{5, Path{"a"}}, {3, Path{".pad", "3"}}, {5, Path{"b"}}, {3, Path{".pad", "3"}}});
  // The padding flag has to be set before open(), since two files with the same path would
  // otherwise be refused as duplicates. Both still carry the creation mark, yet neither may appear
  // on disk.
  list[1]->set_flags(File::flag_padding);
  list[3]->set_flags(File::flag_padding);
  list.open(0);
  ASSERT_TRUE(list.make_all_paths());
  EXPECT_EQ(listing(m_root), (std::vector<std::string>{"a", "b"}));

  // The chunk is released at the end of each round, so the padding bytes written in it are gone
  // before the reads further down. Each chunk is 5 bytes of a real file followed by 3 of padding.
  for (uint32_t index : {0u, 1u}) {
    std::unique_ptr<Chunk> chunk(list.create_chunk_index(index, prot_rw));
    ASSERT_NE(chunk, nullptr);
    ASSERT_TRUE(chunk->from_buffer(index == 0 ? "AAAAAxyz" : "bbbbb123", 0, 8));
    char seen[8];
    ASSERT_TRUE(chunk->to_buffer(seen, 0, 8));
    EXPECT_EQ(std::string(seen, 8), index == 0 ? "AAAAAxyz" : "bbbbb123");
  }
  EXPECT_EQ(read_file(m_root + "/a"), "AAAAA");
  EXPECT_EQ(read_file(m_root + "/b"), "bbbbb");
  EXPECT_EQ(listing(m_root), (std::vector<std::string>{"a", "b"}));

  // Read again, across both parts, and wholly inside a padding file.
  std::unique_ptr<Chunk> across(list.create_chunk(3, 10, prot_read));
  ASSERT_NE(across, nullptr);
  char buffer[10];
  ASSERT_TRUE(across->to_buffer(buffer, 0, 10));
  // Bytes 3 to 12 are the last two of a, three of padding and the five of b. The length of 10
  // keeps the NULs in the expected string, and the "xyz" written earlier must not show through.
  EXPECT_EQ(std::string(buffer, 10), std::string("AA\0\0\0bbbbb", 10));
  // Padding counts as present in memory, so the run from position 0 is not cut short at the third
  // byte.
  EXPECT_EQ(across->incore_length(0), 10u);
  // Offset 14 lies in the second padding file, which covers bytes 13 to 15, so this chunk has no
  // real file behind it.
  std::unique_ptr<Chunk> inside(list.create_chunk(14, 2, prot_read));
  ASSERT_NE(inside, nullptr);
  ASSERT_TRUE(inside->to_buffer(buffer, 0, 2));
  EXPECT_EQ(std::string(buffer, 2), std::string(2, '\0'));
  EXPECT_EQ(list[1]->frozen_path(), "");
}
