/*
 * Keeps the number of open data files within a limit by closing the least recently touched one
 * when room is needed. The list and each file's descriptor and protection change together in
 * open() and close(). Eviction goes through close() too, so a listed file is an open one.
 */
#include "storage/file_manager.h"

#include <algorithm>

#include "storage/socket_file.h"
#include "vandrel/exceptions.h"
#include "vandrel/file.h"

namespace vandrel {

// Destructors are noexcept by default, so without noexcept(false) this throw would terminate the
// program.
FileManager::~FileManager() noexcept(false) {
  if (!empty())
    throw internal_error("FileManager::~FileManager() called but empty() != true.");
}

void
FileManager::set_max_open_files(uint32_t n) {
  m_maxOpenFiles = n;

  while (size() > n)
    close_least_active();
}

bool
FileManager::open(File* file, int prot, int flags) {
  // A file that needs a wider protection is reopened.
  if (file->is_open())
    close(file);

  if (size() > m_maxOpenFiles)
    throw internal_error("FileManager::open_file(...) m_openSize > m_maxOpenFiles.");

  // A file being reopened has given up its own place above, so at the limit it evicts no other.
  if (size() == m_maxOpenFiles)
    close_least_active();

  SocketFile fd;

  if (!fd.open(file->frozen_path(), prot, flags, 0666))
    return false;

  file->m_protection = prot;
  file->m_fd = fd.fd();
  push_back(file);
  return true;
}

void
FileManager::close(File* file) {
  if (!file->is_open())
    return;

  iterator itr = std::find(begin(), end(), file);

  if (itr == end())
    throw internal_error("FileManager::close_file(...) itr == end().");

  SocketFile(file->m_fd).close();
  file->m_protection = 0;
  file->m_fd = -1;

  *itr = back();
  // The last entry now fills the gap, which spares shifting the others.
  pop_back();
}

void
FileManager::close_least_active() {
  if (empty())
    return;

  iterator least = begin();

  for (iterator itr = begin() + 1; itr != end(); ++itr)
    if ((*itr)->last_touched() <= (*least)->last_touched())
      least = itr;

  close(*least);
}

}  // namespace vandrel
