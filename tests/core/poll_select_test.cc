#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/socket_set.h"
#include "support/error_text.h"
#include "support/poll_cases.h"
#include "vandrel/event.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll_epoll.h"
#include "vandrel/poll_kqueue.h"
#include "vandrel/poll_select.h"

using namespace vandrel;

using poll_cases::Log;
using poll_cases::SocketPair;
using poll_cases::TcpPair;
using poll_cases::TestEvent;

namespace {

// One pass of a client's loop over the poll, without waiting.
void
select_pass(PollSelect* poll) {
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);

  unsigned int highest = poll->fdset(&read_set, &write_set, &error_set);
  timeval timeout = {0, 0};
  ASSERT_GE(::select(highest + 1, &read_set, &write_set, &error_set, &timeout), 0);
  poll->perform(&read_set, &write_set, &error_set);
}

struct SelectDriver {
  static constexpr uint32_t open_max = FD_SETSIZE;

  SelectDriver() : m_poll(PollSelect::create(open_max)) {}
  vandrel::Poll* poll() { return m_poll.get(); }
  void run_pass() { select_pass(m_poll.get()); }

  std::unique_ptr<PollSelect> m_poll;
};

class PollSelectTest : public ::testing::Test {
protected:
  void SetUp() override { m_poll = PollSelect::create(FD_SETSIZE); }

  // Whatever a failing test left inserted is dropped first, so that the
  // destructor sees empty sets and no event is freed while still in one.
  void TearDown() override {
    // The cast turns -1 into 4294967295, so one comparison skips both negative descriptors and
    // those at or above the limit, for which closed() would raise.
    for (auto& event : m_events)
      if (static_cast<uint32_t>(event->get_file_desc()) < m_poll->open_max())
        m_poll->closed(event.get());
    delete m_poll;
  }

  // The returned pointer is borrowed; it stays valid when more events are added, because the deque
  // holds owning pointers and not the events themselves.
  TestEvent* make_event(const std::string& name, int fd) {
    m_events.emplace_back(new TestEvent(name, fd, &m_log));
    return m_events.back().get();
  }

  void run_pass() { select_pass(m_poll); }

  PollSelect* m_poll = nullptr;
  Log m_log;
  std::deque<std::unique_ptr<TestEvent>> m_events;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Select, PollCases, SelectDriver);

TEST(PollSelectCreate, LimitsDescriptorsToOpenMaxAndFdSetSize) {
  EXPECT_EQ(error_text<vandrel::internal_error>([] { PollSelect::create(0); }),
            "PollSelect::set_open_max(...) received an invalid value");
  EXPECT_EQ(error_text<vandrel::internal_error>([] { PollSelect::create(-3); }),
            "PollSelect::set_open_max(...) received an invalid value");

  // select() cannot watch descriptors of FD_SETSIZE and above.
  for (int requested : {FD_SETSIZE, FD_SETSIZE + 1, 100000}) {
    PollSelect* poll = PollSelect::create(requested);
    EXPECT_EQ(poll->open_max(), static_cast<uint32_t>(FD_SETSIZE)) << requested;
    delete poll;
  }

  Log log;
  TestEvent zero("zero", 0, &log);
  TestEvent one("one", 1, &log);
  // A limit of 1 admits descriptor 0 alone, so descriptor 1 is the first one refused.
  PollSelect* poll = PollSelect::create(1);
  EXPECT_EQ(poll->open_max(), 1u);

  poll->open(&zero);
  poll->insert_read(&zero);
  EXPECT_TRUE(poll->in_read(&zero));
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { poll->open(&one); }),
            "Tried to add a socket to PollSelect that is larger than PollSelect::get_open_max()");
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { poll->insert_write(&one); }),
            "Tried to insert an out-of-bounds file descriptor to SocketSet");
  // Asking about an out-of-range event answers false, whereas inserting it raises.
  EXPECT_FALSE(poll->in_write(&one));

  // The order matters: close() raises for an event that is still inserted, and so does the poll's
  // destructor.
  poll->remove_read(&zero);
  poll->close(&zero);
  delete poll;
}

