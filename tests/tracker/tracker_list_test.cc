/*
 * Checks how the tracker list orders its entries, moves the focus between them and passes on their
 * results. The list is reached through a TrackerManager and filled with TestTracker objects, which
 * log the requests they get and end them when the test calls succeed() or fail(). Requests go out
 * from the focused tracker onwards, so many tests set the focus first. Time is the library's
 * cachedTime, which stands still unless a test moves it.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "download/download_info.h"
#include "support/error_text.h"
#include "support/test_tracker.h"
#include "tracker/tracker_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

class TrackerListTest : public ::testing::Test {
protected:
  // The clock starts a quarter past a full second, so that rounding to whole seconds shows in the
  // tests of time. The address list is copied because the slot gets only a pointer to it.
  void SetUp() override {
    cachedTime = ulex::timer::from_seconds(1000000) + ulex::timer(250000);
    m_manager.slot_success() = [this](AddressList* list) { m_peers = *list; };
  }

  // The manager is made inactive and closed before it is destroyed. From the reset on, m_manager
  // refers to nothing and must not be used.
  void TearDown() override {
    m_manager.set_active(false);
    m_manager.close();
    m_owner.reset();
  }

  TestTracker* add(uint32_t group, const std::string& name) {
    TestTracker* tracker = new TestTracker(list(), name, &m_log);
    list()->insert(group, tracker);
    return tracker;
  }

  // The names of the trackers in list order, each with its group.
  std::string order() const {
    // With one-letter names and one-digit groups an entry is three characters long, "a1 ", which
    // lets a test cut the text at fixed places. The cast needs every tracker in the list to be a
    // TestTracker.
    std::string text;
    for (const Tracker* t : *m_manager.container())
      text += static_cast<const TestTracker*>(t)->name() + std::to_string(t->group()) + " ";
    return text;
  }

  TrackerList* list() { return m_manager.container(); }

  // Owned through a pointer: its destructor may throw, which a fixture's
  // may not.
  std::unique_ptr<TrackerManager> m_owner{new TrackerManager};
  // Must stay below m_owner: members are initialized in the order they are declared, and this one
  // reads the pointer.
  TrackerManager& m_manager = *m_owner;
  std::vector<std::string> m_log;
  AddressList m_peers;
};

}  // namespace

// A tracker goes behind the last one of its own group, whatever the order of the calls: a1, b0,
// c2, d1 become b0 a1 d1 c2.
TEST_F(TrackerListTest, InsertKeepsGroupsSortedAndInsertionOrderWithin) {
  EXPECT_EQ(list()->state(), DownloadInfo::STOPPED);
  EXPECT_EQ(list()->focus(), list()->end());
  EXPECT_EQ(m_manager.group_size(), 0u);

  add(1, "a");
  add(0, "b");
  add(2, "c");
  TestTracker* d = add(1, "d");
  // With the focus at the end, the next insert must bring it back to the first tracker. The new
  // entry "e" lands at index 1, behind "b", and the returned iterator points there.
  list()->set_focus(list()->end());
  TrackerList::iterator e = list()->insert(0, new TestTracker(list(), "e", &m_log));

  EXPECT_EQ(order(), "b0 e0 a1 d1 c2 ");
  EXPECT_EQ(*e, (*list())[1]);
  EXPECT_EQ(list()->focus(), list()->begin());
  EXPECT_EQ(m_manager.group_size(), 3u);

  EXPECT_EQ(*list()->begin_group(1), (*list())[2]);
  // A group above the highest one has no first tracker, which is reported as the end.
  EXPECT_EQ(list()->begin_group(3), list()->end());
  EXPECT_EQ(list()->promote(list()->begin() + 3), list()->begin() + 3);
  EXPECT_EQ(order(), "b0 e0 a1 d1 c2 ");
  EXPECT_EQ(m_manager.get(3), d);
}

// The first tracker of the group goes to its back and the others move up. The focus follows its
// tracker and not its index: "b" goes from index 2 to 1, and later "a" from 3 to 2.
TEST_F(TrackerListTest, CycleGroupRotatesOneGroupAndKeepsTheFocusedTracker) {
  add(0, "x");
  TestTracker* a = add(1, "a");
  TestTracker* b = add(1, "b");
  add(1, "c");
  add(2, "y");

  list()->set_focus(list()->begin() + 2);
  ASSERT_EQ(*list()->focus(), b);
  list()->cycle_group(1);
  EXPECT_EQ(order(), "x0 b1 c1 a1 y2 ");
  EXPECT_EQ(*list()->focus(), b);

  list()->set_focus(list()->begin() + 3);
  ASSERT_EQ(*list()->focus(), a);
  list()->cycle_group(1);
  EXPECT_EQ(order(), "x0 c1 a1 b1 y2 ");
  EXPECT_EQ(*list()->focus(), a);

  // No tracker has group 3, and a lone tracker rotates onto itself.
  list()->set_focus(list()->end());
  list()->cycle_group(3);
  list()->cycle_group(2);
  EXPECT_EQ(order(), "x0 c1 a1 b1 y2 ");
  EXPECT_EQ(list()->focus(), list()->end());
}

TEST_F(TrackerListTest, RandomizeShufflesWithinGroupsOnly) {
  add(0, "a");
  add(0, "b");
  add(0, "c");
  add(1, "x");
  add(2, "p");
  add(2, "q");

  // A fixed seed, so that the counts below do not change from run to run.
  std::srand(7);
  std::map<std::string, int> seen;
  for (int i = 0; i < 600; ++i) {
    list()->randomize_group_entries();
    std::string text = order();
    // The text is 18 characters long: nine for group 0, three for "x1 " and six for group 2. A
    // tracker that left its group would break one of these parts.
    ASSERT_EQ(text.substr(9, 3), "x1 ") << text;
    seen[text.substr(0, 9)]++;
    ASSERT_TRUE(text.substr(12) == "p2 q2 " || text.substr(12) == "q2 p2 ") << text;
  }

  // Every order of the first group turns up, none of them rarely.
  ASSERT_EQ(seen.size(), 6u);
  // 600 rounds over 3! = 6 orders make about 100 for each, so a count of 50 or less points to a
  // skewed shuffle.
  for (const auto& s : seen)
    EXPECT_GT(s.second, 50) << s.first;
}

// An empty list and one with all trackers disabled behave alike: nothing is usable and the
// interval is the default of 1800.
TEST_F(TrackerListTest, UsableTrackersAndTheFocusInterval) {
  EXPECT_FALSE(list()->has_usable());
  EXPECT_EQ(list()->focus_normal_interval(), 1800u);
  EXPECT_FALSE(list()->focus_next_group());

  TestTracker* a = add(0, "a");
  TestTracker* b = add(0, "b");
  TestTracker* c = add(1, "c");
  a->set_normal_interval(100);
  b->set_normal_interval(200);
  c->set_normal_interval(300);

  a->set_enabled(false);
  b->set_enabled(false);
  c->set_enabled(false);
  list()->set_focus(list()->end());
  EXPECT_FALSE(list()->has_usable());
  EXPECT_EQ(list()->find_usable(list()->begin()), list()->end());
  EXPECT_EQ(list()->focus_normal_interval(), 1800u);

  c->set_enabled(true);
  EXPECT_TRUE(list()->has_usable());
  EXPECT_EQ(*list()->find_usable(list()->begin()), c);
  // With the focus at the end, the interval comes from the first usable tracker, here "c".
  EXPECT_EQ(list()->focus_normal_interval(), 300u);

  // The focused tracker's own interval, usable or not.
  list()->set_focus(list()->begin() + 1);
  EXPECT_EQ(list()->focus_normal_interval(), 200u);
  EXPECT_EQ(list()->focus_min_interval(), 0u);

  // Leaves group 0 for "c" in group 1. From there no group follows, so the next call puts the
  // focus at the end and returns false, as does any call after it.
  EXPECT_TRUE(list()->focus_next_group());
  EXPECT_EQ(*list()->focus(), c);
  EXPECT_FALSE(list()->focus_next_group());
  EXPECT_EQ(list()->focus(), list()->end());
  EXPECT_FALSE(list()->focus_next_group());
}

// A result is accepted from a tracker that is in the list, has the focus and is no longer busy.
// Each call below breaks one of these conditions and must throw.
TEST_F(TrackerListTest, ResultsComeOnlyFromTheFocusedIdleTracker) {
  TestTracker* a = add(0, "a");
  TestTracker* b = add(0, "b");
  // It knows the list as its parent but is not inserted.
  TestTracker outsider(list(), "z", &m_log);

  list()->send_state(DownloadInfo::STARTED);
  ASSERT_EQ(m_log, std::vector<std::string>{"a:2"});
  EXPECT_TRUE(list()->has_active());

  const char* success = "TrackerList::receive_success(...) called but the iterator is invalid.";
  const char* failed = "TrackerList::receive_failed(...) called but the iterator is invalid.";
  AddressList none;
  EXPECT_EQ(error_text<internal_error>([&] { list()->receive_success(a, &none); }), success);  // still busy
  EXPECT_EQ(error_text<internal_error>([&] { list()->receive_failed(b, "x"); }), failed);      // not focused
  EXPECT_EQ(error_text<internal_error>([&] { outsider.succeed(); }), success);                 // not listed

  // Closing makes "a" idle, so that the moved focus is the only reason left to refuse it.
  a->close();
  list()->set_focus(list()->end());
  EXPECT_EQ(error_text<internal_error>([&] { list()->receive_failed(a, "x"); }), failed);
}

TEST_F(TrackerListTest, SuccessSortsAndDeduplicatesTheAddressesAndStampsTheTime) {
  add(0, "a");
  list()->send_state(DownloadInfo::STARTED);

  AddressList peers;
  // Three addresses in five entries, out of order and with two repeats.
  for (uint32_t address : {0x0a000003u, 0x0a000001u, 0x0a000003u, 0x0a000002u, 0x0a000001u})
    peers.push_back(ulex::socket_address::make_inet(address, 6881));
  // The same address with another port is a different peer: it is kept, and sorts by port before
  // 6881.
  peers.push_back(ulex::socket_address::make_inet(0x0a000001u, 80));

  static_cast<TestTracker*>((*list())[0])->succeed(peers);

  std::vector<std::string> text;
  for (const ulex::socket_address& sa : m_peers)
    text.push_back(sa.address_str() + ":" + std::to_string(sa.port()));
  EXPECT_EQ(text, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.1:6881", "10.0.0.2:6881", "10.0.0.3:6881"}));
  // The time is kept in whole seconds, so the quarter is gone.
  EXPECT_EQ(list()->time_last_connection(), 1000000u);
}

TEST_F(TrackerListTest, TimeNextConnectionCountsDownToTheQueuedAnnounce) {
  add(0, "a");
  add(0, "b");
  // An active manager queues a new try after a failure; until then nothing is queued and the
  // answer is 0.
  m_manager.set_active(true);
  EXPECT_EQ(list()->time_next_connection(), 0u);

  m_manager.send_start();
  static_cast<TestTracker*>((*list())[0])->fail("down");  // next try in 20 s, on the second
  // The try is due at 1000020 and the clock stands at 1000000.25, which leaves 19.75 seconds,
  // rounded down.
  EXPECT_EQ(list()->time_next_connection(), 19u);

  // The clock is now past the queued time, but the announce has not run. An overdue one counts as
  // 0, not as a negative difference wrapped to a huge number.
  cachedTime = cachedTime + ulex::timer::from_seconds(30);
  EXPECT_EQ(list()->time_next_connection(), 0u);
}

// A client reporting a result asks which tracker it came from; the list
// itself failing for want of a usable tracker names none.
TEST_F(TrackerListTest, LastAnsweredNamesTheTrackerWhoseRequestEnded) {
  TestTracker* a = add(0, "a");
  TestTracker* b = add(0, "b");
  const Tracker* answered = nullptr;
  // Read inside the slots, because a client asks at that moment: the name must be set before the
  // slot is called.
  m_manager.slot_failed() = [&](const std::string&) { answered = list()->last_answered(); };
  m_manager.slot_success() = [&](AddressList*) { answered = list()->last_answered(); };
  EXPECT_EQ(list()->last_answered(), nullptr);

  list()->send_state(DownloadInfo::STARTED);
  a->fail("down");
  EXPECT_EQ(answered, a);
  // The failure moved the focus on, so this request goes to "b".
  list()->send_state(DownloadInfo::STARTED);
  b->succeed();
  EXPECT_EQ(answered, b);

  a->set_enabled(false);
  b->set_enabled(false);
  list()->set_focus(list()->begin());
  // No tracker can take this request, so the list itself reports the failure. That "answered"
  // changes from "b" to null also shows that the slot was called.
  list()->send_state(DownloadInfo::NONE);
  EXPECT_EQ(answered, nullptr);
}
