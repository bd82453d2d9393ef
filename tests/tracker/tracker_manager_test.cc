#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "download/download_info.h"
#include "support/error_text.h"
#include "support/test_http.h"
#include "support/test_tracker.h"
#include "tracker/tracker_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

const int STARTED = DownloadInfo::STARTED;
const int STOPPED = DownloadInfo::STOPPED;

// A manager over test trackers, with the clock at a time that is not on a
// whole second, so that rounding shows.
class TrackerManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    cachedTime = start_time;
    m_manager.slot_success() = [this](AddressList* list) { m_results.push_back("ok " + std::to_string(list->size())); };
    m_manager.slot_failed() = [this](const std::string& message) { m_results.push_back(message); };
  }

  void TearDown() override {
    m_manager.set_active(false);
    m_manager.close();
    m_owner.reset();
    Http::set_factory(Http::slot_factory());
  }

  TestTracker* add(uint32_t group, const std::string& name) {
    TestTracker* tracker = new TestTracker(list(), name, &m_log);
    list()->insert(group, tracker);
    return tracker;
  }

  TestTracker* tracker(uint32_t index) { return static_cast<TestTracker*>(m_manager.get(index)); }
  TrackerList* list() { return m_manager.container(); }

  // Seconds from now until the queued announce, which must be on a whole
  // second; -1 when none is queued.
  int64_t wait() const {
    const ulex::priority_item& task = m_manager.task_timeout();
    if (!task.is_queued())
      return -1;
    EXPECT_EQ(task.time(), task.time().round_seconds());
    return task.time().seconds() - cachedTime.seconds();
  }

  // Runs the queued announce as the scheduler does: at its time, off the
  // queue before the slot runs.
  void fire() {
    ASSERT_FALSE(taskScheduler.empty());
    ulex::priority_item* item = taskScheduler.top();
    ASSERT_EQ(item, &m_manager.task_timeout());
    cachedTime = item->time();
    ulex::priority_queue_erase(&taskScheduler, item);
    item->call();
  }

  static constexpr ulex::timer start_time = ulex::timer(1000000250000);  // 1 000 000.25 s

  // Owned through a pointer: its destructor may throw, which a fixture's
  // may not.
  std::unique_ptr<TrackerManager> m_owner{new TrackerManager};
  TrackerManager& m_manager = *m_owner;
  std::vector<std::string> m_log;      // requests, "name:event"
  std::vector<std::string> m_results;  // what reached the download
};

}  // namespace

TEST_F(TrackerManagerTest, InsertByScheme) {
  TestHttp::registry live;
  set_test_http_factory(&live);

  const char* ignored[] = {"HTTP://t.test/a", "Http://t.test/a", "ftp://t.test/a", "http:/t.test", "", "a"};
  for (const char* url : ignored)
    m_manager.insert(0, url);
  EXPECT_EQ(m_manager.size(), 0u);

  m_manager.insert(0, "http://t.test/a");
  m_manager.insert(0, "https://t.test/b");
  m_manager.insert(1, "udp://t.test:6969");
  ASSERT_EQ(m_manager.size(), 3u);
  EXPECT_EQ(live.size(), 2u);

  const int types[] = {Tracker::TRACKER_HTTP, Tracker::TRACKER_HTTP, Tracker::TRACKER_UDP};
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(m_manager.get(i)->type(), types[i]) << i;
  EXPECT_EQ(m_manager.get(1)->url(), "https://t.test/b");
  EXPECT_EQ(m_manager.get(2)->group(), 1u);
  EXPECT_EQ(m_manager.group_size(), 2u);

  EXPECT_TRUE(m_manager.get(2)->is_usable());

  list()->clear();
  add(0, "a");
  m_manager.set_active(true);
  m_manager.send_start();
  ASSERT_TRUE(m_manager.is_busy());
  EXPECT_EQ(error_text<internal_error>([&] { m_manager.insert(0, "http://t.test/c"); }),
            "Tried to add tracker while a tracker is active.");
  EXPECT_EQ(m_manager.size(), 1u);
}

