#include "vandrel/file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "core/manager.h"
#include "storage/chunk.h"
#include "storage/file_manager.h"
#include "storage/memory_chunk.h"
#include "storage/socket_file.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

std::string
system_error_text() {
  return std::strerror(errno);
}

// The string form of a path for messages, NUL bytes shown as "\0".
std::string
printable_path(const Path& path) {
  std::string result;

  for (char c : path.as_string())
    result += c == '\0' ? std::string("\\0") : std::string(1, c);

  return result;
}

// The reason a component would lead out of the root directory, or null.
const char*
unsafe_component(const std::string& component, bool first) {
  if (component == "." || component == "..")
    return "a component is \".\" or \"..\"";
  if (first && component[0] == '/')
    return "the path is absolute";
  if (component.find('/') != std::string::npos)
    return "a component contains '/'";
  if (component.find('\0') != std::string::npos)
    return "a component contains a NUL byte";
  return nullptr;
}

// The file's non-empty components: an empty component would let "a", "",
// "b" name the same file as "a", "b" past the duplicate check. Throws
// storage_error when none is left, or for a component that could lead out
// of the root directory.
Path
checked_path(const File* file) {
  Path path;

  for (const std::string& component : *file->path())
    if (!component.empty())
      path.push_back(component);

  if (path.empty())
    throw storage_error("Found an empty filename.");

  for (const std::string& component : path)
    if (const char* reason = unsafe_component(component, &component == &path.front()))
      throw storage_error("Refused the file path \"" + printable_path(*file->path()) + "\": " + reason + ".");

  return path;
}

// The number of leading components the two paths share.
Path::size_type
common_depth(const Path& a, const Path& b) {
  Path::size_type depth = 0;

  while (depth < a.size() && depth < b.size() && a[depth] == b[depth])
    ++depth;

  return depth;
}

// Walks the directories of path below root (every component but the last)
// from component start on, the earlier ones having been dealt with for the
// previous path. Each is created first when create is set, then examined
// with lstat: a symbolic link could lead out of the root, so it is refused
// with storage_error. A missing directory ends the walk; opening the file
// then fails.
void
make_directories(const std::string& root, const Path& path, Path::size_type start, bool create) {
  std::string dir = root;

  for (Path::size_type i = 0; i + 1 < path.size(); ++i) {
    dir += "/" + path[i];

    if (i < start)
      continue;

    if (create && ::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      throw storage_error("Could not create directory '" + dir + "': " + system_error_text());

    struct stat st;

    if (::lstat(dir.c_str(), &st) != 0)
      return;

    if (S_ISLNK(st.st_mode))
      throw storage_error("Refused to follow the symbolic link '" + dir + "' below the download directory.");
  }
}

bool
create_directory(const std::string& path) {
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// Why the open file's part bytes at offset could not be mapped. A range
// past the file's end is refused without a reason, so the file is looked
// at; errno is left as create_chunk() says.
std::string
mapping_failure(const File* file, uint64_t offset, uint32_t part) {
  int error = errno;
  struct stat st;

  if (::fstat(file->file_descriptor(), &st) != 0)
    return system_error_text();

  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return system_error_text();
  }

  if (!S_ISREG(st.st_mode)) {
    errno = ENODEV;
    return "not a regular file";
  }

  if (static_cast<uint64_t>(st.st_size) < offset + part) {
    errno = 0;
    return "the file is " + std::to_string(st.st_size) + " bytes, shorter than the torrent's " +
           std::to_string(file->size_bytes());
  }

  errno = error;
  return std::strerror(error);
}

}  // namespace

FileList::~FileList() {
  close();
  close_files();

  for (File* file : *this)
    delete file;
}

uint32_t
FileList::chunk_index_size(uint32_t index) const {
  if (static_cast<uint64_t>(index) + 1 != size_chunks() || m_torrentSize % m_chunkSize == 0)
    return m_chunkSize;

  return static_cast<uint32_t>(m_torrentSize % m_chunkSize);
}

