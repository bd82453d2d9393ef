#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_main.h"
#include "net/address_list.h"
#include "net/available_list.h"
#include "net/socket_address_key.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/loopback.h"
#include "support/test_tracker.h"
#include "tracker/tracker_manager.h"
#include "vandrel/bitfield.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_list.h"

using namespace vandrel;

namespace {

typedef std::vector<std::string> Log;

constexpr uint32_t start_time = 1000000;

ulex::socket_address
inet(uint32_t address, uint16_t port) {
  return ulex::socket_address::make_inet(address, port);
}

std::string
endpoint(const ulex::socket_address& a) {
  return a.address_str() + ":" + std::to_string(a.port());
}

// A connection with nothing behind it: it logs its clean-up and deletion
// together with the state of its record at that moment.
class TestPeer : public Peer {
public:
  TestPeer(PeerInfo* info, Log* log, bool seeder) : m_log(log) {
    m_peerInfo = info;
    m_bitfield.set_size_bits(8);
    m_bitfield.allocate();
    if (seeder)
      m_bitfield.set_all();
    else
      m_bitfield.unset_all();
  }
  ~TestPeer() override { note("delete"); }

  const Bitfield* bitfield() const override { return &m_bitfield; }

  void note(const std::string& what) {
    m_log->push_back(what + " " + endpoint(*m_peerInfo->address()) +
                     (m_peerInfo->is_connected() ? " connected" : " free"));
  }

protected:
  void cleanup() override { note("cleanup"); }

private:
  Log* m_log;
  Bitfield m_bitfield;
};

// Files test connections the way insert() files real ones.
class TestConnectionList : public ConnectionList {
public:
  using ConnectionList::ConnectionList;
  using ConnectionList::insert_connection;
};

class ConnectionListTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    cachedTime = ulex::timer::from_seconds(start_time);
    m_main.reset(new DownloadMain);
    m_list.reset(new TestConnectionList(m_main.get()));
    m_list->signal_connected().connect([](Peer* p) { static_cast<TestPeer*>(p)->note("connected"); });
    m_list->signal_disconnected().connect([](Peer* p) { static_cast<TestPeer*>(p)->note("disconnected"); });
  }

  void TearDown() override {
    m_list.reset();
    m_main.reset();
    LibraryTest::TearDown();
  }

  // Claims the host's record as a handshake would and files a connection.
  TestPeer* connect(uint32_t address, uint16_t port, bool seeder = false) {
    const ulex::socket_address a = inet(address, port);
    PeerInfo* info = m_main->peer_list()->connected(a.c_sockaddr(), PeerList::connect_incoming);
    EXPECT_NE(nullptr, info);
    TestPeer* peer = new TestPeer(info, &m_log, seeder);
    m_list->insert_connection(peer);
    return peer;
  }

  std::vector<std::string> connected_endpoints() const {
    std::vector<std::string> result;
    for (const Peer* p : *m_list)
      result.push_back(endpoint(*p->peer_info()->address()));
    return result;
  }

  bool accepting() { return m_main->info()->is_accepting_new_peers(); }

  Log m_log;
  std::unique_ptr<DownloadMain> m_main;
  std::unique_ptr<TestConnectionList> m_list;
};

}  // namespace

TEST_F(ConnectionListTest, SizeLimits) {
  ConnectionList* list = m_main->connection_list();
  EXPECT_EQ(50u, list->min_size());
  EXPECT_EQ(100u, list->max_size());

  list->set_min_size(65536);
  list->set_max_size(65536);
  EXPECT_EQ("Min peer connections must be between 0 and 2^16.",
            error_text<input_error>([&] { list->set_min_size(65537); }));
  EXPECT_EQ("Max peer connections must be between 0 and 2^16.",
            error_text<input_error>([&] { list->set_max_size(65537); }));
  EXPECT_EQ(65536u, list->min_size());
  EXPECT_EQ(65536u, list->max_size());

  list->set_max_size(0);
  EXPECT_EQ(~uint32_t(), list->max_size());
  list->set_min_size(0);
  EXPECT_EQ(0u, list->min_size());
}

// The download accepts new peers exactly while there is room.
TEST_F(ConnectionListTest, AcceptingFollowsSizeAndMaximum) {
  m_list->set_max_size(2);
  EXPECT_TRUE(accepting());

  connect(0x0a000001, 1);
  EXPECT_TRUE(accepting());
  TestPeer* second = connect(0x0a000002, 2);
  EXPECT_FALSE(accepting());

  m_list->set_max_size(3);
  EXPECT_TRUE(accepting());
  m_list->set_max_size(1);
  EXPECT_FALSE(accepting());

  m_list->erase(second, 0);
  EXPECT_FALSE(accepting());
  m_list->set_max_size(0);
  EXPECT_TRUE(accepting());
}

