// The client's handle on the DHT: its calls in every state and their
// errors, the DHT cache loaded and stored, and the statistics while the
// server runs on 127.0.0.1.

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sigc++/functors/mem_fun.h>
#include <string>
#include <vector>

#include "core/globals.h"
#include "dht/dht_node.h"
#include "dht/dht_router.h"
#include "support/error_text.h"
#include "support/library.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/throttle.h"

using namespace vandrel;

namespace {

// Drives the DHT through the handle a client holds, from before initialize() to after stop(). The
// helpers build caches in memory, initialize() loads them and store_cache() writes them back, and
// the router behind the handle is inspected to see what arrived. Time is the global cached clock
// set to a fixed second, and the periodic passes are mostly called by hand, so that results need
// no waiting. initialize() has to come before start(); the throttles are refused before the first
// and while the server runs.
constexpr uint32_t start_time = 1000000;

// Node i of a cache: id 0x80 >> (i / 8) + i % 8 followed by zeros, so that
// 8 of them share each bucket and none is dropped, at host, port 6881 + i.
std::string
node_id(int i) {
  std::string id(HashString::size_data, '\0');
  // Node 10 gets 40 + 2 = 42, node 39 gets 08 + 7 = 0f. Stay below 45 nodes: node 44 would get 04
  // + 4 = 08, the id of node 32.
  id[0] = char((0x80 >> (i / 8)) + i % 8);
  return id;
}

// The host is a number in host byte order, 0x7f000001 for 127.0.0.1. Values are not checked, so
// that tests can also build entries the router has to skip.
Object
node_entry(uint32_t host, int64_t port, int64_t seen) {
  Object entry = Object::create_map();
  entry.insert_key("i", Object::value_type(host));
  entry.insert_key("p", port);
  entry.insert_key("t", seen);
  return entry;
}

// A cache of our id 01 00.. with n nodes on 127.0.0.(i + 1), last seen
// now, and contacts.
Object
cache_with(int n, std::vector<std::pair<std::string, int>> contacts = {}) {
  Object cache = Object::create_map();
  cache.insert_key("self_id", std::string(1, '\x01') + std::string(HashString::size_data - 1, '\0'));
  Object& nodes = cache.insert_key("nodes", Object::create_map());
  for (int i = 0; i != n; ++i)
    nodes.insert_key(node_id(i), node_entry(0x7f000001 + uint32_t(i), 6881 + i, start_time));

  // Without contacts the key stays out of the cache, which initialize() accepts.
  if (!contacts.empty()) {
    Object& list = cache.insert_key("contacts", Object::create_list());
    for (const auto& contact : contacts) {
      Object pair = Object::create_list();
      pair.as_list().emplace_back(contact.first);
      pair.as_list().emplace_back(Object::value_type(contact.second));
      list.as_list().push_back(pair);
    }
  }
  return cache;
}

class DhtManagerTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    const ulex::socket_address loopback = ulex::socket_address::make_inet(0x7f000001, 0);
    // Set before a test starts the server, so that it is bound to loopback.
    manager->connection_manager()->set_bind_address(loopback.c_sockaddr());
    cachedTime = ulex::timer::from_seconds(start_time);
    m_dht.reset(new DhtManager);
  }

  // The DHT goes before the base teardown; left to the member's destructor, it would outlive it.
  void TearDown() override {
    m_dht.reset();
    LibraryTest::TearDown();
  }

  // Throws internal_error when the DHT was not initialized, which the first test relies on.
  Object stored() const {
    Object cache = Object::create_map();
    m_dht->store_cache(&cache);
    return cache;
  }

  std::unique_ptr<DhtManager> m_dht;
};

TEST_F(DhtManagerTest, CallsBeforeInitializeAreRefused) {
  const std::string not_initialized = "DhtManager: DHT not initialized.";
  Throttle* throttle = manager->upload_throttle();
  const std::function<void()> calls[] = {
    [&] { m_dht->get_statistics(); },
    [&] { m_dht->reset_statistics(); },
    [&] { m_dht->set_upload_throttle(throttle); },
    [&] { m_dht->set_download_throttle(throttle); },
  };
  for (const auto& call : calls)
    EXPECT_EQ(not_initialized, error_text<internal_error>(call));

  EXPECT_EQ("DhtManager::start called without initializing first.",
            error_text<internal_error>([&] { m_dht->start(0); }));
  EXPECT_EQ("DhtManager::store_cache called but DHT not initialized.", error_text<internal_error>([&] { stored(); }));

  const ulex::socket_address sa = ulex::socket_address::make_inet(0x7f000002, 6881);
  // Adding nodes and stopping are accepted without a DHT: they neither throw nor create one.
  m_dht->add_node(sa.c_sockaddr(), 6881);
  m_dht->add_node("127.0.0.2", 6881);
  m_dht->stop();
  EXPECT_FALSE(m_dht->is_valid());
  EXPECT_FALSE(m_dht->is_active());
}