TEST_F(PollSelectTest, MisuseRaisesAndChangesNothing) {
  // 7 is in range, -1 stands for a closed descriptor, and FD_SETSIZE is the first number above the
  // range.
  TestEvent* inserted = make_event("inserted", 7);
  TestEvent* closed_event = make_event("closed", -1);
  TestEvent* high = make_event("high", FD_SETSIZE);
  m_poll->insert_write(inserted);

  const char* erase_text = "Tried to erase an out-of-bounds file descriptor from SocketSet";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  } cases[] = {
    {"open inserted", [&] { m_poll->open(inserted); }, "PollSelect::open(...) called on an inserted event"},
    {"close inserted", [&] { m_poll->close(inserted); }, "PollSelect::close(...) called on an inserted event"},
    {"open high", [&] { m_poll->open(high); },
     "Tried to add a socket to PollSelect that is larger than PollSelect::get_open_max()"},
    {"close closed", [&] { m_poll->close(closed_event); },
     "PollSelect::close(...) called with an invalid file descriptor"},
    {"close high", [&] { m_poll->close(high); }, "PollSelect::close(...) called with an invalid file descriptor"},
    {"closed high", [&] { m_poll->closed(high); }, erase_text},
    {"remove_read closed", [&] { m_poll->remove_read(closed_event); }, erase_text},
    {"remove_error high", [&] { m_poll->remove_error(high); }, erase_text},
    {"insert_read closed", [&] { m_poll->insert_read(closed_event); },
     "Tried to insert an out-of-bounds file descriptor to SocketSet"},
    {"insert_error high", [&] { m_poll->insert_error(high); },
     "Tried to insert an out-of-bounds file descriptor to SocketSet"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text<vandrel::internal_error>(c.call), c.text) << c.name;

  // After all the refused calls, the one valid insertion is still in place and neither of the
  // other events has slipped into a set.
  EXPECT_TRUE(m_poll->in_write(inserted));
  for (TestEvent* outside : {closed_event, high})
    EXPECT_FALSE(m_poll->in_read(outside) || m_poll->in_write(outside) || m_poll->in_error(outside));
}

TEST_F(PollSelectTest, FdsetMarksEachSetAndReturnsTheHighest) {
  fd_set sets[3];
  fd_set zero;
  FD_ZERO(&zero);
  for (fd_set& set : sets)
    FD_ZERO(&set);

  EXPECT_EQ(m_poll->fdset(&sets[0], &sets[1], &sets[2]), 0u);
  for (fd_set& set : sets)
    EXPECT_EQ(std::memcmp(&set, &zero, sizeof(fd_set)), 0);

  m_poll->insert_read(make_event("r", 3));
  m_poll->insert_write(make_event("w", 40));
  m_poll->insert_error(make_event("e", 9));
  // A client may have marked descriptors of its own; fdset() adds to the sets and must not clear
  // them.
  FD_SET(20, &sets[0]);

  // The result is the highest over all three sets together: 3, 40 and 9 give 40.
  EXPECT_EQ(m_poll->fdset(&sets[0], &sets[1], &sets[2]), 40u);
  EXPECT_TRUE(FD_ISSET(3, &sets[0]) && FD_ISSET(20, &sets[0]) && !FD_ISSET(40, &sets[0]));
  EXPECT_TRUE(FD_ISSET(40, &sets[1]) && !FD_ISSET(3, &sets[1]));
  EXPECT_TRUE(FD_ISSET(9, &sets[2]) && !FD_ISSET(3, &sets[2]));
}