// Removal: signal, then clean-up, then the record is released with the time
// of disconnection, then the connection is deleted.
TEST_F(ConnectionListTest, EraseOrder) {
  TestPeer* peer = connect(0x0a000001, 6881);
  EXPECT_EQ(start_time, peer->peer_info()->last_connection());
  EXPECT_EQ(Log{"connected 10.0.0.1:6881 connected"}, m_log);

  PeerInfo* info = peer->peer_info();
  m_log.clear();
  cachedTime = ulex::timer::from_seconds(start_time + 7);
  m_list->erase(m_list->begin(), 0);

  EXPECT_EQ((Log{"disconnected 10.0.0.1:6881 connected", "cleanup 10.0.0.1:6881 connected", "delete 10.0.0.1:0 free"}),
            m_log);
  EXPECT_TRUE(m_list->empty());
  EXPECT_FALSE(info->is_connected());
  EXPECT_EQ(start_time + 7, info->last_connection());
  EXPECT_EQ(nullptr, info->connection());
}

TEST_F(ConnectionListTest, EraseByIdentity) {
  TestPeer* a = connect(0x0a000001, 1);
  TestPeer* b = connect(0x0a000002, 2);
  connect(0x0a000003, 3);

  // The last connection takes the place of the erased one.
  m_list->erase(a, 0);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.3:3", "10.0.0.2:2"}), connected_endpoints());

  m_list->erase(b->peer_info(), 0);
  EXPECT_EQ(std::vector<std::string>{"10.0.0.3:3"}, connected_endpoints());

  // A record without a connection here is ignored; a connection that is not
  // here is an error.
  const ulex::socket_address other = inet(0x0a000009, 9);
  PeerInfo* free_record = m_main->peer_list()->insert_address(other.c_sockaddr(), 0);
  m_list->erase(free_record, 0);
  EXPECT_EQ(1u, m_list->size());

  EXPECT_EQ("ConnectionList::erase(...) iterator out or range.",
            error_text<internal_error>([&] { m_list->erase(m_list->end(), 0); }));
  TestPeer stray(free_record, &m_log, false);
  EXPECT_EQ("ConnectionList::erase(...) iterator out or range.",
            error_text<internal_error>([&] { m_list->erase(static_cast<Peer*>(&stray), 0); }));
}

TEST_F(ConnectionListTest, EraseRemainingAndSeeders) {
  connect(0x0a000001, 1, true);
  connect(0x0a000002, 2, false);
  connect(0x0a000003, 3, true);
  connect(0x0a000004, 4, false);
  connect(0x0a000005, 5, false);

  m_list->erase_seeders();
  EXPECT_EQ(3u, m_list->size());
  for (const Peer* p : *m_list)
    EXPECT_FALSE(p->bitfield()->is_all_set());

  m_list->set_max_size(3);
  EXPECT_FALSE(accepting());
  m_list->erase_remaining(m_list->begin() + 1, 0);
  EXPECT_EQ(1u, m_list->size());
  EXPECT_TRUE(accepting());

  m_list->erase_remaining(m_list->begin(), 0);
  EXPECT_TRUE(m_list->empty());
  EXPECT_EQ(5u, m_main->peer_list()->size());
  for (const auto& record : *m_main->peer_list())
    EXPECT_FALSE(record.second->is_connected());
}

TEST_F(ConnectionListTest, FindByIdAndExactAddress) {
  TestPeer* a = connect(0x0a000001, 6881);
  TestPeer* b = connect(0x0a000002, 6881);
  const std::string id_b(20, 'b');
  a->peer_info()->mutable_id() = HashString::from_string(std::string(20, 'a'));
  b->peer_info()->mutable_id() = HashString::from_string(id_b);

  EXPECT_EQ(b, *m_list->find(id_b.c_str()));
  EXPECT_EQ(m_list->end(), m_list->find(std::string(20, 'c').c_str()));

  EXPECT_EQ(a, *m_list->find(inet(0x0a000001, 6881).c_sockaddr()));
  EXPECT_EQ(m_list->end(), m_list->find(inet(0x0a000001, 6882).c_sockaddr()));
  EXPECT_EQ(m_list->end(), m_list->find(ulex::socket_address().c_sockaddr()));
}