bool
FileList::is_valid_piece(uint32_t index, uint32_t offset, uint32_t length) const {
  return index < size_chunks() && length != 0 && static_cast<uint64_t>(offset) + length <= chunk_index_size(index);
}

void
FileList::set_max_file_size(uint64_t size) {
  if (is_open())
    throw input_error("Tried to change the max file size for an open download.");

  m_maxFileSize = size;
}

void
FileList::set_root_dir(const std::string& path) {
  if (is_open())
    throw input_error("Tried to change the root directory on an open download.");

  std::string::size_type last = path.find_last_not_of('/');

  m_rootDir = last == std::string::npos ? std::string(".") : path.substr(0, last + 1);
}

void
FileList::initialize(uint64_t torrent_size, uint32_t chunk_size) {
  if (chunk_size == 0)
    throw internal_error("FileList::initialize() chunk_size() == 0.");

  uint64_t chunks = torrent_size / chunk_size + (torrent_size % chunk_size != 0 ? 1 : 0);

  if (chunks > UINT32_MAX)
    throw input_error("Torrent has too many chunks: the chunk count must be below 2^32.");

  m_torrentSize = torrent_size;
  m_chunkSize = chunk_size;
  m_rootDir = ".";
  m_bitfield.set_size_bits(static_cast<uint32_t>(chunks));

  File* file = new File;
  file->m_size = torrent_size;
  file->set_range(chunk_size);
  push_back(file);
}

FileList::iterator_range
FileList::split(iterator position, split_type* first, split_type* last) {
  if (is_open())
    throw internal_error("FileList::split(...) is_open().");

  if (first == last || position == end())
    throw internal_error("FileList::split(...) invalid arguments.");

  // A wrapped sum could equal the old size, so overflow is refused first.
  uint64_t total = 0;

  for (split_type* s = first; s != last; ++s) {
    if (s->first > UINT64_MAX - total)
      throw internal_error("FileList::split(...) split sizes overflow.");

    total += s->first;
  }

  File* old = *position;

  if (total != old->size_bytes())
    throw internal_error("FileList::split(...) split size does not match the old size.");

  if (position != begin())
    (*(position - 1))->m_matchDepthNext = 0;
  if (position + 1 != end())
    (*(position + 1))->m_matchDepthPrev = 0;

  difference_type index = position - begin();
  uint64_t offset = old->offset();
  iterator itr = base_type::insert(base_type::erase(position), static_cast<size_type>(last - first), nullptr);

  for (split_type* s = first; s != last; ++s, ++itr) {
    File* file = new File;
    file->m_offset = offset;
    file->m_size = s->first;
    file->m_path = s->second;
    file->set_range(m_chunkSize);
    *itr = file;
    offset += s->first;
  }

  delete old;
  return iterator_range(begin() + index, begin() + index + (last - first));
}

FileList::iterator
FileList::merge(iterator first, iterator last, const Path& path) {
  if (is_open())
    throw internal_error("FileList::merge(...) is_open().");

  File* file = new File;
  file->m_path = path;
  file->m_offset = first != end() ? (*first)->offset() : m_torrentSize;

  for (iterator itr = first; itr != last; ++itr) {
    file->m_size += (*itr)->size_bytes();
    delete *itr;
  }

  file->set_range(m_chunkSize);

  iterator itr = base_type::insert(base_type::erase(first, last), file);

  if (itr != begin())
    File::set_match_depth(*(itr - 1), file);
  if (itr + 1 != end())
    File::set_match_depth(file, *(itr + 1));

  return itr;
}

void
FileList::update_paths(iterator first, iterator last) {
  if (first == last)
    return;

  if (first != begin())
    File::set_match_depth(*(first - 1), *first);

  for (iterator itr = first; itr + 1 != last; ++itr)
    File::set_match_depth(*itr, *(itr + 1));

  if (last != end())
    File::set_match_depth(*(last - 1), *last);

  verify_file_list(this);
}

