// How the library shares its unchoke slots among downloads: the counts the
// choke managers report, the order by priority, and the tick's division
// of a global limit by priority, fewest wanted first.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sigc++/functors/mem_fun.h>

#include "bandwidth/choke_support.h"
#include "bandwidth/resource_manager.h"
#include "download/download_main.h"
#include "support/error_text.h"

using namespace vandrel;
using choke_test::FakeConnection;

namespace {

// The slots a global limit leaves free.
struct CanUnchokeCase {
  // A max of 0 means no limit, so the expected result is then ChokeManager::unlimited whatever the
  // current count is.
  uint32_t max;
  uint32_t current;
  uint32_t expected;
};

TEST(ResourceManager, CanUnchokeAndCounts) {
  // With 5 slots and 3 in use, 2 are free. With 7 in use the answer stops at 0, where a plain
  // unsigned 5 - 7 would wrap to a huge number.
  const CanUnchokeCase cases[] = {
    {0, 0, ChokeManager::unlimited}, {0, 7, ChokeManager::unlimited}, {5, 3, 2}, {5, 5, 0}, {5, 7, 0}};
  for (const CanUnchokeCase& c : cases) {
    ResourceManager resources;
    resources.set_max_upload_unchoked(c.max);
    resources.set_max_download_unchoked(c.max);
    resources.receive_upload_unchoke(int(c.current));
    resources.receive_download_unchoke(int(c.current));
    EXPECT_EQ(resources.retrieve_upload_can_unchoke(), c.expected) << c.max << " " << c.current;
    EXPECT_EQ(resources.retrieve_download_can_unchoke(), c.expected) << c.max << " " << c.current;
    // The counts must be back at zero before the manager goes out of scope, because its destructor
    // throws while slots are still counted as unchoked.
    resources.receive_upload_unchoke(-int(c.current));
    resources.receive_download_unchoke(-int(c.current));
  }

  ResourceManager resources;
  // The count is 0 here, so giving back one slot would make it negative. The call throws, and the
  // upload count read below is still 0.
  EXPECT_EQ(error_text<internal_error>([&] { resources.receive_upload_unchoke(-1); }),
            "ResourceManager::receive_upload_unchoke(...) received an invalid value.");
  EXPECT_EQ(error_text<internal_error>([&] { resources.receive_download_unchoke(-1); }),
            "ResourceManager::receive_download_unchoke(...) received an invalid value.");
  EXPECT_EQ(resources.currently_upload_unchoked(), 0u);
}

// Entries stay in ascending priority, a new one after its equals.
TEST(ResourceManager, EntriesByPriority) {
  // No DownloadMain lives at these addresses. The test works only as long as the manager uses the
  // pointers as keys and does not read through them.
  DownloadMain* a = reinterpret_cast<DownloadMain*>(0x10);
  DownloadMain* b = reinterpret_cast<DownloadMain*>(0x20);
  DownloadMain* c = reinterpret_cast<DownloadMain*>(0x30);
  ResourceManager resources;
  resources.insert(a, 1);
  resources.insert(b, 0);
  resources.insert(c, 1);
  auto order = [&] {
    std::vector<DownloadMain*> out;
    for (auto& entry : resources)
      out.push_back(entry.second);
    return out;
  };
  EXPECT_EQ(order(), std::vector<DownloadMain*>({b, a, c}));
  EXPECT_EQ(resources.total_weight(), 2u);

  // Raising b from 0 to 2 moves it past both entries of priority 1, so b, a, c becomes a, c, b.
  resources.set_priority(resources.find(b), 2);
  EXPECT_EQ(order(), std::vector<DownloadMain*>({a, c, b}));
  // Setting the priority an entry already has leaves it in place: a stays ahead of c and is not
  // put behind its equals as a new entry would be.
  resources.set_priority(resources.find(a), 1);
  EXPECT_EQ(order(), std::vector<DownloadMain*>({a, c, b}));

  resources.erase(c);
  // Erasing a download that is no longer listed does nothing. The weight left is 1 for a plus 2
  // for b.
  resources.erase(c);
  EXPECT_EQ(order(), std::vector<DownloadMain*>({a, b}));
  EXPECT_EQ(resources.total_weight(), 3u);
}

// Two downloads whose upload managers report to the resource manager, as
// Manager::initialize_download binds them, with fake connections.
class ResourceTickTest : public ::testing::Test {
protected:
  void SetUp() override { cachedTime = ulex::timer::from_seconds(1000000); }

  // Disconnecting comes first because it makes each choke manager give its unchoked slots back
  // through slot_unchoke. Only then can the count be zero, which the resource manager's destructor
  // demands. The downloads are erased while they still exist.
  void TearDown() override {
    for (auto& c : m_connections)
      c.second->upload_choke_manager()->disconnected(c.first.get(), c.first->upload_choke());
    EXPECT_EQ(m_resources->currently_upload_unchoked(), 0u);
    for (auto& d : m_downloads)
      m_resources->erase(d.get());
  }

