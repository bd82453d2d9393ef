// The stamps of a complete download's files: a file touched, cut, replaced
// or removed since is reported by its path, for the chunks it holds, once
// the recheck interval let it be looked at again.

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/file_stamps.h"
#include "support/library.h"
#include "support/temp_dir.h"
#include "vandrel/file_list.h"

using namespace vandrel;

namespace {

const char* const names[] = {"a", "b", "c", "d", "e"};

// Five files of 4 bytes, one chunk each, open in a file list.
class FileStampsTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::vector<FileList::split_type> layout;
    for (const char* name : names) {
      m_dir.write(name, "data");
      layout.emplace_back(4, Path{name});
    }
    m_list.initialize(4 * layout.size(), 4);
    m_list.split(m_list.begin(), layout.data(), layout.data() + layout.size());
    m_list.set_root_dir(m_dir.path());
    m_list.open(FileList::open_no_create);
    cachedTime = ulex::timer::current();
  }

  void TearDown() override {
    m_list.close();
    LibraryTest::TearDown();
  }

  void pass_interval() { cachedTime = cachedTime + ulex::timer(FileStamps::recheck_interval); }

  std::string changed_text(const char* name) const {
    return m_dir / name + ": the file changed on disk after its data was verified";
  }

  TempDir m_dir;
  FileList m_list;
  FileStamps m_stamps;
};

}  // namespace

TEST_F(FileStampsTest, ChangesAreReportedForTheChunksOfTheFile) {
  m_stamps.take(m_list);
  pass_interval();
  EXPECT_EQ(m_stamps.changed(0, 5), "");

  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / "a").c_str(), old_times, 0), 0);
  ASSERT_EQ(::truncate((m_dir / "b").c_str(), 2), 0);
  m_dir.write("c.new", "data");
  ASSERT_EQ(::rename((m_dir / "c.new").c_str(), (m_dir / "c").c_str()), 0);
  ASSERT_EQ(::unlink((m_dir / "d").c_str()), 0);

  // Looked at a moment ago, they wait for the interval.
  EXPECT_EQ(m_stamps.changed(0, 5), "");
  pass_interval();

  for (uint32_t index = 0; index != 4; ++index)
    EXPECT_EQ(m_stamps.changed(index, index + 1), changed_text(names[index]));
  EXPECT_EQ(m_stamps.changed(4, 5), "");
  EXPECT_EQ(m_stamps.changed(1, 5), changed_text("b"));

  m_stamps.clear();
  EXPECT_TRUE(m_stamps.empty());
  EXPECT_EQ(m_stamps.changed(0, 5), "");
}
