/*
 * Checks how a DHT node argument is split into host and port, how the state directory is chosen
 * and made, and how files in it are read and replaced. The parsing and choosing tests walk tables
 * in which a null expected value means that command_error must be thrown. The tests that touch the
 * disk work in a TempDir of their own. Environment variables belong to the whole process, so cases
 * that change them restore them through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "command.h"
#include "dht_options.h"
#include "state_directory.h"
#include "support/temp_dir.h"

using namespace vandrel_cli;

namespace {

// Sets an environment variable for the scope, or unsets it for null.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    // Kept apart from the value, so that a variable that was set but empty is restored as empty
    // and not unset.
    m_had = old != nullptr;
    if (m_had)
      m_old = old;
    // The old value is copied by now: setenv may invalidate the pointer that getenv returned.
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }

private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

}  // namespace

TEST(DhtOptions, NodeAddresses) {
  struct {
    const char* text;
    const char* host;  // null when refused
    int port;
  } cases[] = {
    {"router.example:6881", "router.example", 6881},
    {"10.0.0.1:1", "10.0.0.1", 1},
    {"h:65535", "h", 65535},
    {"h:65536", nullptr, 0},
    {"h:0", nullptr, 0},
    {"h:", nullptr, 0},
    {":6881", nullptr, 0},
    {"h", nullptr, 0},
    {"h:+1", nullptr, 0},
    {"h:123456", nullptr, 0},
  };

  for (const auto& c : cases) {
    if (c.host == nullptr) {
      EXPECT_THROW(parse_dht_node(c.text), command_error) << c.text;
      continue;
    }
    const auto node = parse_dht_node(c.text);
    EXPECT_EQ(node.first, c.host) << c.text;
    EXPECT_EQ(node.second, c.port) << c.text;
  }
  // The port is valid here, so the refusal comes from the 254-character host alone.
  EXPECT_THROW(parse_dht_node(std::string(254, 'a') + ":1"), command_error);
}

TEST(StateDirectory, OptionThenXdgStateHomeThenHome) {
  struct {
    const char* option;
    const char* state_home;
    const char* home;
    const char* expected;  // null when there is none
  } cases[] = {
    {"/given", "/xdg", "/home/u", "/given"},
    {"", "/xdg", "/home/u", "/xdg/vandrel"},
    {"", "relative", "/home/u", "/home/u/.local/state/vandrel"},
    {"", nullptr, "/home/u", "/home/u/.local/state/vandrel"},
    {"", "", "/home/u", "/home/u/.local/state/vandrel"},
    {"", nullptr, nullptr, nullptr},
  };

  for (const auto& c : cases) {
    // Both end with each pass, so no case sees the values of the one before.
    ScopedEnv state_home("XDG_STATE_HOME", c.state_home);
    ScopedEnv home("HOME", c.home);
    if (c.expected == nullptr)
      EXPECT_THROW(state_directory(c.option), command_error);
    else
      EXPECT_EQ(state_directory(c.option), c.expected) << c.option << " " << (c.state_home ? c.state_home : "-");
  }
}

TEST(StateDirectory, MadeWithItsParentsForTheUserOnly) {
  TempDir dir;
  const std::string nested = dir / "a/b/c";
  make_state_directory(nested);
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  make_state_directory(nested);  // already there

  dir.write("file", "x");
  // A regular file in the way is refused both as the directory itself and as a parent of it.
  EXPECT_THROW(make_state_directory(dir / "file"), command_error);
  EXPECT_THROW(make_state_directory(dir / "file/sub"), command_error);
}

TEST(StateDirectory, FilesAreReplacedWhole) {
  TempDir dir;
  const std::string path = dir / "dht.cache";
  std::string bytes;
  // A file that does not exist yet gives false, not an exception.
  EXPECT_FALSE(read_state_file(path, &bytes));

  replace_file(path, "first");
  replace_file(path, std::string(100000, 'x'));
  ASSERT_TRUE(read_state_file(path, &bytes));
  EXPECT_EQ(bytes, std::string(100000, 'x'));

  // No temporary file stays behind.
  size_t entries = 0;
  // Counts by exclusion, so a leftover under whatever name is noticed.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    entries += entry.path().filename() == "dht.cache" ? 0 : 1;
  EXPECT_EQ(entries, 0u);

  // A directory that is gone leaves nothing half-written.
  EXPECT_THROW(replace_file(dir / "missing/dht.cache", "x"), command_error);
}