TEST_F(DhtManagerTest, InitializeOnceFromAnEmptyCache) {
  m_dht->initialize(Object::create_map());
  EXPECT_TRUE(m_dht->is_valid());
  EXPECT_FALSE(m_dht->is_active());
  // A second initialize() is refused even though the server has not started; being valid is
  // enough.
  EXPECT_EQ("DhtManager::initialize called with DHT already active.",
            error_text<internal_error>([&] { m_dht->initialize(Object::create_map()); }));

  const Object cache = stored();
  EXPECT_EQ(20u, cache.get_key_string("self_id").size());
  EXPECT_TRUE(cache.get_key_map("nodes").empty());
  EXPECT_TRUE(cache.get_key_list("contacts").empty());

  DhtManager other;
  other.initialize(Object::create_map());
  Object other_cache = Object::create_map();
  other.store_cache(&other_cache);
  // No self_id was given, so each manager makes up its own.
  EXPECT_NE(cache.get_key_string("self_id"), other_cache.get_key_string("self_id"));
}

TEST_F(DhtManagerTest, BadCachesAreRefusedAndLeaveTheManagerUninitialized) {
  // Starts from a cache that loads and applies one change, so that a case built with it has a
  // single fault to report.
  auto with = [](const std::function<void(Object&)>& change) {
    Object cache = cache_with(2, {{"127.0.0.9", 6881}});
    change(cache);
    return cache;
  };
  auto node = [](Object& cache) -> Object& { return cache.get_key("nodes").get_key(node_id(0)); };
  // Taken from get_key() itself, so that the case below does not depend on its wording.
  const std::string missing_key = error_text<bencode_error>([] { Object::create_map().get_key("p"); });

  struct Case {
    const char* what;
    Object cache;
    std::string error;
  } cases[] = {
    {"not a dictionary", Object::create_list(), "Wrong object type."},
    {"19-byte id", with([](Object& c) { c.insert_key("self_id", std::string(19, 'a')); }),
     "Loading cache: Invalid ID."},
    {"integer id", with([](Object& c) { c.insert_key("self_id", Object::value_type(1)); }),
     "Loading cache: Invalid ID."},
    {"19-byte node id", with([](Object& c) { c.get_key("nodes").insert_key(std::string(19, 'b'), Object()); }),
     "Loading cache: Invalid node hash."},
    {"nodes a list", with([](Object& c) { c.insert_key("nodes", Object::create_list()); }), "Wrong object type."},
    {"no port", with([&](Object& c) { node(c).erase_key("p"); }), missing_key},
    {"address a string", with([&](Object& c) { node(c).insert_key("i", std::string("10.0.0.1")); }),
     "Wrong object type."},
    {"contact a string", with([](Object& c) { c.get_key("contacts").as_list().front() = std::string("x"); }),
     "Wrong object type."},
    {"contact port a string",
     with([](Object& c) { c.get_key("contacts").as_list().front().as_list().back() = std::string("x"); }),
     "Wrong object type."},
    {"contact without port", with([](Object& c) { c.get_key("contacts").as_list().front().as_list().pop_back(); }),
     "Wrong object type."},
  };

  // One manager serves all the cases: a failed load must leave nothing behind, or the next
  // initialize() would be refused as a second one.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, error_text<bencode_error>([&] { m_dht->initialize(c.cache); })) << c.what;
    EXPECT_FALSE(m_dht->is_valid()) << c.what;
  }
}