// Only the exact endpoints of connections leave the list; the same host on
// another port stays.
TEST_F(ConnectionListTest, SetDifferenceUsesTheExactOrder) {
  connect(0x0a000003, 80);
  connect(0x0a000001, 80);
  connect(0x0a000002, 81);

  AddressList list;
  for (const ulex::socket_address& a :
       {inet(0x0a000001, 80), inet(0x0a000001, 80), inet(0x0a000001, 81), inet(0x0a000002, 80), inet(0x0a000002, 81),
        inet(0x0a000003, 79), inet(0x0a000003, 80), inet(0x0a000004, 80)})
    list.push_back(a);

  m_list->set_difference(&list);

  std::vector<std::string> left;
  for (const ulex::socket_address& a : list)
    left.push_back(endpoint(a));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1:81", "10.0.0.2:80", "10.0.0.3:79", "10.0.0.4:80"}), left);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:81", "10.0.0.3:80"}), connected_endpoints());
}

// New connections: drawn from the pool until the minimum, the maximum less
// this download's handshakes, or the global socket limit says stop.
class ConnectPeersTest : public ConnectionListTest {
protected:
  void SetUp() override {
    ConnectionListTest::SetUp();
    manager->connection_manager()->set_max_size(1000);
    m_main->slot_start_handshake_hook() = [this](const ulex::socket_address& a, DownloadMain*, bool given,
                                                 PeerInfo::source_type) {
      m_started.push_back(a);
      m_given.push_back(given);
    };
    m_main->slot_count_handshakes_hook() = [this](DownloadMain*) { return uint32_t(m_started.size()); };
    m_main->info()->set_active(true);
  }

  void TearDown() override {
    m_main->info()->set_active(false);
    ConnectionListTest::TearDown();
  }

  void fill_pool(uint32_t n) {
    AddressList list;
    for (uint32_t i = 1; i <= n; ++i)
      list.push_back(inet(0x0a000000 + i, 6881));
    m_main->peer_list()->insert_available(&list);
  }

  std::vector<ulex::socket_address> m_started;
  std::vector<bool> m_given;
};

TEST_F(ConnectPeersTest, StopsAtMaximumCountingHandshakes) {
  fill_pool(300);
  m_main->receive_connect_peers();

  EXPECT_EQ(100u, m_started.size());
  EXPECT_EQ(200u, m_main->peer_list()->available_list_size());
  std::set<ulex::socket_address> distinct(m_started.begin(), m_started.end());
  EXPECT_EQ(100u, distinct.size());

  // Full: a second round starts nothing.
  m_main->receive_connect_peers();
  EXPECT_EQ(100u, m_started.size());
}

TEST_F(ConnectPeersTest, StopsWhenNotAllowed) {
  fill_pool(10);

  m_main->info()->set_active(false);
  m_main->receive_connect_peers();
  m_main->info()->set_active(true);

  manager->connection_manager()->set_max_size(0);
  m_main->receive_connect_peers();
  manager->connection_manager()->set_max_size(1000);

  m_main->connection_list()->set_min_size(0);
  m_main->receive_connect_peers();

  EXPECT_TRUE(m_started.empty());
  EXPECT_EQ(10u, m_main->peer_list()->available_list_size());

  m_main->connection_list()->set_min_size(50);
  m_main->receive_connect_peers();
  EXPECT_EQ(10u, m_started.size());
  EXPECT_EQ(0u, m_main->peer_list()->available_list_size());
}

// Our own listening address, which trackers and the DHT hand back, is not
// dialled; bound to one loopback address, the others on our port are other
// programs', bound to none, any of them may be ours.
TEST_F(ConnectPeersTest, OwnListeningAddressIsNotDialled) {
  ConnectionManager* connections = manager->connection_manager();
  for (const bool bound : {true, false}) {
    const ulex::socket_address bind = bound ? inet(0x7f000002, 0) : inet(INADDR_ANY, 0);
    connections->set_bind_address(bind.c_sockaddr());
    ASSERT_TRUE(connections->listen_open_any());
    const uint16_t port = connections->listen_port();
    m_started.clear();

    AddressList list;
    for (uint32_t host : {0x7f000002u, 0x7f000003u, 0x0a000001u})
      list.push_back(inet(host, port));
    m_main->peer_list()->insert_available(&list);
    m_main->receive_connect_peers();
    connections->listen_close();

    std::vector<std::string> started;
    for (const ulex::socket_address& a : m_started)
      started.push_back(endpoint(a));
    std::sort(started.begin(), started.end());
    const std::string p = ":" + std::to_string(port);
    const std::vector<std::string> expected =
      bound ? std::vector<std::string>{"10.0.0.1" + p, "127.0.0.3" + p} : std::vector<std::string>{"10.0.0.1" + p};
    EXPECT_EQ(started, expected) << bound;
  }
}