TEST_F(PollSelectTest, ReadDispatchFollowsInsertionAndCompaction) {
  SocketPair pairs[3];
  TestEvent* a = make_event("a", pairs[0].fd[0]);
  TestEvent* b = make_event("b", pairs[1].fd[0]);
  TestEvent* c = make_event("c", pairs[2].fd[0]);

  for (TestEvent* event : {a, b, c})
    m_poll->insert_read(event);
  for (SocketPair& pair : pairs)
    pair.send_to_first();

  run_pass();
  EXPECT_EQ(m_log, (Log{"a.read", "b.read", "c.read"}));

  // c moves into a's position when the set is next prepared.
  m_log.clear();
  m_poll->remove_read(a);
  for (SocketPair& pair : pairs)
    pair.send_to_first();
  run_pass();
  // Erasing a leaves a hole at position 0, and the last entry fills it: a, b, c becomes c, b. a's
  // new byte goes unreported because nothing watches it any more.
  EXPECT_EQ(m_log, (Log{"c.read", "b.read"}));

  // Nothing readable: nothing dispatched.
  m_log.clear();
  // a's byte is still unread, but a is out of the set, and b and c drained theirs in the pass
  // before.
  run_pass();
  EXPECT_TRUE(m_log.empty());
}

// An event whose descriptor changed while in a set must not reach FD_SET or
// FD_ISSET.
TEST_F(PollSelectTest, DescriptorChangedWhileInASetRaises) {
  SocketPair pair;
  TestEvent* event = make_event("a", pair.fd[0]);
  m_poll->insert_write(event);

  // The numbers lie just outside either end of the valid range. FD_SET or FD_ISSET with one of
  // them would touch memory outside the fd_set.
  struct Case {
    int fd;
    const char* mark_text;
    const char* check_text;
  } cases[] = {
    {-1, "poll_mark: s->fd < 0", "poll_check: s->fd < 0"},
    {FD_SETSIZE, "poll_mark: s->fd >= open_max", "poll_check: s->fd >= open_max"},
  };
  for (const Case& c : cases) {
    fd_set sets[3];
    for (fd_set& set : sets)
      FD_ZERO(&set);

    event->set_file_desc(c.fd);
    EXPECT_EQ(error_text<vandrel::internal_error>([&] { m_poll->fdset(&sets[0], &sets[1], &sets[2]); }), c.mark_text);
    // The sets are all zero here, so perform() has to check the descriptor before it looks at the
    // bit.
    EXPECT_EQ(error_text<vandrel::internal_error>([&] { m_poll->perform(&sets[0], &sets[1], &sets[2]); }),
              c.check_text);
  }
  EXPECT_TRUE(m_log.empty());

  // The real number has to be back before the removal, because remove_write() raises for an
  // out-of-range descriptor.
  event->set_file_desc(pair.fd[0]);
  m_poll->remove_write(event);
}

TEST(PollSelectDestroy, RaisesWhileAnEventIsInserted) {
  SocketPair pair;
  Log log;
  TestEvent event("a", pair.fd[0], &log);

  PollSelect* poll = PollSelect::create(FD_SETSIZE);
  poll->insert_error(&event);
  // A destructor that throws must be declared noexcept(false), or std::terminate() would end the
  // whole test run. The delete still releases the memory, so poll must be assigned anew before it
  // is used again.
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { delete poll; }),
            "PollSelect::~PollSelect() called but the sets are not empty");

  // An event removed but not yet compacted away does not count.
  poll = PollSelect::create(FD_SETSIZE);
  poll->insert_read(&event);
  poll->remove_read(&event);
  // error_text() gives "(no error)" when the call raises nothing.
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { delete poll; }), "(no error)");
}