TEST_F(DhtManagerTest, StoredCacheRestoresIdNodesAndContacts) {
  // Ten nodes are fewer than the 32 that end bootstrapping, so the contacts are kept and the name
  // added next joins them as the third.
  m_dht->initialize(cache_with(10, {{"router.example", 6881}, {"127.0.0.9", 7000}}));
  m_dht->add_node("dht.example", 6882);

  // The fourth node goes bad and is not written.
  const HashString bad = HashString::from_string(node_id(3));
  const ulex::socket_address bad_address = ulex::socket_address::make_inet(0x7f000004, 6884);
  for (int i = 0; i != 5; ++i)
    m_dht->router()->node_inactive(bad, bad_address.c_sockaddr());
  ASSERT_TRUE(m_dht->router()->get_node(bad)->is_bad());

  const Object cache = stored();
  // Loading the stored cache and storing it once more shows that the written form can be read back
  // and loses nothing further.
  DhtManager restored;
  restored.initialize(cache);
  Object again = Object::create_map();
  restored.store_cache(&again);

  EXPECT_EQ(m_dht->router()->id(), restored.router()->id());
  EXPECT_EQ(9u, cache.get_key_map("nodes").size());
  EXPECT_EQ(0u, cache.get_key_map("nodes").count(node_id(3)));
  const Object& first = cache.get_key("nodes").get_key(node_id(0));
  EXPECT_EQ(0x7f000001, first.get_key_value("i"));
  EXPECT_EQ(6881, first.get_key_value("p"));
  EXPECT_EQ(start_time, first.get_key_value("t"));

  const Object::list_type& contacts = again.get_key_list("contacts");
  // Two from the cache, then dht.example: the order is kept, so the first and the last can be
  // checked by position.
  ASSERT_EQ(3u, contacts.size());
  EXPECT_EQ("router.example", contacts.front().as_list().front().as_string());
  EXPECT_EQ(6882, contacts.back().as_list().back().as_value());
  EXPECT_EQ(cache.get_key_map("nodes").size(), again.get_key_map("nodes").size());
}

TEST_F(DhtManagerTest, FortyNodesMakeTheContactsNeedless) {
  m_dht->initialize(cache_with(40, {{"127.0.0.9", 6881}}));

  EXPECT_EQ(40u, m_dht->router()->nodes().size());
  EXPECT_FALSE(m_dht->router()->is_bootstrapping());
  // With bootstrapping over, this contact is not kept.
  m_dht->add_node("127.0.0.10", 6881);

  Object cache = Object::create_map();
  // The list is there beforehand, so store_cache() has to remove the key and not merely refrain
  // from writing it.
  cache.insert_key("contacts", Object::create_list());
  m_dht->store_cache(&cache);
  EXPECT_FALSE(cache.has_key("contacts"));
}

TEST_F(DhtManagerTest, CachedNodesKeepTheirAgeAndNoNodesAddressIsSkipped) {
  Object cache = cache_with(3);
  Object& nodes = cache.get_key("nodes");
  // Health follows from the stored time: 899 seconds of silence still count as good, 900 do not.
  nodes.insert_key(node_id(0), node_entry(0x7f000001, 6881, start_time - 899));
  nodes.insert_key(node_id(1), node_entry(0x7f000002, 6882, start_time - 900));
  nodes.insert_key(node_id(3), node_entry(0, 6881, start_time));
  nodes.insert_key(node_id(4), node_entry(0xe0000001, 6881, start_time));
  nodes.insert_key(node_id(5), node_entry(0x7f000005, 0, start_time));

  m_dht->initialize(cache);
  DhtRouter* router = m_dht->router();
  EXPECT_EQ(3u, router->nodes().size());
  EXPECT_TRUE(router->get_node(HashString::from_string(node_id(0)))->is_good());
  EXPECT_FALSE(router->get_node(HashString::from_string(node_id(1)))->is_good());
  EXPECT_EQ(start_time - 900, router->get_node(HashString::from_string(node_id(1)))->last_seen());
}

// The cycle is 0 while stopped and 1 from start() on. A bootstrap pass that finds enough nodes
// moves it to 2, and a maintenance pass then adds one.
TEST_F(DhtManagerTest, StatisticsCycleThroughBootstrapAndMaintenance) {
  m_dht->initialize(cache_with(40));
  EXPECT_EQ(0, m_dht->get_statistics().cycle);
  EXPECT_EQ(40, m_dht->get_statistics().num_nodes);
  // Loaded nearest first: 00..0f (ours, full), 10..1f, 20..3f, 40..7f, 80..ff.
  EXPECT_EQ(5, m_dht->get_statistics().num_buckets);

  m_dht->start(0);
  EXPECT_TRUE(m_dht->is_active());
  EXPECT_EQ(1, m_dht->get_statistics().cycle);

  m_dht->router()->receive_timeout_bootstrap();
  EXPECT_EQ(2, m_dht->get_statistics().cycle);
  m_dht->router()->receive_timeout();
  EXPECT_EQ(3, m_dht->get_statistics().cycle);

  EXPECT_EQ("DhtManager::set_upload_throttle() called while DHT server active.",
            error_text<internal_error>([&] { m_dht->set_upload_throttle(manager->upload_throttle()); }));
  EXPECT_EQ("DhtManager::set_download_throttle() called while DHT server active.",
            error_text<internal_error>([&] { m_dht->set_download_throttle(manager->download_throttle()); }));

  // Stopping resets the cycle and lets the throttles be changed again.
  m_dht->stop();
  EXPECT_FALSE(m_dht->is_active());
  EXPECT_EQ(0, m_dht->get_statistics().cycle);
  m_dht->set_upload_throttle(manager->upload_throttle());
  m_dht->set_download_throttle(manager->download_throttle());
}

