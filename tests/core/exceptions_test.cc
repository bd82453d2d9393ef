/*
 * Checks three things about the exception classes: which handlers catch a thrown error, what text
 * and codes an error carries, and how connection error codes turn into text. The tests share no
 * state. Callers pick a handler by family, so giving a class another base changes which catch
 * blocks run.
 */
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "vandrel/exceptions.h"

using namespace vandrel;

TEST(ErrorTree, CategoriesCatchTheirFamilies) {
  auto caught_as_input = [] {
    try {
      throw bencode_error("bad");
    } catch (const input_error&) {
      return true;
    }
  };
  auto caught_as_local = [] {
    try {
      throw bencode_error("bad");
    } catch (const local_error&) {
      return true;
    }
  };
  EXPECT_TRUE(caught_as_input());
  EXPECT_TRUE(caught_as_local());

  // The error has to pass the inner network_error handler and reach the outer one with its text
  // intact; had the inner one caught it, the flag would stay false.
  bool escaped_network = false;
  try {
    try {
      throw bencode_error("bad");
    } catch (const network_error&) {
    }
  } catch (const base_error& e) {
    escaped_network = std::string(e.what()) == "bad";
  }
  EXPECT_TRUE(escaped_network);

  // The doubled parentheses keep the comma between the template arguments from splitting the
  // macro's argument.
  EXPECT_TRUE((std::is_base_of<network_error, communication_error>::value));
  EXPECT_TRUE((std::is_base_of<network_error, dht_error>::value));
  EXPECT_TRUE((std::is_base_of<local_error, storage_error>::value));
  EXPECT_TRUE((std::is_base_of<local_error, resource_error>::value));
  EXPECT_FALSE((std::is_base_of<local_error, internal_error>::value));
}

TEST(ErrorTree, MessagesAndPayloads) {
  EXPECT_STREQ(internal_error(std::string("a broken invariant")).what(), "a broken invariant");
  EXPECT_STREQ(storage_error("disk").what(), "disk");

  handshake_error h(3, ce_is_self);
  EXPECT_STREQ(h.what(), "Handshake error");
  EXPECT_EQ(h.type(), 3);
  EXPECT_EQ(h.error(), ce_is_self);

  dht_error d(203, "Protocol error");
  EXPECT_STREQ(d.what(), "Protocol error");
  EXPECT_EQ(d.code(), 203);

  EXPECT_STREQ(connection_error(ECONNRESET).what(), std::strerror(ECONNRESET));
}

TEST(ConnectionErrorText, TableAndOutOfRange) {
  // Code 16 still has its own text, while 17 and -1 fall outside the table and give "Unknown
  // error" with a capital, unlike ce_none.
  struct {
    int code;
    const char* text;
  } cases[] = {
    {ce_none, "unknown error"},
    {ce_not_bittorrent, "not BitTorrent protocol"},
    {ce_is_self, "is self"},
    {ce_invalid_value, "invalid value received"},
    {ce_network_timeout, "network timeout"},
    {16, "too many failed chunks"},
    {17, "Unknown error"},
    {-1, "Unknown error"},
  };

  for (const auto& c : cases)
    EXPECT_STREQ(vandrel::strerror(c.code), c.text) << c.code;
}
