/*
 * Exercises PeerList through its public calls: addresses enter as records (insert_address) or as
 * pool entries (insert_available), connected() claims a host, disconnected() releases it, and
 * cull_peers() drops old records. A claim yields the host's record or null when it is refused, so
 * most tests are a sequence of claims and releases with the clock moved in between. Time comes
 * from the global cachedTime, which the fixture sets by hand, so waits of 600 seconds or a day are
 * tested to the exact second without sleeping. A record must be free of transfers and the blocked
 * flag before it is destroyed, which the last tests respect or provoke.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/globals.h"
#include "net/address_list.h"
#include "net/available_list.h"
#include "net/socket_address_compact.h"
#include "net/socket_address_key.h"
#include "support/error_text.h"
#include "support/library.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_list.h"

using namespace vandrel;

namespace {

// Must stay well above 86400: the cull test computes start_time - 86400 = 913600 in unsigned
// arithmetic, which would wrap around with a smaller start.
constexpr uint32_t start_time = 1000000;

ulex::socket_address
inet(uint32_t address, uint16_t port) {
  return ulex::socket_address::make_inet(address, port);
}

// Held in host byte order, so tests get neighbouring hosts by addition: host + 1 is 1.2.3.5.
const uint32_t host = 0x01020304;  // 1.2.3.4

class PeerListTest : public LibraryTest {
protected:
  // The clock is set after the base set-up, so a test begins at start_time whatever cachedTime
  // held before.
  void SetUp() override {
    LibraryTest::SetUp();
    set_now(start_time);
  }

  // The list goes first, while the library is still up, and inside TearDown, where a throwing
  // destructor can be reported as a test failure. m_list dangles from here on.
  void TearDown() override {
    m_owned.reset();
    LibraryTest::TearDown();
  }

  // Writes the clock that the list reads when it stamps and compares handshake times. It can jump
  // to any second, and nothing advances it between calls.
  static void set_now(uint32_t seconds) { cachedTime = ulex::timer::from_seconds(seconds); }

  PeerInfo* claim(uint32_t address, uint16_t port, int flags) {
    const ulex::socket_address a = inet(address, port);
    return m_list.connected(a.c_sockaddr(), flags);
  }

  // Passes the addresses on as one tracker reply. The result counts the entries that were let
  // through, not the growth of the pool: duplicates are counted before they are merged.
  uint32_t offer(std::initializer_list<ulex::socket_address> addresses) {
    AddressList list;
    list.insert(list.end(), addresses);
    return m_list.insert_available(&list);
  }

  // Copying into a set makes comparisons independent of the pool's order, but it also hides
  // duplicates, so tests that care about those check the list's own size as well.
  std::set<ulex::socket_address> pool() {
    const AvailableList* available = m_list.available_list();
    return std::set<ulex::socket_address>(available->begin(), available->end());
  }

  // The destructor of a PeerList may throw, so it is not a plain member.
  std::unique_ptr<PeerList> m_owned{new PeerList};
  // Has to be declared after m_owned: members are initialized in declaration order, and this
  // reference is bound by dereferencing that pointer.
  PeerList& m_list = *m_owned;
};

// The first flag lets a refused second port be kept in the buffer while the host is in its
// handshake; the second applies the 600 second wait.
constexpr int outgoing = PeerList::connect_keep_handshakes | PeerList::connect_filter_recent;

}  // namespace

// Records are kept per host, not per endpoint, so the return value is the new record or null when
// the host already has one.
TEST_F(PeerListTest, InsertAddressMakesOneRecordPerHost) {
  const ulex::socket_address a = inet(host, 6881);
  PeerInfo* info = m_list.insert_address(a.c_sockaddr(), PeerList::address_available);

  ASSERT_NE(nullptr, info);
  EXPECT_EQ(a, *info->address());
  EXPECT_EQ(6881, info->listen_port());
  EXPECT_EQ(0, info->flags());
  EXPECT_EQ(nullptr, info->connection());
  EXPECT_EQ(ClientInfo::TYPE_UNKNOWN, info->client_info().type());
  EXPECT_STREQ("Unknown", info->client_info().short_description());
  EXPECT_EQ(std::set<ulex::socket_address>{a}, pool());

  // Another port of the same host changes nothing.
  const ulex::socket_address other = inet(host, 6882);
  EXPECT_EQ(nullptr, m_list.insert_address(other.c_sockaddr(), PeerList::address_available));
  EXPECT_EQ(1u, m_list.size());
  EXPECT_EQ(6881, info->listen_port());
  EXPECT_EQ(1u, m_list.available_list_size());

  // Without the flag, or without a port, the address is only remembered.
  const ulex::socket_address quiet = inet(host + 1, 6881);
  const ulex::socket_address portless = inet(host + 2, 0);
  EXPECT_NE(nullptr, m_list.insert_address(quiet.c_sockaddr(), 0));
  EXPECT_NE(nullptr, m_list.insert_address(portless.c_sockaddr(), PeerList::address_available));
  EXPECT_EQ(3u, m_list.size());
  EXPECT_EQ(1u, m_list.available_list_size());

  // A default-constructed address names no host; both entry points answer with null instead of
  // making a record.
  EXPECT_EQ(nullptr, m_list.insert_address(ulex::socket_address().c_sockaddr(), 0));
  EXPECT_EQ(nullptr, m_list.connected(ulex::socket_address().c_sockaddr(), 0));
}

// Two tracker entries of one host both enter the pool; while the first is in
// its handshake the second waits in the buffer.
TEST_F(PeerListTest, SecondPortOfAHostInHandshakeGoesToTheBuffer) {
  EXPECT_EQ(2u, offer({inet(host, 6881), inet(host, 6882)}));
  EXPECT_EQ(2u, m_list.available_list_size());

  PeerInfo* info = claim(host, 6881, outgoing);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1u, m_list.size());
  EXPECT_EQ(6881, info->listen_port());
  // The claim alone sets only the connected flag, so the test puts the record into the handshake
  // state itself.
  info->set_flags(PeerInfo::flag_handshake);

  AddressList* buffer = m_list.available_list()->buffer();
  // Without connect_keep_handshakes the refused address is dropped, not buffered.
  EXPECT_EQ(nullptr, claim(host, 6882, PeerList::connect_filter_recent));
  EXPECT_TRUE(buffer->empty());
  // This port is the very one in handshake, so there is no second endpoint worth keeping.
  EXPECT_EQ(nullptr, claim(host, 6881, outgoing));
  EXPECT_TRUE(buffer->empty());

  // A different port with both flags set is still refused, but its address now lands in the
  // buffer, and the record keeps the port it was claimed with.
  EXPECT_EQ(nullptr, claim(host, 6882, outgoing));
  ASSERT_EQ(1u, buffer->size());
  EXPECT_EQ(inet(host, 6882), buffer->front());
  EXPECT_EQ(inet(host, 6881), *info->address());

  // Once the handshake became a connection, the host is simply taken.
  info->unset_flags(PeerInfo::flag_handshake);
  // Port 6883 is not in the buffer yet, so if this claim were stored the size would become 2.
  EXPECT_EQ(nullptr, claim(host, 6883, outgoing));
  EXPECT_EQ(1u, buffer->size());
}

TEST_F(PeerListTest, FilterRecentWaitsSixHundredSeconds) {
  PeerInfo* info = claim(host, 6881, outgoing);
  ASSERT_NE(nullptr, info);
  // The claim itself stamps the handshake time, and the wait is measured from that stamp, not from
  // the release.
  EXPECT_EQ(start_time, info->last_handshake());
  m_list.disconnected(info, 0);

  set_now(start_time + 599);
  EXPECT_EQ(nullptr, claim(host, 6881, outgoing));
  // A refused claim must not leave the record marked as connected, or the host could not be
  // claimed again.
  EXPECT_FALSE(info->is_connected());

  // An incoming peer is not filtered.
  EXPECT_EQ(info, claim(host, 40000, PeerList::connect_incoming));
  m_list.disconnected(info, 0);

  // The wait is counted from the incoming claim at second 599, hence 599 + 600 = 1199. Exactly 600
  // seconds is already enough.
  set_now(start_time + 599 + 600);
  EXPECT_EQ(info, claim(host, 6881, outgoing));
}

// A failed attempt on one port of a host we never connected to holds back
// only that port: peers behind one address (a shared NAT, loopback) each
// have their own. Once a connection was made, the host waits as before.
TEST_F(PeerListTest, ADeadPortDoesNotHoldBackAnotherPortOfTheHost) {
  PeerInfo* info = claim(host, 6881, outgoing);
  ASSERT_NE(nullptr, info);
  // Released without disconnect_set_time, last_connection stays 0, which is how a failed attempt
  // differs from a real connection.
  m_list.disconnected(info, 0);

  set_now(start_time + 10);
  EXPECT_EQ(nullptr, claim(host, 6881, outgoing)) << "the dead port itself waits";
  // Two addresses go in but only 6882 counts; 6881 failed ten seconds ago and is held back here
  // just as in a direct claim.
  EXPECT_EQ(1u, offer({inet(host, 6881), inet(host, 6882)}));
  EXPECT_EQ(std::set<ulex::socket_address>{inet(host, 6882)}, pool());
  // The host keeps its one record, which now takes over the new port as its listen port.
  EXPECT_EQ(info, claim(host, 6882, outgoing));
  EXPECT_EQ(6882, info->listen_port());

  // This release stores the time of the connection, so ten seconds later even the untried port
  // 6883 has to wait.
  m_list.disconnected(info, PeerList::disconnect_set_time);
  set_now(start_time + 20);
  EXPECT_EQ(nullptr, claim(host, 6883, outgoing)) << "a host we were connected to waits";
}

// Outgoing claims learn the listen port; incoming ones only the
// connection's port; the incoming flag follows the latest claim.
TEST_F(PeerListTest, ClaimSetsPortsAndFlags) {
  PeerInfo* info = claim(host, 40000, PeerList::connect_incoming);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(PeerInfo::flag_connected | PeerInfo::flag_incoming, info->flags());
  EXPECT_EQ(0, info->listen_port());
  EXPECT_EQ(40000, info->address()->port());

  m_list.disconnected(info, 0);
  EXPECT_EQ(PeerInfo::flag_incoming, info->flags());
  // Port 40000 belonged to the remote end of that one connection. It is no use for calling the
  // host back, so the release puts the address port back to 0, the still unknown listen port.
  EXPECT_EQ(0, info->address()->port());

  // The outgoing claim is filtered, so the clock has to move a full 600 seconds past the incoming
  // one.
  set_now(start_time + 600);
  EXPECT_EQ(info, claim(host, 6881, outgoing));
  EXPECT_EQ(PeerInfo::flag_connected, info->flags());
  EXPECT_EQ(6881, info->listen_port());
  EXPECT_EQ(6881, info->address()->port());
  EXPECT_EQ(start_time + 600, info->last_handshake());
}

TEST_F(PeerListTest, DisconnectedReleasesOrRefuses) {
  PeerInfo* info = claim(host, 6881, outgoing);
  PeerInfo* next = claim(host + 1, 6881, outgoing);
  ASSERT_NE(nullptr, next);

  set_now(start_time + 5);
  m_list.disconnected(info, 0);
  EXPECT_EQ(0u, info->last_connection());
  // The first release cleared the connected flag, so a second release of the same record is an
  // internal error, not a silent no-op.
  EXPECT_EQ("PeerList::disconnected(...) !itr->is_connected().",
            error_text<internal_error>([&] { m_list.disconnected(info, 0); }));

  // The iterator overload takes a position in the list, here the second of two records, and
  // returns the one after it, which is end().
  PeerList::iterator after = m_list.disconnected(std::next(m_list.begin()), PeerList::disconnect_set_time);
  EXPECT_EQ(m_list.end(), after);
  EXPECT_EQ(start_time + 5, next->last_connection());

  EXPECT_EQ("PeerList::disconnected(...) itr == end().",
            error_text<internal_error>([&] { m_list.disconnected(m_list.end(), 0); }));

  const ulex::socket_address a = inet(host, 6881);
  PeerInfo stranger(a.c_sockaddr());
  // The stranger has the address of a listed host but is a different object. Setting its connected
  // flag rules out the earlier refusal, so only the identity check is left to fail.
  stranger.set_flags(PeerInfo::flag_connected);
  EXPECT_EQ("PeerList::disconnected(...) itr == range.second, doesn't exist.",
            error_text<internal_error>([&] { m_list.disconnected(&stranger, 0); }));
}

// Hosts that are connected or had a handshake within 600 seconds are not
// offered; a record with no known listen port learns the tracker's.
TEST_F(PeerListTest, InsertAvailableSkipsBusyAndRecentHosts) {
  PeerInfo* busy = claim(host, 6881, outgoing);
  PeerInfo* recent = claim(host + 1, 40000, PeerList::connect_incoming);
  m_list.disconnected(recent, 0);
  ASSERT_EQ(0, recent->listen_port());

  set_now(start_time + 599);
  // One connected host, one whose handshake is 599 seconds old and one unknown host: only the last
  // is offered, so the count is 1.
  EXPECT_EQ(1u, offer({inet(host, 7000), inet(host + 1, 7001), inet(host + 2, 7002)}));
  EXPECT_EQ(std::set<ulex::socket_address>{inet(host + 2, 7002)}, pool());
  // Although it was not offered, the recent host picked up port 7001 because none was known. The
  // connected host keeps 6881.
  EXPECT_EQ(7001, recent->address()->port());
  EXPECT_EQ(6881, busy->address()->port());

  set_now(start_time + 600);
  // One second later the second host is past its wait. The first is still connected, and the
  // earlier entry for host + 2 stays in the pool.
  EXPECT_EQ(1u, offer({inet(host, 7000), inet(host + 1, 7001)}));
  EXPECT_EQ((std::set<ulex::socket_address>{inet(host + 1, 7001), inet(host + 2, 7002)}), pool());

  // Nothing that can't be a peer is offered or counted.
  EXPECT_EQ(
    0u, offer({inet(host + 3, 0), inet(0, 80), inet(0xffffffff, 80), inet(0xe0000001, 80), ulex::socket_address()}));
  EXPECT_EQ(2u, m_list.available_list_size());
}

// One huge compact reply: the pool stays at its maximum, holds each
// address once and none that is never a peer.
TEST_F(PeerListTest, HugeReplyStaysBoundedAndClean) {
  std::string compact;
  for (uint32_t i = 0; i < 100000; ++i) {
    switch (i % 4) {
    case 0:
      compact_list_append(compact, SocketAddressCompact(0, 6881));
      break;
    case 1:
      compact_list_append(compact, SocketAddressCompact(0xe0000000 + i, 6881));
      break;
    default:
      // Cases 2 and 3 share the same i / 4, so each address comes twice: i = 6 and i = 7 both give
      // 10.0.0.1. Of 100000 entries, 50000 are usable and 25000 of those are distinct, far more
      // than the pool holds.
      compact_list_append(compact, SocketAddressCompact(0x0a000000 + i / 4, 6881));
      break;
    }
  }

  AddressList list;
  list.parse_address_compact(compact);
  // Parsing keeps every entry, usable or not; the filtering happens when the list is inserted.
  ASSERT_EQ(100000u, list.size());
  m_list.insert_available(&list);

  AvailableList* available = m_list.available_list();
  EXPECT_EQ(1000u, available->size());
  EXPECT_EQ(1000u, pool().size());
  for (const ulex::socket_address& a : *available)
    EXPECT_TRUE(AvailableList::is_peer_address(a)) << a.address_str();
  // The storage is bounded too, so a huge reply does not leave a huge allocation behind.
  EXPECT_LE(available->capacity(), 1000u);

  m_list.insert_available(&list);
  EXPECT_EQ(1000u, available->size());
}

// The 1800 entries exceed the pool's maximum of 1000, but their 600 distinct addresses do not, so
// merging must lose none of them.
TEST_F(PeerListTest, DuplicatesInOneReplyAreMerged) {
  AddressList list;
  for (int round = 0; round < 3; ++round)
    for (uint32_t i = 1; i <= 600; ++i)
      list.push_back(inet(0x0a000000 + i, 6881));

  EXPECT_EQ(1800u, m_list.insert_available(&list));
  EXPECT_EQ(600u, m_list.available_list_size());
}

TEST_F(PeerListTest, CullPeersKeepsWhatMayStillMatter) {
  // One row sets up a record and says whether it survives cull_old alone and cull_old together
  // with cull_keep_interesting.
  struct Record {
    const char* name;
    uint32_t last_connection;
    bool connected;
    uint32_t transfers;
    uint32_t failed;
    bool blocked;
    bool kept_by_cull_old;
    bool kept_interesting;
  };
  // The boundary is tested on both sides: a connection at 913600 is kept, one at 913599 is old
  // enough to go.
  const uint32_t day_ago = start_time - 86400;
  const Record records[] = {
    {"old and free", day_ago - 1, false, 0, 0, false, false, false},
    {"exactly a day", day_ago, false, 0, 0, false, true, true},
    {"recent", start_time - 10, false, 0, 0, false, true, true},
    {"connected", day_ago - 1, true, 0, 0, false, true, true},
    {"in transfer", day_ago - 1, false, 1, 0, false, true, true},
    {"struck", day_ago - 1, false, 0, 1, false, false, true},
    // Deleting it would break initial seeding, so it stays either way.
    {"blocked", day_ago - 1, false, 0, 0, true, true, true},
  };

  for (int flags : {PeerList::cull_old, PeerList::cull_old | PeerList::cull_keep_interesting}) {
    SCOPED_TRACE(flags);
    // Culling deletes records, so each set of flags starts from a list of its own.
    std::unique_ptr<PeerList> owned(new PeerList);
    PeerList& list = *owned;
    // Addresses are remembered instead of PeerInfo pointers, because the pointers of culled
    // records would dangle by the time they are looked up.
    std::vector<std::pair<const Record*, ulex::socket_address>> made;

    for (uint32_t i = 0; i < std::size(records); ++i) {
      const Record& r = records[i];
      made.emplace_back(&r, inet(host + i, 6881));
      PeerInfo* info = list.insert_address(made.back().second.c_sockaddr(), 0);
      info->set_last_connection(r.last_connection);
      info->set_failed_counter(r.failed);
      if (r.connected)
        info->set_flags(PeerInfo::flag_connected);
      // Any non-zero value means one increment, matching the single decrement in the clean-up
      // below.
      if (r.transfers != 0)
        info->inc_transfer_counter();
      if (r.blocked)
        info->set_flags(PeerInfo::flag_blocked);
    }

    // Without flags nothing qualifies for culling, not even the old, free record.
    EXPECT_EQ(0u, list.cull_peers(0));
    EXPECT_EQ(std::size(records), list.size());

    const bool keep_interesting = flags & PeerList::cull_keep_interesting;
    // From the table this comes to 2 for cull_old (old and free, struck) and 1 when interesting
    // records are kept (old and free).
    uint32_t expected_culled = 0;
    for (const Record& r : records)
      expected_culled += (keep_interesting ? r.kept_interesting : r.kept_by_cull_old) ? 0 : 1;
    EXPECT_EQ(expected_culled, list.cull_peers(flags));

    for (const auto& m : made) {
      SCOPED_TRACE(m.first->name);
      PeerList::iterator itr = list.begin();
      while (itr != list.end() && !(*itr->second->address() == m.second))
        ++itr;
      EXPECT_EQ(keep_interesting ? m.first->kept_interesting : m.first->kept_by_cull_old, itr != list.end());

      // A record may only go once nothing refers to it.
      if (itr != list.end()) {
        // PeerInfo's destructor raises on a non-zero transfer count or a blocked flag, so both are
        // undone before the list is destroyed at the end of this pass.
        if (itr->second->transfer_counter() != 0)
          itr->second->dec_transfer_counter();
        itr->second->unset_flags(PeerInfo::flag_blocked);
      }
    }
  }
}

// Each record lives on the heap, so its destructor runs at the delete inside the lambda, where
// error_text can catch what it throws.
TEST(PeerInfo, DestructorRefusesARecordStillInUse) {
  const ulex::socket_address a = inet(host, 6881);

  EXPECT_EQ("PeerInfo::~PeerInfo() m_transferCounter != 0.", error_text<internal_error>([&] {
              PeerInfo* info = new PeerInfo(a.c_sockaddr());
              info->inc_transfer_counter();
              delete info;
            }));
  EXPECT_EQ("PeerInfo::~PeerInfo() peer is blocked.", error_text<internal_error>([&] {
              PeerInfo* info = new PeerInfo(a.c_sockaddr());
              info->set_flags(PeerInfo::flag_blocked);
              delete info;
            }));
}