TEST_F(DhtManagerTest, ScheduledPassesBootstrapThenMaintain) {
  m_dht->initialize(cache_with(40));
  m_dht->start(0);

  // The first pass was due a second after the cached time of start, long
  // before the clock that perform() reads.
  ASSERT_TRUE(run_until([&] { return m_dht->get_statistics().cycle == 2; }, 50));
  const ulex::priority_item* task = m_dht->router()->task_timeout();
  ASSERT_TRUE(task->is_queued());
  // The next pass waits at least 899 seconds, unlike the first, so it does not follow at once.
  EXPECT_GE(task->time().seconds(), cachedTime.seconds() + 899);
  EXPECT_FALSE(m_dht->router()->is_bootstrapping());
}

TEST_F(DhtManagerTest, RestartWithATableThinnedOutBootstrapsAgain) {
  // 32 nodes are exactly enough to end bootstrapping, so losing a single one falls below the
  // limit.
  m_dht->initialize(cache_with(32));
  m_dht->start(0);
  m_dht->router()->receive_timeout_bootstrap();
  ASSERT_FALSE(m_dht->router()->is_bootstrapping());

  m_dht->router()->node_invalid(HashString::from_string(node_id(0)));
  m_dht->stop();
  m_dht->start(0);
  // With 31 nodes a contact is wanted again; a router past bootstrapping would ignore it.
  m_dht->add_node("127.0.0.9", 6881);
  m_dht->router()->receive_timeout_bootstrap();
  EXPECT_TRUE(m_dht->router()->is_bootstrapping());
  EXPECT_EQ(1, m_dht->get_statistics().cycle);
}

TEST_F(DhtManagerTest, StatisticsStayAtOneWhileBootstrapping) {
  m_dht->initialize(Object::create_map());
  m_dht->start(0);
  // A pass that finds too few nodes does not advance the cycle, however often it runs.
  m_dht->router()->receive_timeout_bootstrap();
  m_dht->router()->receive_timeout_bootstrap();
  EXPECT_EQ(1, m_dht->get_statistics().cycle);
  EXPECT_TRUE(m_dht->router()->is_bootstrapping());
}

// A resolver that answers when the test says so.
struct LaterResolver {
  typedef ConnectionManager::slot_resolver_result_type result_slot;

  // Each slot has its own allocation because the caller keeps the returned pointer; growing the
  // vector must not move it. The slots die with the resolver, before TearDown, so a test should
  // not end with a lookup pending.
  result_slot* resolve(const char* host, int, int, result_slot slot) {
    hosts.push_back(host);
    slots.emplace_back(new result_slot(slot));
    return slots.back().get();
  }

  std::vector<std::string> hosts;
  std::vector<std::unique_ptr<result_slot>> slots;
};

TEST_F(DhtManagerTest, NodesAreContactedOnlyAtNodeAddressesWhileRunning) {
  LaterResolver resolver;
  manager->connection_manager()->set_resolver(sigc::mem_fun(resolver, &LaterResolver::resolve));
  m_dht->initialize(Object::create_map());

  const ulex::socket_address node = ulex::socket_address::make_inet(0x7f000002, 1);
  m_dht->add_node(node.c_sockaddr(), 7001);
  EXPECT_TRUE(m_dht->router()->server()->transactions().empty()) << "stopped";

  m_dht->start(0);
  m_dht->add_node(node.c_sockaddr(), 0);
  m_dht->add_node(ulex::socket_address::make_inet(0xe0000001, 1).c_sockaddr(), 7001);
  m_dht->add_node(ulex::socket_address::make_inet(0, 1).c_sockaddr(), 7001);
  EXPECT_TRUE(m_dht->router()->server()->transactions().empty());

  m_dht->add_node(node.c_sockaddr(), 7001);
  EXPECT_EQ(1u, m_dht->router()->server()->transactions().size());

  // A bootstrap contact resolved after the pass that asked for it.
  m_dht->add_node("node.example", 7002);
  m_dht->router()->receive_timeout_bootstrap();
  ASSERT_EQ(1u, resolver.slots.size());
  // The answer names a host with port 0, and the contact still leads to a second transaction.
  const ulex::socket_address answer = ulex::socket_address::make_inet(0x7f000003, 0);
  (*resolver.slots[0])(answer.c_sockaddr(), 0);
  EXPECT_EQ(2u, m_dht->router()->server()->transactions().size());
}

}  // namespace
