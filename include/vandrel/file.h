#ifndef VANDREL_FILE_H
#define VANDREL_FILE_H

#include <cstdint>
#include <string>
#include <utility>

#include "vandrel/export.h"
#include "vandrel/path.h"

namespace vandrel {

// One entry of a download's file list: its path, its place in the torrent's
// byte stream, the chunks its bytes touch, its open state and counters. The
// file list creates and deletes the entries; the file manager alone opens
// and closes their descriptors.
class VANDREL_EXPORT File {
public:
  friend class FileList;
  friend class FileManager;

  typedef std::pair<uint32_t, uint32_t> range_type;

  static constexpr int flag_active = (1 << 0);          // passed the checks of the last open
  static constexpr int flag_create_pending = (1 << 1);  // the next open may create the file
  static constexpr int flag_resize_pending = (1 << 2);  // the next writable open sets the length
  static constexpr int flag_preallocate = (1 << 3);     // a resize also reserves the space
  static constexpr int flag_was_created = (1 << 4);     // opened at least once
  // A padding file: its bytes are zeros that fill the torrent's byte
  // stream, kept nowhere. It is never opened or created, reads as zeros,
  // and what is written into it is dropped when its chunk is unmapped.
  static constexpr int flag_padding = (1 << 5);

  // Closed, at offset 0 with size 0, normal priority, touched now.
  File();
  // Throws internal_error "File::~File() called on an open file." when the
  // descriptor is still open.
  ~File() noexcept(false);

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return m_fd != -1; }
  // The descriptor, -1 when closed, and the protection it was opened with
  // (bit 0 read, bit 1 write; 0 when closed).
  int file_descriptor() const { return m_fd; }
  int protection() const { return m_protection; }

  // Whether the frozen path names a regular file (symbolic links are not
  // followed), and whether it also has the entry's size.
  bool is_created() const;
  bool is_correct_size() const;

  // offset <= position < offset + size; never true for an empty file.
  bool is_valid_position(uint64_t position) const { return position >= m_offset && position - m_offset < m_size; }

  bool is_padding() const { return has_flags(flag_padding); }

  int flags() const { return m_flags; }
  bool has_flags(int flags) const { return (m_flags & flags) != 0; }
  void set_flags(int flags) { m_flags |= flags; }
  void unset_flags(int flags) { m_flags &= ~flags; }

  // The components below the root directory, and the full path the last
  // open of the file list used (root directory, then the non-empty
  // components, joined by '/').
  const Path* path() const { return &m_path; }
  Path* mutable_path() { return &m_path; }
  const std::string& frozen_path() const { return m_frozenPath; }

  uint64_t offset() const { return m_offset; }
  uint64_t size_bytes() const { return m_size; }

  // The chunks [first, second) that the file's bytes touch; empty for an
  // empty file.
  const range_type& range() const { return m_range; }
  uint32_t range_first() const { return m_range.first; }
  uint32_t range_second() const { return m_range.second; }
  uint32_t size_chunks() const { return m_range.second - m_range.first; }

  uint32_t completed_chunks() const { return m_completedChunks; }
  void set_completed_chunks(uint32_t chunks) { m_completedChunks = chunks; }

  // 0 off, 1 normal, 2 high; read by chunk selection.
  uint32_t priority() const { return m_priority; }
  void set_priority(uint32_t priority) { m_priority = priority; }

  // The cached time, in microseconds, of the last prepare().
  int64_t last_touched() const { return m_lastTouched; }

  // Leading components shared with the previous and the next entry.
  uint32_t match_depth_prev() const { return m_matchDepthPrev; }
  uint32_t match_depth_next() const { return m_matchDepthNext; }

private:
  // Makes sure the file is open with at least prot, opening it through the
  // library's file manager when not, with the system's create flag added
  // only when flag_create_pending is set, and then when prot includes
  // writing or flags ask for it (a check that reads leaves a missing file
  // missing); a pending resize is done on the
  // first open with write protection. False when the open or the resize
  // failed (errno tells why). Requires an initialized library.
  bool prepare(int prot, int flags = 0);

  // Sets the length on disk to the entry's size, and reserves the space
  // when flag_preallocate is set. False when closed or when the length
  // could not be set.
  bool resize_file();

  // Computes the range from the offset and size.
  void set_range(uint32_t chunk_size);

  // Stores the number of equal leading components of the two paths as
  // left's depth towards the next entry and right's towards the previous.
  static void set_match_depth(File* left, File* right);

  int m_fd = -1;
  int m_protection = 0;
  int m_flags = 0;

  Path m_path;
  std::string m_frozenPath;

  uint64_t m_offset = 0;  // of the first byte in the torrent
  uint64_t m_size = 0;    // bytes

  int64_t m_lastTouched;  // microseconds, cached time

  range_type m_range = range_type(0, 0);

  uint32_t m_completedChunks = 0;
  uint32_t m_priority = 1;

  uint32_t m_matchDepthPrev = 0;
  uint32_t m_matchDepthNext = 0;
};

}  // namespace vandrel

#endif
