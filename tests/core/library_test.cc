/*
 * Tests the library's life cycle, its settings and its main loop. Tests on the Library fixture
 * find the library already running; the others do without it, and those that call initialize()
 * either clean up again or do so in a child process. Two globals tie the code together: manager,
 * which is null again after cleanup(), and taskScheduler, from which perform() runs the due items
 * and next_timeout() works out the wait. Since the scheduler outlives each test, a test has to
 * take its own items out before it ends.
 */
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/globals.h"
#include "core/manager.h"
#include "support/error_text.h"
#include "support/library.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/poll_select.h"
#include "vandrel/rate.h"
#include "vandrel/version.h"

using namespace vandrel;

namespace {

// TEST_F takes the suite name from the fixture class, so this alias makes the tests appear under
// Library.
typedef LibraryTest Library;

}  // namespace

TEST(Lifecycle, InitializeAndCleanupRefusals) {
  EXPECT_TRUE(is_inactive());
  EXPECT_EQ(error_text<vandrel::internal_error>([] { cleanup(); }),
            "vandrel::cleanup() called but the library is not initialized.");

  // 63 is one below the smallest accepted limit. The refusal leaves manager null, and the poll
  // stays the caller's to delete.
  PollSelect* small = PollSelect::create(63);
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { initialize(small); }),
            "Could not initialize vandrel, Poll::open_max() < 64.");
  EXPECT_EQ(manager, nullptr);
  delete small;

  PollSelect* poll = PollSelect::create(64);
  initialize(poll);
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { initialize(poll); }),
            "vandrel::initialize(...) called but the library has already been initialized");
  // Of 64 descriptors, 4 go to files and 16 are reserved, which leaves 44 for connections.
  EXPECT_EQ(max_open_files(), 4u);
  EXPECT_EQ(connection_manager()->max_size(), 44u);
  cleanup();

  // The library starts again after a cleanup.
  initialize(poll);
  EXPECT_TRUE(is_inactive());
  cleanup();
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(error_text<vandrel::internal_error>([] { hash_interval(); }),
            "vandrel::hash_interval() called but the library is not initialized.");
  // cleanup() leaves the poll alive, which is why one object serves both runs and is deleted here.
  delete poll;
}

TEST(Lifecycle, DescriptorSplit) {
  // The rows sit on both edges of each step: 127 still gives 4 files and 16 reserved, while 128
  // gives 16 and 32.
  struct {
    unsigned int n, files, reserved;
  } cases[] = {
    {64, 4, 16},    {127, 4, 16},     {128, 16, 32},    {511, 16, 32},    {512, 64, 64},
    {1023, 64, 64}, {1024, 128, 128}, {8095, 128, 128}, {8096, 256, 256}, {100000, 256, 256},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(calculate_max_open_files(c.n), c.files) << c.n;
    EXPECT_EQ(calculate_reserved(c.n), c.reserved) << c.n;
  }
}

TEST_F(Library, SplitOfA1024DescriptorPoll) {
  // 1024 descriptors less 128 for files and 128 reserved leave 768 for connections.
  EXPECT_EQ(max_open_files(), 128u);
  EXPECT_EQ(connection_manager()->max_size(), 768u);
}

