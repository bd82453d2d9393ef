/*
 * Ties a scratch directory to an object's lifetime, with helpers that resolve, write and read
 * names below it.
 */
#ifndef VANDREL_TESTS_SUPPORT_TEMP_DIR_H
#define VANDREL_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char templ[] = "/tmp/vandrel-test-XXXXXX";

    if (mkdtemp(templ) == nullptr)
      throw std::runtime_error("mkdtemp failed");

    m_path = templ;
  }

  // FTW_DEPTH visits contents before their directory, which must be empty to go; FTW_PHYS keeps
  // the walk from following symbolic links.
  ~TempDir() { nftw(m_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  // Writes data to the file at name below the directory.
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(*this / name, std::ios::binary) << data;
  }

  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream input(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
  }

private:
  // A nonzero result ends the walk, leaving the remaining entries.
  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

  std::string m_path;
};

#endif
