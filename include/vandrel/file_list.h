#ifndef VANDREL_FILE_LIST_H
#define VANDREL_FILE_LIST_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vandrel/bitfield.h"
#include "vandrel/export.h"
#include "vandrel/file.h"
#include "vandrel/path.h"

namespace vandrel {

class Chunk;
class MemoryChunk;

// A download's files in torrent order, laid contiguously over the byte
// stream that the chunk geometry cuts into chunks, with the completion
// bitfield, the root directory and the opening of the files on disk. The
// list owns its entries.
//
// File paths come from the metainfo, which anyone can write, so open() and
// make_all_paths() keep every file below the root directory: empty
// components are dropped, components "." and "..", and components holding
// '/' or a NUL byte are refused, and no symbolic link below the root
// directory is followed (the root directory itself may be one).
//
// Padding files (File::flag_padding) take their place in the byte stream
// and the chunks, but never on disk: open() and make_all_paths() pass over
// them, and create_chunk() maps their bytes as zeros.
class VANDREL_EXPORT FileList : private std::vector<File*> {
public:
  typedef std::vector<File*> base_type;
  typedef std::pair<uint64_t, Path> split_type;  // size, path
  typedef std::pair<base_type::iterator, base_type::iterator> iterator_range;

  using base_type::value_type;
  using base_type::iterator;
  using base_type::const_iterator;
  using base_type::reverse_iterator;
  using base_type::const_reverse_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::rbegin;
  using base_type::rend;
  using base_type::front;
  using base_type::back;
  using base_type::empty;
  using base_type::size;
  using base_type::operator[];

  // Bit 0 of the flags of open(): create neither directories nor files, and
  // skip the files that cannot be opened.
  static constexpr int open_no_create = (1 << 0);

  FileList() = default;
  // Closes the list and deletes every entry.
  ~FileList();

  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  bool is_open() const { return m_isOpen; }
  bool is_multi_file() const { return m_isMultiFile; }
  void set_multi_file(bool multi_file) { m_isMultiFile = multi_file; }

  uint64_t size_bytes() const { return m_torrentSize; }
  uint32_t chunk_size() const { return m_chunkSize; }
  uint32_t size_chunks() const { return m_bitfield.size_bits(); }
  uint32_t completed_chunks() const { return m_bitfield.size_set(); }

  // The chunk size, except for a last chunk that the torrent size does not
  // fill.
  uint32_t chunk_index_size(uint32_t index) const;

  // A block (chunk index, offset in the chunk, length) lies inside a chunk:
  // index < size_chunks(), length != 0, and offset + length, without
  // overflow, no more than chunk_index_size(index).
  bool is_valid_piece(uint32_t index, uint32_t offset, uint32_t length) const;

  uint64_t max_file_size() const { return m_maxFileSize; }
  // Throws input_error while open.
  void set_max_file_size(uint64_t size);

  // The root directory, "." after initialize().
  const std::string& root_dir() const { return m_rootDir; }
  // The root directory as it was at the last successful open().
  const std::string& frozen_root_dir() const { return m_frozenRootDir; }
  // Stores path without its trailing '/' characters; "." for a path that is
  // empty or only slashes. Throws input_error while open.
  void set_root_dir(const std::string& path);

  // One bit per chunk, set when the chunk is completed. The file list sizes
  // it; the download gives it storage.
  const Bitfield* bitfield() const { return &m_bitfield; }
  Bitfield* mutable_bitfield() { return &m_bitfield; }

  // Shaping, before open().

  // Sets the geometry and makes the list one file of torrent_size bytes
  // with an empty path; the root directory becomes ".". Throws
  // internal_error for chunk size 0, and input_error when the chunk count
  // does not fit 32 bits.
  void initialize(uint64_t torrent_size, uint32_t chunk_size);

  // Replaces the file at position by one file per (size, path) of [first,
  // last), in order, at the running offset. Returns the range of the new
  // entries. Throws internal_error while open, for an empty array or the
  // end position, when the sizes overflow, and when they do not add up to
  // the old file's size; the list is unchanged then.
  iterator_range split(iterator position, split_type* first, split_type* last);

  // Replaces [first, last) by one file with path and their total size;
  // first == last inserts an empty file there. Returns the new entry, its
  // match depths set. Throws internal_error while open.
  iterator merge(iterator first, iterator last, const Path& path);

  // Recomputes the match depths from the pair (first - 1, first) to the pair
  // (last - 1, last), leaving out pairs past either end of the list, then
  // verify_file_list(). Nothing for first == last.
  void update_paths(iterator first, iterator last);

  // Opening and closing.

  // Opens every file that is not open, creating the root directory, the
  // directories and the files unless open_no_create is given (then files
  // that cannot be opened are skipped). Throws internal_error for an empty
  // root directory, and storage_error for an empty or unsafe path, a
  // duplicate, a file above the max file size, a symbolic link below the
  // root directory, or a directory or file that cannot be created or
  // opened; every file is closed and the list left not open then. Requires
  // an initialized library, whose file manager opens the files.
  void open(int flags);

  // Clears flag_active and closes every file, and marks the list not open.
  // Nothing when not open.
  void close();

  // Creates the root directory; true when it was created or existed. False
  // when the list is not open.
  bool make_root_path();
  // Creates the directories of every file that is not open; false when the
  // list is not open. Throws storage_error as open() does.
  bool make_all_paths();
  // The root directory exists and is a directory.
  bool is_root_dir_created() const;

  // The smallest available space, in bytes, on the file systems of the root
  // directories of the opens since the last close(); 0 when none answers.
  uint64_t free_diskspace() const;