void
FileList::open(int flags) {
  if (m_rootDir.empty())
    throw internal_error("FileList::open() m_rootDir.empty().");

  try {
    if (std::find(m_spaceDirs.begin(), m_spaceDirs.end(), m_rootDir) == m_spaceDirs.end())
      m_spaceDirs.push_back(m_rootDir);

    // Created on every open without open_no_create, whether or not the list
    // is open already.
    if (!(flags & open_no_create) && !create_directory(m_rootDir))
      throw storage_error("Could not create directory '" + m_rootDir + "': " + system_error_text());

    std::set<std::string> seen;
    Path previous;

    for (File* file : *this) {
      if (file->is_open())
        continue;

      // Kept nowhere: no path to check, no file to open, and the ".pad/N"
      // names other programs give them may repeat.
      if (file->is_padding()) {
        file->set_flags(File::flag_active);
        continue;
      }

      Path path = checked_path(file);
      file->m_frozenPath = m_rootDir + path.as_string();

      if (!seen.insert(file->m_frozenPath).second)
        throw storage_error("Found a duplicate filename.");

      if (file->size_bytes() > m_maxFileSize)
        throw storage_error("Found a file exceeding max file size.");

      file->set_flags(File::flag_active);

      if (!open_file(file, path, previous, flags)) {
        if (flags & open_no_create)
          continue;

        throw storage_error("Could not open file \"" + file->m_frozenPath + "\": " + system_error_text());
      }

      previous = path;
    }

  } catch (const local_error&) {
    close_files();
    m_isOpen = false;
    throw;
  }

  m_isOpen = true;
  m_frozenRootDir = m_rootDir;
}

bool
FileList::open_file(File* file, const Path& path, const Path& previous, int flags) {
  errno = 0;

  make_directories(m_rootDir, path, common_depth(path, previous), !(flags & open_no_create));

  // A missing file is not created under open_no_create even when it is
  // marked to be. A symbolic link is left to the open, which refuses to
  // follow it.
  struct stat st;

  if (::lstat(file->m_frozenPath.c_str(), &st) != 0) {
    if (flags & open_no_create)
      return false;

  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = EISDIR;
    return false;
  }

  return file->prepare(MemoryChunk::prot_read, (flags & open_no_create) ? 0 : O_CREAT);
}

void
FileList::close() {
  if (!is_open())
    return;

  close_files();
  m_isOpen = false;
  m_spaceDirs.clear();
}

void
FileList::close_files() {
  for (File* file : *this) {
    file->unset_flags(File::flag_active);

    if (file->is_open())
      manager->file_manager()->close(file);
  }
}

bool
FileList::make_root_path() {
  return is_open() && create_directory(m_rootDir);
}

bool
FileList::make_all_paths() {
  if (!is_open())
    return false;

  Path previous;

  for (File* file : *this) {
    if (file->is_open() || file->is_padding())
      continue;

    Path path = checked_path(file);
    make_directories(m_rootDir, path, common_depth(path, previous), true);
    previous = path;
  }

  return true;
}

