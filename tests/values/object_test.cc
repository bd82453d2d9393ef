/*
 * Exercises Object as a holder of one of several types: checked access, map lookups, merging,
 * copying, moving and swapping. Nested objects are mostly built from bencode text with parse() and
 * compared as text with encode(), which shows structure and key order in a single string. Failures
 * are compared by exception type and exact message.
 */
#include <gtest/gtest.h>
#include <sstream>

#include "support/bencode.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;

// An accessor used on the wrong type throws instead of converting. A missing key in a real map has
// a message of its own that names the key, and even the has_key_value() query throws when the
// object is not a map.
TEST(Object, TypesAndAccessors) {
  Object none;
  Object value(int64_t(-7));
  Object str(std::string("spam"));
  Object list = Object::create_list();
  Object map = Object::create_map();

  EXPECT_EQ(none.type(), Object::TYPE_NONE);
  EXPECT_EQ(value.as_value(), -7);
  EXPECT_EQ(str.as_string(), "spam");
  EXPECT_TRUE(list.as_list().empty());
  EXPECT_TRUE(map.as_map().empty());

  EXPECT_EQ(error_text<bencode_error>([&] { value.as_string(); }), "Wrong object type.");
  EXPECT_EQ(error_text<bencode_error>([&] { list.get_key("a"); }), "Wrong object type.");
  EXPECT_EQ(error_text<bencode_error>([&] { map.get_key("x"); }), "Object operator [x] could not find element");
  EXPECT_EQ(error_text<bencode_error>([&] { list.has_key_value("x"); }), "Wrong object type.");
}

TEST(Object, MapKeysAndTypedLookups) {
  Object map = Object::create_map();
  map.insert_key("b", int64_t(1));
  map.insert_key("a", std::string("text"));
  map.insert_key("ab", Object::create_list());
  // Keys were inserted as b, a, ab but come out sorted, with the prefix a before ab.
  EXPECT_EQ(encode(map), "d1:a4:text2:able1:bi1ee");

  EXPECT_TRUE(map.has_key_string("a"));
  // The typed query is false for a key that exists with another type, whereas get_key_value()
  // throws for the same key.
  EXPECT_FALSE(map.has_key_value("a"));
  EXPECT_FALSE(map.has_key("c"));
  EXPECT_EQ(map.get_key_value("b"), 1);
  EXPECT_EQ(error_text<bencode_error>([&] { map.get_key_value("a"); }), "Wrong object type.");

  // Inserting under an existing key replaces its value, and erasing an absent key below does
  // nothing.
  map.insert_key("b", int64_t(2));
  EXPECT_EQ(map.get_key_value("b"), 2);
  map.erase_key("b");
  map.erase_key("missing");
  EXPECT_EQ(encode(map), "d1:a4:text2:ablee");
}

// An entry that already has the type of the new object is kept, and the result's second is false.
// An entry of another type is replaced, and second is true, as it is for a key that was absent.
TEST(Object, InsertPreserveType) {
  Object map = parse("d1:lli1ee1:vi5ee");

  Object list = parse("li2ee");
  auto kept = map.insert_preserve_type("l", list);
  EXPECT_FALSE(kept.second);
  EXPECT_EQ(encode(map.get_key("l")), "li1ee");

  Object replacement = parse("li3ee");
  auto replaced = map.insert_preserve_type("v", replacement);
  EXPECT_TRUE(replaced.second);
  EXPECT_EQ(encode(map.get_key("v")), "li3ee");
  // The replaced entry is swapped into the argument, so the caller's object now holds the old 5.
  // Callers cannot count on the argument staying as it was.
  EXPECT_EQ(replacement.as_value(), 5);

  Object fresh(int64_t(9));
  EXPECT_TRUE(map.insert_preserve_type("n", fresh).second);
  EXPECT_EQ(map.get_key_value("n"), 9);
}

TEST(Object, MergeCopy) {
  struct {
    const char* dest;
    const char* src;
    // How many levels are merged before the source simply replaces what is there. In the first
    // three cases, 2 merges the inner map b to c=2, d=3; 1 merges only the outer map, so b loses
    // d; 0 replaces everything, so e goes too. Lists merge by position and keep the destination's
    // extra elements: 9, 8 with 1 gives 1, 8. Differing types take the source.
    uint32_t depth;
    const char* expected;
  } cases[] = {
    {"d1:bd1:di3ee1:ei4ee", "d1:ai1e1:bd1:ci2eee", 2, "d1:ai1e1:bd1:ci2e1:di3ee1:ei4ee"},
    {"d1:bd1:di3ee1:ei4ee", "d1:ai1e1:bd1:ci2eee", 1, "d1:ai1e1:bd1:ci2ee1:ei4ee"},
    {"d1:bd1:di3ee1:ei4ee", "d1:ai1e1:bd1:ci2eee", 0, "d1:ai1e1:bd1:ci2eee"},
    {"li9ee", "li1ei2ei3ee", 2, "li1ei2ei3ee"},
    {"li9ei8ee", "li1ee", 2, "li1ei8ee"},
    {"ld1:bi2eee", "ld1:ai1eee", 2, "ld1:ai1e1:bi2eee"},
    {"li9ee", "le", 2, "li9ee"},
    {"i1e", "d1:ai1ee", 3, "d1:ai1ee"},
    {"d1:ai1ee", "4:spam", 3, "4:spam"},
  };

  for (const auto& c : cases) {
    Object dest = parse(c.dest);
    dest.merge_copy(parse(c.src), c.depth);
    EXPECT_EQ(encode(dest), c.expected) << c.src << " into " << c.dest << " depth " << c.depth;
  }
}

TEST(Object, CopiesAreDeepAndDropTheUnorderedFlag) {
  Object unordered = parse("ld1:bi1e1:ai2eee");
  // The disorder is in the inner map, but the list around it carries the flag, so the copy has two
  // levels to clear.
  ASSERT_TRUE(unordered.flags() & Object::flag_unordered);

  Object copy(unordered);
  EXPECT_EQ(copy.flags(), 0u);
  EXPECT_EQ(copy.as_list().front().flags(), 0u);

  // Changing a map inside the copy must leave the source's text alone, which would fail if the two
  // shared their elements.
  copy.as_list().front().insert_key("c", int64_t(3));
  EXPECT_EQ(encode(unordered), "ld1:ai2e1:bi1eee");

  // Assigning an object to itself must keep its content, not clear it before copying.
  copy = copy;
  EXPECT_EQ(encode(copy), "ld1:ai2e1:bi1e1:ci3eee");
}

TEST(Object, MoveAndSwap) {
  Object a = parse("l4:spame");
  Object b(int64_t(4));

  a.swap(b);
  EXPECT_EQ(a.as_value(), 4);
  EXPECT_EQ(encode(b), "l4:spame");

  Object c;
  c.move(b);
  EXPECT_EQ(b.type(), Object::TYPE_NONE);
  EXPECT_EQ(b.flags(), 0u);
  EXPECT_EQ(encode(c), "l4:spame");

  // A move empties its source, as seen with b above, so moving an object onto itself needs care or
  // the value would be lost.
  c.move(c);
  EXPECT_EQ(encode(c), "l4:spame");

  c.clear();
  EXPECT_EQ(c.type(), Object::TYPE_NONE);
}