  // Chunks.

  // create_chunk() of the chunk index.
  Chunk* create_chunk_index(uint32_t index, int prot);
  // Maps [offset, offset + length) of the torrent through the files that
  // cover it, opening them with prot as needed. A new chunk owned by the
  // caller, or null when a file fails to open or to map or the range is
  // empty. A file that fails leaves errno at the system's reason: EISDIR
  // for a directory in its place, and 0 for a file shorter than the torrent
  // says, whose missing bytes count as data not there yet. Throws
  // internal_error for a range past the torrent.
  Chunk* create_chunk(uint64_t offset, uint32_t length, int prot);

  // Why the last create_chunk() failed, for a storage error: "PATH: cause"
  // with the full path of the file at fault, or, when no file was at fault,
  // the system's text for error (what the caller got, such as ENOMEM of a
  // memory budget). Callers put their own words in front.
  std::string chunk_error(int error) const;

  // Completion. These require the bitfield's storage.

  // Sets the chunk's bit and counts it in the files that touch it. Throws
  // internal_error for an invalid index, a chunk already set, or a full
  // count.
  void mark_completed(uint32_t index);
  // Recounts every file's completed chunks from the bitfield. Throws
  // internal_error when the bitfield's tail is not cleared.
  void update_completed();

  // Bytes of the completed chunks, the last chunk counted at its real size,
  // and the bytes still missing. Throw internal_error on inconsistent
  // counts.
  uint64_t completed_bytes() const;
  uint64_t left_bytes() const;

private:
  // Maps the part of [offset, offset + length) that the file at position
  // holds; invalid when the file cannot be opened or mapped, with errno and
  // the chunk error set as create_chunk() says.
  MemoryChunk create_chunk_part(iterator position, uint64_t offset, uint32_t length, int prot);
  // The zeros of a padding file's part of a chunk, length bytes.
  MemoryChunk create_padding_part(const File* file, uint32_t length, int prot);
  // Sets the chunk error for file and the cause; returns an invalid chunk.
  MemoryChunk fail_chunk_part(const File* file, const std::string& cause);

  // Clears flag_active on every file and closes the open ones.
  void close_files();

  // Opens one file of open(): checks and creates the directories below the
  // root that are not shared with the previous accepted path, then opens
  // the file for reading. False when it could not be opened.
  bool open_file(File* file, const Path& path, const Path& previous, int flags);

  // Raises the completed counters of the files from first on that hold the
  // chunk index; returns the first file that reaches past it.
  iterator inc_completed(iterator first, uint32_t index);

  bool m_isOpen = false;

  uint64_t m_torrentSize = 0;           // bytes
  uint32_t m_chunkSize = 0;             // bytes
  uint64_t m_maxFileSize = 1ull << 36;  // bytes

  std::string m_rootDir;
  Bitfield m_bitfield;
  std::vector<std::string> m_spaceDirs;  // queried by free_diskspace()

  bool m_isMultiFile = false;
  std::string m_frozenRootDir;
  std::string m_chunkError;  // of the last create_chunk(); empty when no file failed
};

// Cuts the file at position into parts of max_size bytes (the last one
// shorter), named after its last component with suffix and a three-digit
// number appended (000 to 999). Returns the position after the last part.
// Throws input_error for an empty path, an empty file, max_size 0, or more
// than 1000 parts.
VANDREL_EXPORT FileList::iterator file_split(FileList* list, FileList::iterator position, uint64_t max_size,
                                             const std::string& suffix);

// file_split() of every file longer than max_size that has a path. Throws
// input_error for max_size 0, and as file_split() does.
VANDREL_EXPORT void file_split_all(FileList* list, uint64_t max_size, const std::string& suffix);

// Checks the match depths: throws internal_error for an empty list, for
// non-zero depths towards either end, and for a pair whose depths differ or
// reach the left path's length.
VANDREL_EXPORT void verify_file_list(const FileList* list);

// A walk over the file list as a directory tree: at a position in the list
// and a depth d, with n the file's component count, it is entering the
// directory named by component d (0 <= d, d + 1 < n), at the file (d + 1 ==
// n), or leaving a directory at depth -d (d < 0).
class VANDREL_EXPORT FileListIterator {
public:
  typedef FileList::iterator iterator;

  FileListIterator() = default;
  explicit FileListIterator(iterator position, int32_t depth = 0) : m_position(position), m_depth(depth) {}

  iterator base() const { return m_position; }
  File* file() const { return *m_position; }
  int32_t depth() const { return m_depth; }

  bool is_empty() const { return file()->path()->empty(); }
  bool is_entering() const { return m_depth >= 0 && static_cast<uint32_t>(m_depth) + 1 < file()->path()->size(); }
  bool is_leaving() const { return m_depth < 0; }
  bool is_file() const { return m_depth >= 0 && static_cast<uint32_t>(m_depth) + 1 == file()->path()->size(); }

  // One step forward or back in the walk. Throw internal_error when the
  // depth leaves the file's path.
  FileListIterator& operator++();
  FileListIterator& operator--();

  // Steps over the directory being entered and everything in it, or one
  // step elsewhere.
  FileListIterator& forward_current_depth();
  // One step back; when that leaves a directory, on back to where it was
  // entered. Throws internal_error on an inconsistent depth.
  FileListIterator& backward_current_depth();

  bool operator==(const FileListIterator& other) const {
    return m_position == other.m_position && m_depth == other.m_depth;
  }
  bool operator!=(const FileListIterator& other) const { return !(*this == other); }

private:
  iterator m_position;
  int32_t m_depth = 0;
};

}  // namespace vandrel

#endif