bool
FileList::is_root_dir_created() const {
  struct stat st;
  return ::stat(m_rootDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t
FileList::free_diskspace() const {
  uint64_t result = UINT64_MAX;

  for (const std::string& dir : m_spaceDirs) {
    struct statvfs st;

    if (::statvfs(dir.c_str(), &st) == 0)
      result = std::min<uint64_t>(result, static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
  }

  return result != UINT64_MAX ? result : 0;
}

Chunk*
FileList::create_chunk_index(uint32_t index, int prot) {
  return create_chunk(static_cast<uint64_t>(index) * m_chunkSize, chunk_index_size(index), prot);
}

Chunk*
FileList::create_chunk(uint64_t offset, uint32_t length, int prot) {
  if (offset > m_torrentSize || length > m_torrentSize - offset)
    throw internal_error("Tried to access chunk out of range in FileList");

  m_chunkError.clear();

  std::unique_ptr<Chunk> chunk(new Chunk);
  iterator itr = std::find_if(begin(), end(), [offset](const File* file) { return file->is_valid_position(offset); });

  for (; length > 0; ++itr) {
    if (itr == end())
      throw internal_error("FileList could not find a valid file for chunk");

    if ((*itr)->size_bytes() == 0)
      continue;

    MemoryChunk mc = create_chunk_part(itr, offset, length, prot);

    if (!mc.is_valid())
      return nullptr;

    // Appended before the checks, so that the chunk unmaps it on a throw.
    chunk->push_back(ChunkPart::MAPPED_MMAP, mc, *itr);

    if (mc.size() == 0)
      throw internal_error("FileList::create_chunk(...) mc.size() == 0.");
    if (mc.size() > length)
      throw internal_error("FileList::create_chunk(...) mc.size() > length.");

    offset += mc.size();
    length -= mc.size();
  }

  if (chunk->empty())
    return nullptr;

  return chunk.release();
}

MemoryChunk
FileList::create_chunk_part(iterator position, uint64_t offset, uint32_t length, int prot) {
  File* file = *position;
  uint64_t file_offset = offset - file->offset();
  uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(length, file->size_bytes() - file_offset));

  if (file->is_padding())
    return create_padding_part(file, part, prot);

  if (!file->prepare(prot, 0))
    return fail_chunk_part(file, system_error_text());

  SocketFile fd(file->file_descriptor());

  // Writing into a hole that the file system cannot back (a full disk, an
  // immutable file) would kill the process through the mapping; reserved
  // first, it is an error with its errno instead.
  if ((prot & MemoryChunk::prot_write) && !fd.reserve(file_offset, part))
    return fail_chunk_part(file, system_error_text());

  MemoryChunk chunk = fd.create_chunk(file_offset, part, prot, MemoryChunk::map_shared);

  if (!chunk.is_valid())
    return fail_chunk_part(file, mapping_failure(file, file_offset, part));

  // A chunk mapped for writing is about to be written whole. Its pages are
  // faulted in at once, one by one: read-ahead would only zero pages of
  // holes in large folios that every write fault must then walk whole.
  if (prot & MemoryChunk::prot_write) {
    chunk.advise(0, chunk.size(), MemoryChunk::advice_random);
    chunk.prefault_write();
  }

  return chunk;
}

// What a peer writes here is hashed with the rest of the chunk, and gone
// once the chunk is unmapped.
MemoryChunk
FileList::create_padding_part(const File* file, uint32_t length, int prot) {
  MemoryChunk chunk = MemoryChunk::create_zeros(length, prot);

  if (!chunk.is_valid())
    return fail_chunk_part(file, system_error_text());

  if (prot & MemoryChunk::prot_write)
    chunk.prefault_write();

  return chunk;
}

MemoryChunk
FileList::fail_chunk_part(const File* file, const std::string& cause) {
  int error = errno;

  m_chunkError = file->frozen_path() + ": " + cause;
  errno = error;
  return MemoryChunk();
}

std::string
FileList::chunk_error(int error) const {
  return !m_chunkError.empty() ? m_chunkError : std::string(std::strerror(error));
}

void
FileList::mark_completed(uint32_t index) {
  if (index >= size_chunks())
    throw internal_error("FileList::mark_completed(...) received an invalid index.");
  if (m_bitfield.get(index))
    throw internal_error("FileList::mark_completed(...) received a chunk that has already been finished.");
  if (m_bitfield.size_set() >= m_bitfield.size_bits())
    throw internal_error("FileList::mark_completed(...) m_bitfield.size_set() >= m_bitfield.size_bits().");

  m_bitfield.set(index);

  // The first chunks of the files never decrease along the list, and the
  // last chunks of the non-empty files do not either, so the files holding
  // the index end the prefix of files that start at or before it.
  iterator itr =
    std::upper_bound(begin(), end(), index, [](uint32_t i, const File* file) { return i < file->range_first(); });

  while (itr != begin()) {
    File* file = *--itr;

    if (file->size_bytes() == 0)
      continue;
    if (file->range_second() <= index)
      break;

    file->m_completedChunks++;
  }
}

FileList::iterator
FileList::inc_completed(iterator first, uint32_t index) {
  first = std::find_if(first, end(), [index](const File* file) { return index < file->range_second(); });

  for (iterator itr = first; itr != end() && (*itr)->range_first() <= index; ++itr)
    if (index < (*itr)->range_second())
      (*itr)->m_completedChunks++;

  return first;
}

void
FileList::update_completed() {
  if (!m_bitfield.is_tail_cleared())
    throw internal_error("Content::update_done() called but m_bitfield's tail isn't cleared.");

  if (m_bitfield.is_all_set()) {
    for (File* file : *this)
      file->m_completedChunks = file->size_chunks();
    return;
  }

  for (File* file : *this)
    file->m_completedChunks = 0;

  iterator hint = begin();

  for (uint32_t index = 0; index != size_chunks(); ++index)
    if (m_bitfield.get(index))
      hint = inc_completed(hint, index);
}

uint64_t
FileList::completed_bytes() const {
  uint64_t chunk_size = m_chunkSize;
  uint32_t set = m_bitfield.size_set();

  // Without storage the last chunk's bit cannot be read; only a full count
  // tells that it is in.
  if (m_bitfield.empty() || size_chunks() == 0)
    return set == size_chunks() ? m_torrentSize : chunk_size * set;

  if (!m_bitfield.get(size_chunks() - 1) || m_torrentSize % chunk_size == 0)
    return chunk_size * set;

  if (set == 0)
    throw internal_error("FileList::bytes_completed() completed_chunks() == 0.");

  return m_torrentSize % chunk_size + chunk_size * (set - 1);
}

uint64_t
FileList::left_bytes() const {
  uint64_t left = m_torrentSize - completed_bytes();

  if (left > (uint64_t(1) << 60))
    throw internal_error("FileList::bytes_left() is too large.");

  if (left != 0 && m_bitfield.is_all_set())
    throw internal_error("FileList::bytes_left() has an invalid size.");

  return left;
}

FileList::iterator
file_split(FileList* list, FileList::iterator position, uint64_t max_size, const std::string& suffix) {
  const File* file = *position;

  if (file->path()->empty() || file->size_bytes() == 0)
    throw input_error("Tried to split a file with an empty path or zero length file.");

  if (max_size == 0)
    throw input_error("Tried to split torrent files into zero sized chunks.");

  uint64_t count = file->size_bytes() / max_size + (file->size_bytes() % max_size != 0 ? 1 : 0);

  if (count > 1000)
    throw input_error("Tried to split a file into more than 1000 parts.");

  std::vector<FileList::split_type> parts(count, FileList::split_type(max_size, *file->path()));

  for (uint64_t i = 0; i != count; ++i) {
    std::string number = std::to_string(i);
    parts[i].second.back() += suffix + std::string(3 - number.size(), '0') + number;
  }

  if (file->size_bytes() % max_size != 0)
    parts.back().first = file->size_bytes() % max_size;

  FileList::iterator_range range = list->split(position, parts.data(), parts.data() + parts.size());

  // The tree walk needs the depths towards the new parts' neighbours.
  list->update_paths(range.first, range.second);
  return range.second;
}

void
file_split_all(FileList* list, uint64_t max_size, const std::string& suffix) {
  if (max_size == 0)
    throw input_error("Tried to split torrent files into zero sized chunks.");

  for (FileList::iterator itr = list->begin(); itr != list->end();) {
    if ((*itr)->size_bytes() > max_size && !(*itr)->path()->empty())
      itr = file_split(list, itr, max_size, suffix);
    else
      ++itr;
  }
}

void
verify_file_list(const FileList* list) {
  if (list->empty())
    throw internal_error("verify_file_list() 1.");

  if (list->front()->match_depth_prev() != 0 || list->back()->match_depth_next() != 0)
    throw internal_error("verify_file_list() 2.");

  for (FileList::const_iterator itr = list->begin(); itr + 1 != list->end(); ++itr) {
    const File* left = *itr;
    const File* right = *(itr + 1);

    if (left->match_depth_next() != right->match_depth_prev() || left->match_depth_next() >= left->path()->size())
      throw internal_error("verify_file_list() 3.");
  }
}

}  // namespace vandrel