// Compaction in prepare() must keep the index table pointing at each event's
// new position, whatever order the erasures came in.
TEST(SocketSetPrepare, CompactsAndKeepsIndexTable) {
  // Holes are filled in the order of erasure, each from the end of the vector. Erasing 0 then 1
  // from 0, 1, 2, 3 moves 3 to the front and then 2 behind it, giving 3, 2; erasing 1 then 0 gives
  // 2, 3. With 0 then 3, the last slot is itself a hole and must be dropped, so 2 moves to the
  // front, giving 2, 1.
  struct Case {
    std::vector<int> erased;    // by descriptor, in order
    std::vector<int> expected;  // descriptors in vector order after prepare()
  } cases[] = {
    {{0}, {3, 1, 2}}, {{3}, {0, 1, 2}}, {{0, 1}, {3, 2}}, {{1, 0}, {2, 3}},
    {{2, 3}, {0, 1}}, {{0, 3}, {2, 1}}, {{3, 0}, {2, 1}}, {{0, 1, 2, 3}, {}},
  };

  Log log;
  std::vector<std::unique_ptr<TestEvent>> events;
  for (int fd = 0; fd < 4; ++fd)
    events.emplace_back(new TestEvent(std::to_string(fd), fd, &log));

  for (const Case& c : cases) {
    // The events go in by ascending descriptor, so before the erasures each one's position equals
    // its descriptor.
    SocketSet set(8);
    for (auto& event : events)
      set.insert(event.get());
    for (int fd : c.erased)
      set.erase(events[fd].get());
    set.prepare();

    std::vector<int> order;
    // A hole left behind would show up as -1 and fail the comparison, where reading its descriptor
    // would crash.
    for (SocketSet::size_type pos = 0; pos < set.size(); ++pos)
      order.push_back(set[pos] == nullptr ? -1 : set[pos]->get_file_desc());
    EXPECT_EQ(order, c.expected) << "erasing " << ::testing::PrintToString(c.erased);

    // Each survivor is found and erased through its updated table entry.
    for (int fd : c.expected) {
      EXPECT_TRUE(set.has(events[fd].get()));
      set.erase(events[fd].get());
    }
    // If a table entry pointed to the wrong position, the erasures above would have hit another
    // slot and something would be left over.
    set.prepare();
    EXPECT_TRUE(set.empty());
  }

  SocketSet set(8);
  // The set is empty, so no position is valid, and 8 is refused before the vector is touched.
  EXPECT_EQ(error_text<vandrel::internal_error>([&] { set._replace_with_last(8); }),
            "SocketSet::_replace_with_last(...) input out-of-bounds");
  EXPECT_EQ(SocketSet::npos, 0xffffffffu);
}

// Toggling interest many times within one pass grows the vector beyond the
// table; compaction must still put the event back at the front.
TEST(SocketSetPrepare, ManyReinsertsBetweenPreparesCompact) {
  Log log;
  TestEvent event("0", 0, &log);
  SocketSet set(2);

  set.insert(&event);
  for (int i = 0; i < 5; ++i) {
    set.erase(&event);
    set.insert(&event);
  }
  // One insert and five re-inserts make 6 slots. Each erase only leaves a hole, so size() counts
  // the 5 holes as well until prepare() runs.
  EXPECT_EQ(set.size(), 6u);

  set.prepare();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], &event);
  set.erase(&event);
  set.prepare();
  EXPECT_TRUE(set.empty());
}

TEST(PollDisabled, CreateReturnsNullAndConstructorRaises) {
  // create() reports a disabled backend with null and does not throw, so a caller has to test the
  // pointer before using it.
  EXPECT_EQ(PollEPoll::create(1024), nullptr);
  EXPECT_EQ(PollKQueue::create(1024), nullptr);
  // Constructing the object directly has no null to return, so it raises instead.
  EXPECT_EQ(error_text<vandrel::internal_error>([] { PollEPoll poll(3, 1024, 1024); }),
            "An PollEPoll function was called, but it is disabled.");
  EXPECT_EQ(error_text<vandrel::internal_error>([] { PollKQueue poll(3, 1024, 1024); }),
            "An PollKQueue function was called, but it is disabled.");
}