// An empty list, or one whose trackers are all disabled: every try reports
// "Tried all trackers." and waits 20 s longer than the last, up to 600 s.
TEST_F(TrackerManagerTest, NoUsableTrackerBacksOffToTenMinutes) {
  for (bool disabled_trackers : {false, true}) {
    SCOPED_TRACE(disabled_trackers ? "all disabled" : "empty");
    if (disabled_trackers) {
      add(0, "a")->set_enabled(false);
      add(1, "b")->set_enabled(false);
    }
    cachedTime = start_time;
    m_results.clear();
    m_manager.set_active(true);

    m_manager.send_start();
    EXPECT_EQ(wait(), 40);

    std::vector<int64_t> waits;
    for (int i = 0; i < 32; ++i) {
      fire();
      waits.push_back(wait());
    }
    EXPECT_EQ(waits[0], 60);
    EXPECT_EQ(waits[1], 80);
    EXPECT_EQ(waits[26], 580);
    EXPECT_EQ(waits[27], 600);
    EXPECT_EQ(waits[31], 600);

    EXPECT_EQ(m_results.size(), 33u);
    EXPECT_EQ(m_results.back(), "Tried all trackers.");
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(list()->state(), STARTED);

    m_manager.set_active(false);
    m_manager.close();
  }
}

// A scheduled announce walks the list, 20 s between the trackers of the
// first pass and 40 s in the second; the first success switches to updates
// every normal interval from the first tracker, and stopping asks the
// tracker that accepted STARTED first.
TEST_F(TrackerManagerTest, FailuresWalkTheListThenStopGoesToTheInitialTracker) {
  add(0, "a")->set_normal_interval(900);
  add(0, "b");
  add(1, "c")->set_normal_interval(120);
  m_manager.set_active(true);

  m_manager.send_start();
  tracker(0)->fail("a down");
  EXPECT_EQ(wait(), 20);
  fire();
  tracker(1)->fail("b down");
  EXPECT_EQ(wait(), 20);
  fire();
  tracker(2)->fail("c down");
  EXPECT_EQ(wait(), 40);
  EXPECT_EQ(m_manager.focus_index(), 0u);
  fire();
  tracker(0)->fail("a down");
  EXPECT_EQ(wait(), 40);
  fire();
  tracker(1)->fail("b down");
  EXPECT_EQ(wait(), 40);
  fire();

  EXPECT_EQ(m_log, (std::vector<std::string>{"a:2", "b:2", "c:2", "a:2", "b:2", "c:2"}));
  tracker(2)->succeed();
  EXPECT_EQ(list()->state(), DownloadInfo::NONE);
  EXPECT_EQ(m_manager.focus_index(), 0u);
  EXPECT_EQ(wait(), 900);  // the first tracker's interval, as the focus is back there

  m_log.clear();
  fire();
  EXPECT_EQ(m_log, std::vector<std::string>{"a:0"});
  tracker(0)->succeed();
  EXPECT_EQ(wait(), 900);

  // Stopping: the third tracker first; its failure moves the focus on but
  // tries no other tracker and schedules nothing.
  m_log.clear();
  m_results.clear();
  m_manager.set_active(false);
  m_manager.send_stop();
  EXPECT_EQ(m_log, std::vector<std::string>{"c:3"});
  EXPECT_EQ(wait(), -1);
  tracker(2)->fail("c down");
  EXPECT_EQ(m_manager.focus_index(), 3u);
  EXPECT_EQ(wait(), -1);
  EXPECT_EQ(m_log, std::vector<std::string>{"c:3"});
  EXPECT_EQ(m_results, std::vector<std::string>{"c down"});
  EXPECT_FALSE(m_manager.is_busy());
}

TEST_F(TrackerManagerTest, ResultsOfAStoppedOrInactiveManagerOnlyReachTheDownload) {
  add(0, "a");
  add(0, "b");

  // Sent while active, answered after the download stopped.
  m_manager.set_active(true);
  m_manager.send_start();
  m_manager.set_active(false);
  tracker(0)->succeed();
  EXPECT_EQ(wait(), -1);
  EXPECT_EQ(list()->state(), STARTED);

  m_manager.send_stop();
  tracker(0)->succeed();
  EXPECT_EQ(wait(), -1);
  EXPECT_EQ(m_results, (std::vector<std::string>{"ok 0", "ok 0"}));

  // A timeout that fires while inactive sends nothing.
  m_manager.set_active(true);
  list()->set_state(STARTED);
  m_manager.send_later();
  m_manager.set_active(false);
  m_log.clear();
  fire();
  EXPECT_TRUE(m_log.empty());
}

// After a scheduled announce (1) and two accepted extra requests, the
// current tracker gets no more.
TEST_F(TrackerManagerTest, ExtraRequestsStopAfterThree) {
  add(0, "a");
  m_manager.set_active(true);
  m_manager.send_start();
  EXPECT_FALSE(m_manager.request_current());  // in flight
  tracker(0)->succeed();

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m_manager.request_current()) << i;
    EXPECT_EQ(wait(), 2);
    fire();
    tracker(0)->succeed();
    EXPECT_EQ(wait(), 1800);
  }
  EXPECT_FALSE(m_manager.request_current());
  EXPECT_EQ(m_log, (std::vector<std::string>{"a:2", "a:0", "a:0"}));

  // The next scheduled announce counts 1 again.
  fire();
  tracker(0)->succeed();
  EXPECT_TRUE(m_manager.request_current());
}

