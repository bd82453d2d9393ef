/*
 * Exercises a bounded pool of peer addresses that is filled one address at a time or from a whole
 * AddressList, and emptied by value or by random draw. contents() copies the pool in iteration
 * order, so the tests fix the order of the elements as well as which ones are present. The random
 * draw depends on the process-wide random() state, which its test seeds twice to predict each
 * index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/address_list.h"
#include "net/available_list.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"

using vandrel::AddressList;
using vandrel::AvailableList;

namespace {

// The highest byte of the number is the first octet, so 0x01020304 is 1.2.3.4.
ulex::socket_address
inet(uint32_t address, uint16_t port) {
  return ulex::socket_address::make_inet(address, port);
}

std::vector<ulex::socket_address>
contents(const AvailableList& pool) {
  return std::vector<ulex::socket_address>(pool.begin(), pool.end());
}

}  // namespace

// The pool refuses what can never be a peer, whatever delivered it.
TEST(AvailableList, RefusesAddressesThatAreNeverPeers) {
  struct Case {
    const char* name;
    ulex::socket_address address;
    bool taken;
  };
  const Case cases[] = {
    {"ordinary", inet(0x01020304, 6881), true},          {"just below multicast", inet(0xdfffffff, 1), true},
    {"just above multicast", inet(0xf0000000, 1), true}, {"any address", inet(0, 6881), false},
    {"broadcast", inet(0xffffffff, 6881), false},        {"multicast first", inet(0xe0000000, 6881), false},
    {"multicast last", inet(0xefffffff, 6881), false},   {"port 0", inet(0x01020304, 0), false},
    {"no family", ulex::socket_address(), false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvailableList pool;
    EXPECT_EQ(c.taken, pool.push_back(&c.address));
    EXPECT_EQ(c.taken ? 1u : 0u, pool.size());
  }
}

// Duplicates are exact: the same host on another port is a new address.
TEST(AvailableList, DuplicatesAreSameAddressAndPort) {
  AvailableList pool;
  const ulex::socket_address a = inet(0x01020304, 6881);
  const ulex::socket_address b = inet(0x01020304, 6882);

  EXPECT_TRUE(pool.push_back(&a));
  EXPECT_FALSE(pool.push_back(&a));
  EXPECT_TRUE(pool.push_back(&b));
  EXPECT_EQ((std::vector<ulex::socket_address>{a, b}), contents(pool));

  // Once taken out, an address can come back.
  pool.erase(a);
  EXPECT_EQ((std::vector<ulex::socket_address>{b}), contents(pool));
  EXPECT_TRUE(pool.push_back(&a));
  // Erasing an address the pool does not hold changes nothing.
  pool.erase(inet(0x05060708, 1));
  EXPECT_EQ(2u, pool.size());
}

TEST(AvailableList, BoundedAtMaxSize) {
  AvailableList pool;
  ASSERT_EQ(1000u, pool.max_size());

  // All 1500 addresses differ, so the refusals after the first 1000 come from the limit and not
  // from the duplicate check.
  for (uint32_t i = 1; i <= 1500; ++i) {
    const ulex::socket_address a = inet(0x0a000000 + i, 6881);
    EXPECT_EQ(i <= 1000, pool.push_back(&a));
  }
  EXPECT_EQ(1000u, pool.size());
}

// pop_random takes index random() % size and moves the last element there.
TEST(AvailableList, PopRandomSwapsInTheLast) {
  std::vector<ulex::socket_address> expected;
  AvailableList pool;
  for (uint32_t i = 1; i <= 7; ++i) {
    expected.push_back(inet(i, 100 + i));
    pool.push_back(&expected.back());
  }

  ::srandom(42);
  // The draws are recorded first, then the same seed replays them inside pop_random(). Another
  // call to random() within either loop would shift the indexes.
  std::vector<long> draws;
  for (int i = 0; i < 7; ++i)
    draws.push_back(::random());

  ::srandom(42);
  for (long draw : draws) {
    // A draw of 9 with 7 elements gives index 2: element 2 is returned, element 6 takes its place
    // and 6 remain.
    size_t index = size_t(draw) % expected.size();
    EXPECT_EQ(expected[index], pool.pop_random());
    expected[index] = expected.back();
    expected.pop_back();
    EXPECT_EQ(expected, contents(pool));
  }

  EXPECT_TRUE(pool.empty());
  EXPECT_EQ("AvailableList::pop_random() called on an empty container",
            error_text<vandrel::internal_error>([&] { pool.pop_random(); }));
}

// insert sorts the pool in the exact order and adds what it lacks, up to
// the maximum, refusing bad addresses as push_back does.
TEST(AvailableList, InsertSortsAndMergesExactly) {
  AvailableList pool;
  const ulex::socket_address c = inet(0x01020304, 82);
  const ulex::socket_address a = inet(0x01020304, 80);
  // Port 82 goes in before port 80, so that the sort is visible.
  pool.push_back(&c);
  pool.push_back(&a);

  AddressList list;
  list.push_back(inet(0x01020304, 80));
  list.push_back(inet(0x01020304, 81));
  list.push_back(inet(0, 81));
  list.push_back(inet(0x01020305, 80));
  pool.insert(&list);

  // Only the addresses already in the pool are sorted, here 80 before 82. New ones go to the end,
  // so 81 follows 82; the duplicate and the zero address are left out.
  EXPECT_EQ((std::vector<ulex::socket_address>{a, c, inet(0x01020304, 81), inet(0x01020305, 80)}), contents(pool));

  AddressList many;
  for (uint32_t i = 1; i <= 2000; ++i)
    many.push_back(inet(0x0b000000 + i, 1));
  // The pool already holds 4 addresses, so only 996 of these 2000 fit.
  pool.insert(&many);
  EXPECT_EQ(1000u, pool.size());
}
