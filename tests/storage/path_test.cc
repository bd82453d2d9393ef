/*
 * Checks how Path splits a string into components, joins them again and keeps its encoding when
 * copied.
 */
#include <gtest/gtest.h>
#include <string>

#include "vandrel/path.h"

using namespace vandrel;

TEST(Path, InsertPathSplitsAtSlashes) {
  // One trailing slash adds no component, a second adds an empty one, and a leading slash gives an
  // empty first component. So inserting the as_string() of a, b yields three components.
  const std::pair<std::string, Path> cases[] = {
    {"", Path{}},      {"a", Path{"a"}},       {"a/b", Path{"a", "b"}}, {"a//b", Path{"a", "", "b"}},
    {"a/", Path{"a"}}, {"a//", Path{"a", ""}}, {"/a", Path{"", "a"}},   {"/", Path{""}},
  };

  for (const auto& c : cases) {
    Path path;
    path.insert_path(path.end(), c.first);
    EXPECT_EQ(path, c.second) << c.first;
  }

  // The pieces go in order at the position given.
  Path path{"first", "last"};
  path.insert_path(path.begin() + 1, "x/y");
  EXPECT_EQ(path, (Path{"first", "x", "y", "last"}));
}

TEST(Path, AsStringAndEncoding) {
  EXPECT_EQ(Path{}.as_string(), "");
  EXPECT_EQ((Path{"a", "b"}).as_string(), "/a/b");
  EXPECT_EQ((Path{"a", "", "b"}).as_string(), "/a//b");

  Path path{"a"};
  EXPECT_EQ(path.encoding(), "");
  path.set_encoding("UTF-8");
  Path copy = path;
  EXPECT_EQ(copy.encoding(), "UTF-8");
}