  DownloadMain* add_download(uint16_t priority) {
    m_downloads.emplace_back(new DownloadMain);
    DownloadMain* d = m_downloads.back().get();
    ChokeManager* choke = d->upload_choke_manager();
    // The choke manager calls this slot to flip a connection's state, reports the change in its
    // unchoked count through slot_unchoke, and asks slot_can_unchoke how many slots the global
    // limit leaves. The last two are bound to the raw manager behind m_resources, so it has to
    // outlive the download.
    choke->slot_connection() = &FakeConnection::receive_choke;
    choke->slot_unchoke() = sigc::mem_fun(*m_resources, &ResourceManager::receive_upload_unchoke);
    choke->slot_can_unchoke() = sigc::mem_fun(*m_resources, &ResourceManager::retrieve_upload_can_unchoke);
    m_resources->insert(d, priority);
    return d;
  }

  // n interested peers, just choked, so that they wait for the tick.
  void add_interested(DownloadMain* d, uint32_t n) {
    for (uint32_t i = 0; i != n; ++i) {
      m_connections.emplace_back(std::unique_ptr<FakeConnection>(new FakeConnection), d);
      FakeConnection* pc = m_connections.back().first.get();
      pc->upload_choke()->set_time_last_choke(cachedTime);
      d->upload_choke_manager()->set_queued(pc, pc->upload_choke());
    }
  }

  // A pointer: its destructor may throw.
  std::unique_ptr<ResourceManager> m_resources{new ResourceManager};
  // Members are destroyed in reverse order: the connections go first, then the downloads they
  // point to, and last the resource manager that the downloads' slots are bound to.
  std::vector<std::unique_ptr<DownloadMain>> m_downloads;
  std::vector<std::pair<std::unique_ptr<FakeConnection>, DownloadMain*>> m_connections;
};

// The tick gives each download slots * priority / weight of what the
// downloads before it left, those that want fewer slots first.
struct ShareCase {
  const char* name;
  uint32_t max;
  uint32_t interested_low;   // of the download with priority 1
  uint32_t interested_high;  // of the download with priority 3
  uint32_t unchoked_low;
  uint32_t unchoked_high;
};

class ResourceShareTest : public ResourceTickTest, public ::testing::WithParamInterface<ShareCase> {};

// Both downloads have all their peers queued before the single tick, so the slots each one ends up
// with come from that tick alone. The assertion before it makes sure that queueing did not unchoke
// a peer already.
TEST_P(ResourceShareTest, TickSharesSlotsByPriority) {
  const ShareCase& c = GetParam();
  DownloadMain* low = add_download(1);
  DownloadMain* high = add_download(3);
  m_resources->set_max_upload_unchoked(c.max);
  add_interested(low, c.interested_low);
  add_interested(high, c.interested_high);
  ASSERT_EQ(m_resources->currently_upload_unchoked(), 0u);

  m_resources->receive_tick();

  EXPECT_EQ(low->upload_choke_manager()->size_unchoked(), c.unchoked_low);
  EXPECT_EQ(high->upload_choke_manager()->size_unchoked(), c.unchoked_high);
  EXPECT_EQ(m_resources->currently_upload_unchoked(), c.unchoked_low + c.unchoked_high);
  EXPECT_EQ(m_resources->currently_download_unchoked(), 0u);
}

// The weights add up to 4. With 8 slots and enough peers, low gets 8 * 1 / 4 = 2 and high the
// other 6. If low wants only one, it goes first and leaves 7 for high. If high wants only one, it
// goes first, takes 1 of its share of 6, and low gets 7 * 1 / 1 = 7. A max of 0 lets all 20 peers
// in.
INSTANTIATE_TEST_SUITE_P(ResourceManager, ResourceShareTest,
                         ::testing::Values(ShareCase{"BothWantMore", 8, 10, 10, 2, 6},
                                           ShareCase{"LowWantsOne", 8, 1, 10, 1, 7},
                                           ShareCase{"HighWantsOne", 8, 10, 1, 7, 1},
                                           ShareCase{"Unlimited", 0, 10, 10, 10, 10}),
                         [](const ::testing::TestParamInfo<ShareCase>& p) { return std::string(p.param.name); });

// The broken invariants of the resource manager.
TEST_F(ResourceTickTest, InternalErrors) {
  add_download(2);
  m_resources->set_max_upload_unchoked(4);
  m_resources->set_max_download_unchoked(4);
  // The argument has to be the sum of the priorities. The only download has priority 2, so
  // starting from 3 leaves a weight of 1 after the last entry.
  EXPECT_EQ(error_text<internal_error>([&] { m_resources->balance_upload_unchoked(3); }),
            "ResourceManager::balance_upload_unchoked(...) weight did not reach zero.");
  EXPECT_EQ(error_text<internal_error>([&] { m_resources->balance_download_unchoked(3); }),
            "ResourceManager::balance_download_unchoked(...) weight did not reach zero.");

  for (bool upload : {true, false}) {
    // Deleting through a raw pointer inside the lambda lets error_text catch what the destructor
    // throws; a local object would throw at the end of its scope, outside the check.
    ResourceManager* resources = new ResourceManager;
    if (upload)
      resources->receive_upload_unchoke(1);
    else
      resources->receive_download_unchoke(1);
    EXPECT_EQ(error_text<internal_error>([&] { delete resources; }),
              upload ? "ResourceManager::~ResourceManager() called but m_currentlyUploadUnchoked != 0."
                     : "ResourceManager::~ResourceManager() called but m_currentlyDownloadUnchoked != 0.");
  }
}

}  // namespace
