/*
 * Walks a file list as a directory tree, using a file position and a signed depth. Depths from
 * zero up lead down the path to the file name, and negative ones lead back out of its directories.
 * The two operators take single steps, and the current-depth methods repeat them to pass over a
 * directory's contents.
 */
#include "vandrel/file_list.h"

#include <cstdlib>

#include "vandrel/exceptions.h"

namespace vandrel {

FileListIterator&
FileListIterator::operator++() {
  const File* current = file();
  int32_t size = static_cast<int32_t>(current->path()->size());

  if (size == 0) {
    ++m_position;
    return *this;
  }

  // For a/b/c the depth runs 0, 1, 2, then 3 turns into -2, and -1 follows.
  if (++m_depth > size)
    throw internal_error("FileListIterator::operator ++() m_depth > size.");

  // Past the file name: leaving its innermost directory.
  if (m_depth == size)
    m_depth = 1 - size;

  int32_t shared = static_cast<int32_t>(current->match_depth_next());

  // Back at the directories the next file shares: go on with it there.
  if (m_depth + shared == 0) {
    ++m_position;
    m_depth = shared;
  }

  return *this;
}

FileListIterator&
FileListIterator::operator--() {
  if (m_depth == 0) {
    --m_position;

    if (file()->path()->size() >= 2)
      m_depth = -1;

    return *this;
  }

  if (m_depth == static_cast<int32_t>(file()->match_depth_prev())) {
    --m_position;

    // A previous path that ends at this depth is already at its file name. A longer one is met
    // from its end: with 1 shared, a/b/x starts at -2.
    if (static_cast<uint32_t>(m_depth) + 1 != file()->path()->size())
      m_depth = -m_depth - 1;

    return *this;
  }

  int32_t size = static_cast<int32_t>(file()->path()->size());

  if (--m_depth < -size)
    throw internal_error("FileListIterator::operator --() m_depth < -size.");

  // Before leaving its innermost directory: at the file name.
  if (m_depth == -size)
    m_depth = size - 1;

  return *this;
}

FileListIterator&
FileListIterator::forward_current_depth() {
  int32_t start = m_depth;

  if (!is_entering())
    return ++*this;

  do
    ++*this;
  while (std::abs(m_depth) > start);

  return *this;
}

FileListIterator&
FileListIterator::backward_current_depth() {
  --*this;

  if (is_entering() || is_file() || is_empty())
    return *this;

  if (m_depth == 0)
    throw internal_error("FileListIterator::backward_current_depth() depth() == 0.");

  int32_t leaving = std::abs(m_depth);

  // From -2 this passes everything at depth 2 or deeper and stops at 1, where that directory is
  // entered.
  while (std::abs(m_depth) >= leaving)
    --*this;

  return *this;
}

}  // namespace vandrel