// Addresses set aside while their host was in a handshake are merged into
// the pool before connecting.
TEST_F(ConnectPeersTest, BufferIsMergedFirst) {
  AvailableList* available = m_main->peer_list()->available_list();
  available->buffer()->push_back(inet(0x0a000002, 2));
  available->buffer()->push_back(inet(0x0a000001, 1));
  available->buffer()->push_back(inet(0x0a000001, 1));

  m_main->receive_connect_peers();

  EXPECT_TRUE(available->buffer()->empty());
  EXPECT_EQ((std::set<ulex::socket_address>{inet(0x0a000001, 1), inet(0x0a000002, 2)}),
            std::set<ulex::socket_address>(m_started.begin(), m_started.end()));
  EXPECT_EQ(2u, m_started.size());
}

// Our own listening endpoint, which trackers hand back, is never dialled;
// another peer on the same host is.
TEST_F(ConnectPeersTest, OwnListeningEndpointIsSkipped) {
  ASSERT_TRUE(manager->connection_manager()->listen_open_any());
  const uint16_t port = manager->connection_manager()->listen_port();

  AddressList list;
  list.push_back(inet(0x7f000001, port));
  list.push_back(inet(0x7f000001, port + 1 > 65535 ? port - 1 : port + 1));
  m_main->peer_list()->insert_available(&list);
  m_main->receive_connect_peers();

  ASSERT_EQ(1u, m_started.size());
  EXPECT_NE(port, m_started.front().port());
  manager->connection_manager()->listen_close();
}

// A download that wants data and has had no connection for a while dials
// by name the peers it knew, even those tried a moment ago (a seed that
// closed an idle connection, one that restarted), and waits longer each
// time it finds itself alone again.
TEST_F(ConnectPeersTest, ADownloadLeftAloneDialsThePeersItKnew) {
  m_main->file_list()->initialize(4 * 16384, 16384);
  PeerList* peers = m_main->peer_list();
  for (uint32_t host : {0x0a000001u, 0x0a000002u}) {
    PeerInfo* info = peers->connected(inet(host, 6881).c_sockaddr(), PeerList::connect_keep_handshakes);
    peers->disconnected(info, PeerList::disconnect_set_time);
    info->set_failed_counter(host == 0x0a000002u ? 4 : 0);
  }

  m_main->receive_transfer_check();
  EXPECT_EQ(std::vector<ulex::socket_address>{inet(0x0a000001, 6881)}, m_started) << "the banned peer stays out";
  EXPECT_EQ(std::vector<bool>{true}, m_given);

  const std::pair<uint32_t, size_t> checks[] = {{14, 1}, {15, 2}, {44, 2}, {45, 3}};
  for (const auto& [seconds, dialled] : checks) {
    cachedTime = ulex::timer::from_seconds(start_time + seconds);
    m_main->receive_transfer_check();
    EXPECT_EQ(dialled, m_started.size()) << "at " << seconds << " s";
  }
}

// Alone, a download asks its trackers again even when its extra requests
// of this interval are spent: the next announce comes two seconds ahead.
TEST_F(ConnectPeersTest, ADownloadLeftAloneAsksItsTrackersAgain) {
  m_main->file_list()->initialize(4 * 16384, 16384);
  TrackerManager* trackers = m_main->tracker_manager();
  std::vector<std::string> log;
  auto* tracker = new TestTracker(trackers->container(), "a", &log);
  trackers->container()->insert(0, tracker);
  trackers->set_active(true);
  trackers->send_start();
  tracker->succeed();

  // The tracker's announce is the first task due.
  auto announce_now = [&] {
    ulex::priority_item* task = taskScheduler.top();
    ASSERT_EQ(&trackers->task_timeout(), task);
    ulex::priority_queue_erase(&taskScheduler, task);
    task->call();
    tracker->succeed();
  };
  while (trackers->request_current())
    announce_now();
  ASSERT_EQ(3u, log.size());

  m_main->receive_transfer_check();
  EXPECT_EQ((cachedTime + ulex::timer::from_seconds(2)).round_seconds(), trackers->task_timeout().time());
  announce_now();
  EXPECT_EQ(4u, log.size());

  trackers->set_active(false);
  trackers->close();
}