TEST_F(TrackerManagerTest, ManualRequestComesTwoSecondsAheadWhileAnAnnounceWaits) {
  add(0, "a");
  m_manager.set_active(true);

  // Nothing waits yet, and then a request is in flight.
  m_manager.manual_request(true);
  EXPECT_EQ(wait(), -1);
  m_manager.send_start();
  m_manager.manual_request(true);
  EXPECT_EQ(wait(), -1);

  tracker(0)->succeed();
  EXPECT_EQ(wait(), 1800);

  // The last connection lies in the past, so force makes no difference.
  cachedTime = cachedTime + ulex::timer::from_seconds(100);
  for (bool force : {false, true}) {
    list()->manual_request(force);
    EXPECT_EQ(m_manager.task_timeout().time(), (cachedTime + ulex::timer::from_seconds(2)).round_seconds()) << force;
  }

  list()->manual_cancel();
  m_manager.manual_request(true);
  EXPECT_EQ(wait(), -1);
}

TEST_F(TrackerManagerTest, RequestNextAsksTheNextGroupAndFallsBackToTheInterval) {
  add(0, "a");
  add(1, "b");
  add(1, "c");
  add(2, "d");
  m_manager.set_active(true);
  m_manager.send_start();
  tracker(0)->succeed();
  m_log.clear();

  m_manager.request_next();
  EXPECT_EQ(m_manager.focus_index(), 1u);
  EXPECT_EQ(wait(), 2);
  fire();
  EXPECT_EQ(m_log, std::vector<std::string>{"b:0"});

  // An extra request that fails tries the next tracker 20 s later; at the
  // end of the list it gives up until the normal interval.
  tracker(1)->fail("b down");
  EXPECT_EQ(wait(), 20);
  fire();
  tracker(2)->fail("c down");
  EXPECT_EQ(wait(), 20);
  fire();
  tracker(3)->fail("d down");
  EXPECT_EQ(wait(), 1800);
  EXPECT_EQ(m_log, (std::vector<std::string>{"b:0", "c:0", "d:0"}));

  // No group after the last one: the focus stays, and the next announce
  // asks the same tracker.
  list()->set_focus(list()->begin() + 3);
  m_manager.request_next();
  EXPECT_EQ(m_manager.focus_index(), 3u);
  EXPECT_EQ(wait(), 1800);
}

// A single tracker asked for more peers keeps the focus, so the announce
// at completion reaches it.
TEST_F(TrackerManagerTest, RequestNextWithOneGroupKeepsTheTrackerForTheCompletedAnnounce) {
  add(0, "a");
  m_manager.set_active(true);
  m_manager.send_start();
  tracker(0)->succeed();
  m_log.clear();

  m_manager.request_next();
  EXPECT_EQ(m_manager.focus_index(), 0u);
  m_manager.send_completed();
  EXPECT_EQ(m_log, std::vector<std::string>{"a:1"});
  EXPECT_EQ(m_results.back(), "ok 0");
}

TEST_F(TrackerManagerTest, SendLaterAndCompleted) {
  add(0, "a");
  add(0, "b");
  m_manager.set_active(true);

  EXPECT_EQ(error_text<internal_error>([&] { m_manager.send_later(); }),
            "TrackerManager::send_later() m_control->set() == DownloadInfo::STOPPED.");

  // Not rounded: two seconds from now, as the last connection is older.
  list()->set_state(STARTED);
  m_manager.send_later();
  EXPECT_EQ(m_manager.task_timeout().time(), start_time + ulex::timer::from_seconds(2));
  EXPECT_TRUE(m_log.empty());
  cachedTime = m_manager.task_timeout().time();
  fire();
  EXPECT_EQ(m_log, std::vector<std::string>{"a:2"});

  // Nothing while a request is in flight, which a timeout must never meet.
  m_manager.send_later();
  EXPECT_EQ(wait(), -1);
  EXPECT_EQ(error_text<internal_error>([&] { m_manager.receive_timeout(); }),
            "TrackerManager::receive_timeout() called but m_control->has_active() == true.");

  // Completion goes out from the focus on and is retried until accepted.
  tracker(0)->fail("a down");
  list()->send_completed();
  EXPECT_EQ(m_log, (std::vector<std::string>{"a:2", "b:1"}));
  tracker(1)->fail("b down");
  EXPECT_EQ(wait(), 40);
  fire();
  EXPECT_EQ(m_log.back(), "a:1");
}