TEST_F(Library, SettingsRangesAndDefaults) {
  EXPECT_EQ(hash_read_ahead(), 10485760u);
  EXPECT_EQ(hash_interval(), 5000u);
  EXPECT_EQ(hash_max_tries(), 5u);
  EXPECT_EQ(max_unchoked(), 0u);
  EXPECT_EQ(max_download_unchoked(), 0u);

  // The rows run in order on one running library, so an accepted value stays in force for the rows
  // after it. Refused values lie one outside a limit and accepted ones on it: read ahead refuses
  // 1048575 but takes 1048576, which is 1 MB. The interval is in microseconds, so 1000 to 1000000
  // is the 1 to 1000 ms of its message.
  struct Case {
    void (*set)(uint32_t);
    uint32_t (*get)();
    uint32_t value;
    const char* error;  // null when accepted
  } cases[] = {
    {set_hash_interval, hash_interval, 999, "Hash interval must be between 1 and 1000 ms."},
    {set_hash_interval, hash_interval, 1000001, "Hash interval must be between 1 and 1000 ms."},
    {set_hash_interval, hash_interval, 1000, nullptr},
    {set_hash_interval, hash_interval, 1000000, nullptr},
    {set_hash_read_ahead, hash_read_ahead, 1048575, "Hash read ahead must be between 1 and 64 MB."},
    {set_hash_read_ahead, hash_read_ahead, 67108865, "Hash read ahead must be between 1 and 64 MB."},
    {set_hash_read_ahead, hash_read_ahead, 1048576, nullptr},
    {set_hash_read_ahead, hash_read_ahead, 67108864, nullptr},
    {set_hash_max_tries, hash_max_tries, 101, "Hash max tries must be between 0 and 100."},
    {set_hash_max_tries, hash_max_tries, 0, nullptr},
    {set_hash_max_tries, hash_max_tries, 100, nullptr},
    {set_max_unchoked, max_unchoked, 65537, "Max unchoked must be between 0 and 2^16."},
    {set_max_unchoked, max_unchoked, 65536, nullptr},
    {set_max_download_unchoked, max_download_unchoked, 65537, "Max unchoked must be between 0 and 2^16."},
    {set_max_download_unchoked, max_download_unchoked, 65536, nullptr},
    {set_max_open_files, max_open_files, 3, "Max open files must be between 4 and 2^16."},
    {set_max_open_files, max_open_files, 65537, "Max open files must be between 4 and 2^16."},
    {set_max_open_files, max_open_files, 4, nullptr},
    {set_max_open_files, max_open_files, 65536, nullptr},
  };

  for (const auto& c : cases) {
    // Read before the call, so that a setter which stores first and checks afterwards would be
    // noticed.
    uint32_t before = c.get();

    if (c.error == nullptr) {
      c.set(c.value);
      EXPECT_EQ(c.get(), c.value);
      continue;
    }

    try {
      c.set(c.value);
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const input_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(c.get(), before) << "a refused value changed the setting";
  }
}

TEST_F(Library, QueriesAndVersion) {
  // The library answers the version its headers were generated with, and
  // the header's parts make up its text.
  EXPECT_STREQ(version(), VANDREL_VERSION);
  EXPECT_EQ(std::to_string(VANDREL_VERSION_MAJOR) + "." + std::to_string(VANDREL_VERSION_MINOR) + "." +
              std::to_string(VANDREL_VERSION_PATCH),
            VANDREL_VERSION);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
  // plain -2147483648 would have a wider type.
  EXPECT_EQ(int_to_string(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(total_handshakes(), 0u);
  EXPECT_EQ(open_files(), 0u);
  EXPECT_EQ(currently_unchoked(), 0u);
  EXPECT_NE(up_throttle_global(), down_throttle_global());
  EXPECT_EQ(up_rate()->rate(), 0u);
  EXPECT_TRUE(encoding_list()->empty());
  EXPECT_TRUE(is_inactive());
}

TEST_F(Library, FirstPerformRunsTheTickThenEvery30SecondsOnAWholeSecond) {
  // The first tick is due as soon as the library is up, but it runs only inside perform().
  EXPECT_EQ(next_timeout(), 0);
  EXPECT_EQ(manager->ticks(), 0u);

  perform();
  EXPECT_EQ(manager->ticks(), 1u);

  ASSERT_FALSE(taskScheduler.empty());
  // With cachedTime at 100.4 s, the next tick may be due at 130 s, 29.6 s ahead, but not at 131 s.
  // The lower bound of 28 s leaves slack for the cut to a whole second.
  ulex::timer due = taskScheduler.top()->time();
  EXPECT_EQ(due.usec() % 1000000, 0);
  EXPECT_GT(due, cachedTime + ulex::timer::from_seconds(28));
  EXPECT_LE(due, cachedTime + ulex::timer::from_seconds(30));

  int64_t wait = next_timeout();
  EXPECT_GT(wait, 28000000);
  EXPECT_LE(wait, 30000000);

  // Nothing more is due yet.
  perform();
  EXPECT_EQ(manager->ticks(), 1u);
}

TEST(Tick, RotationStartsOnePositionBackEachTick) {
  // The values fit size - 1 - ticks % size: with 3 entries, tick 1 gives 1, tick 2 gives 0 and
  // tick 3 wraps round to 2.
  EXPECT_EQ(tick_rotation_start(3, 1), 1u);
  EXPECT_EQ(tick_rotation_start(3, 2), 0u);
  EXPECT_EQ(tick_rotation_start(3, 3), 2u);
  EXPECT_EQ(tick_rotation_start(1, 7), 0u);
}

namespace {

// A schedulable job that logs its id and can be told to throw. The slot of item is bound to this
// object's address, so a Task must stay in place and alive while its item is queued.
struct Task {
  Task(std::vector<int>* o, int i) : order(o), id(i) {}

  std::vector<int>* order;
  int id;
  bool fail = false;
  ulex::priority_item item;

  void run() {
    order->push_back(id);
    if (fail)
      throw std::runtime_error("task failed");
  }
};

}  // namespace

TEST(MainLoop, DueTasksRunInTimeOrderAndSeeOneTime) {
  // With nothing queued the wait is 60 s, so this line also fails if an earlier test left an item
  // behind.
  EXPECT_EQ(next_timeout(), 60000000);

  std::vector<int> order;
  Task late(&order, 3), early(&order, 1), middle(&order, 2), future(&order, 4);
  ulex::timer now = ulex::timer::current();

  for (Task* t : {&late, &early, &middle, &future})
    t->item.set_slot(ulex::mem_fn(t, &Task::run));

  // The tasks go in as 3, 1, 2, so the expected order 1, 2, 3 can only come from their due times.
  ulex::priority_queue_insert(&taskScheduler, &late.item, now - 1000);
  ulex::priority_queue_insert(&taskScheduler, &early.item, now - 3000);
  ulex::priority_queue_insert(&taskScheduler, &middle.item, now - 2000);
  ulex::priority_queue_insert(&taskScheduler, &future.item, now + ulex::timer::from_seconds(3600));

  EXPECT_EQ(next_timeout(), 0);
  perform();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(early.item.is_queued());

  int64_t wait = next_timeout();
  // Close to 3600 s in microseconds, which is more than a 32-bit int can hold; hence int64_t.
  EXPECT_GT(wait, 3500000000);
  EXPECT_LE(wait, 3600000000);

  // The item is a local but taskScheduler is global; if it stayed queued, later tests would meet a
  // dangling pointer.
  ulex::priority_queue_erase(&taskScheduler, &future.item);
}

TEST(MainLoop, TaskExceptionReachesTheCallerAndTheTaskStaysUnqueued) {
  std::vector<int> order;
  Task failing(&order, 1);
  failing.fail = true;
  failing.item.set_slot(ulex::mem_fn(&failing, &Task::run));
  ulex::priority_queue_insert(&taskScheduler, &failing.item, ulex::timer::current() - 1);

  // perform() lets the exception through, and by then the item is out of the queue, so a failed
  // task runs again only if someone inserts it again.
  EXPECT_THROW(perform(), std::runtime_error);
  EXPECT_FALSE(failing.item.is_queued());
  EXPECT_TRUE(taskScheduler.empty());
}

// Two processes must not draw the same random() sequence, or they would make
// the same peer ids.
TEST(Lifecycle, InitializeSeedsRandomPerProcess) {
  // Forks a child that initializes the library, draws one number and sends it back through a pipe.
  // The parent does not initialize here, so both children inherit the same generator state and
  // would draw equal numbers if initialize() did not seed.
  auto draw_in_child = [] {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      PollSelect* poll = PollSelect::create(64);
      initialize(poll);
      long value = random();
      // _exit() skips the exit handlers and the stdio buffers that the child inherited from the
      // test program.
      _exit(write(fds[1], &value, sizeof(value)) == sizeof(value) ? 0 : 1);
    }
    long value = 0;
    EXPECT_EQ(read(fds[0], &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
    int status = 0;
    // Reaps the child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    return value;
  };

  EXPECT_NE(draw_in_child(), draw_in_child());
}
