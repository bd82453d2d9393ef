/*
 * Checks what an HTTP tracker sends and how it takes what comes back, with no network in use. A
 * test inserts a tracker through announce(), which makes the library ask its factory for a
 * TestHttp; that object records the URL and is put in m_live. The test then plays the server by
 * calling answer() or fail() on it, and the result arrives at once in m_results and m_peers. The
 * factory has to be set before a tracker is inserted, and http() and request() need an earlier
 * announce to look at.
 */
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/manager.h"
#include "download/download_info.h"
#include "net/address_list.h"
#include "net/socket_address_compact.h"
#include "support/error_text.h"
#include "support/test_http.h"
#include "tracker/tracker_http.h"
#include "tracker/tracker_manager.h"
#include "tracker/tracker_support.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/http.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

// The info hash holds bytes that must be encoded; the peer id none.
const std::string info_hash = std::string("\x2d\x2e\xff\x61", 4) + "bcdefghijklmnopq";
const std::string peer_id = "-vd0C60-ABCDEFGHIJKL";
// The hash byte 0x2e becomes %2E and 0xff becomes %FF, while 0x2d and the letters stay as they
// are. The hash literal is written in two parts because the "b" after \x61 would otherwise be read
// as one more hex digit of the escape.
const std::string ids = "info_hash=-%2E%FFabcdefghijklmnopq&peer_id=-vd0C60-ABCDEFGHIJKL";
// What the fixture's download reports: 5000 bytes done since a baseline of
// 3000, 7000 left.
const std::string counts = "&uploaded=0&downloaded=2000&left=7000";

// n distinct compact entries, 10.0.0.0 upwards, port 6881.
std::string
compact_peers(size_t n) {
  // An entry takes 6 bytes, 4 of address and 2 of port, so compact_peers(3) is 18 bytes long and
  // ends with 10.0.0.2.
  std::string list;
  for (size_t i = 0; i < n; ++i)
    compact_list_append(list, SocketAddressCompact(0x0a000000u + uint32_t(i), 6881));
  return list;
}

// The length counts bytes and the string may hold any of them: "abc" gives "3:abc".
std::string
bencode_string(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

// HTTP trackers of a download whose announces the test answers through
// TestHttp objects, in a library with the default connection settings.
class TrackerHttpTest : public TrackerTest {
protected:
  TrackerHttpTest() : TrackerTest(info_hash, peer_id) {}

  // The factory must be in place before the first insert, because making an HTTP tracker already
  // asks it for an Http object.
  void SetUp() override {
    TrackerTest::SetUp();
    set_test_http_factory(&m_live);
  }

  // The tracker's Http object is http().
  TestHttp* http() { return m_live.back(); }
  const std::string& request() { return http()->requests.back(); }

  // The outcome of the answer body to a fresh tracker's request.
  std::string outcome(const std::string& body, Tracker** tracker = nullptr) {
    // A new tracker for every body keeps the intervals and tracker id of one answer from showing
    // up in the next. The answer is handled inside answer(), so the tracker must be idle as soon
    // as that returns.
    Tracker* t = announce("http://t.test/a");
    http()->answer(body);
    EXPECT_FALSE(t->is_busy());
    if (tracker != nullptr)
      *tracker = t;
    return m_results.empty() ? "(nothing)" : m_results.back();
  }

  // The address is in host order, 0xc0000207 being 192.0.2.7. With 0 the URL carries no "ip"
  // field.
  void set_local_address(uint32_t address) {
    ulex::socket_address sa = ulex::socket_address::make_inet(address, 0);
    manager->connection_manager()->set_local_address(sa.c_sockaddr());
  }

  TestHttp::registry m_live;
};

}  // namespace

// The whole URL is compared, so the order of the fields counts as well as their values. The key is
// sent as eight hex digits, 0x1f as 0000001f. A numwant of 0 is sent like any other, but a stopped
// event leaves the field out even when it is 50.
TEST_F(TrackerHttpTest, AnnounceUrl) {
  using DI = DownloadInfo;
  struct {
    const char* url;
    int event;
    std::function<void()> setup;
    std::string expected;
  } cases[] = {
    {"http://t.test/a", DI::NONE, nullptr, "http://t.test/a?" + ids + "&compact=1" + counts},
    {"https://t.test/a", DI::NONE, nullptr, "https://t.test/a?" + ids + "&compact=1" + counts},
    // A query already there is extended, also when it ends in a separator.
    {"http://t.test/a?pk=s3", DI::NONE, nullptr, "http://t.test/a?pk=s3&" + ids + "&compact=1" + counts},
    {"http://t.test/a?", DI::NONE, nullptr, "http://t.test/a?" + ids + "&compact=1" + counts},
    {"http://t.test/a?pk=s3&", DI::NONE, nullptr, "http://t.test/a?pk=s3&" + ids + "&compact=1" + counts},
    // A '/' after the last '?' makes it part of the path.
    {"http://t.test/?x/a", DI::NONE, nullptr, "http://t.test/?x/a?" + ids + "&compact=1" + counts},
    {"http://t.test/a", DI::STARTED, nullptr, "http://t.test/a?" + ids + "&compact=1" + counts + "&event=started"},
    {"http://t.test/a", DI::COMPLETED, nullptr, "http://t.test/a?" + ids + "&compact=1" + counts + "&event=completed"},
    {"http://t.test/a", DI::STOPPED, [this] { list()->set_numwant(50); },
     "http://t.test/a?" + ids + "&compact=1" + counts + "&event=stopped"},
    {"http://t.test/a", DI::STARTED, [this] { list()->set_numwant(50); },
     "http://t.test/a?" + ids + "&compact=1&numwant=50" + counts + "&event=started"},
    {"http://t.test/a", DI::NONE, [this] { list()->set_numwant(0); },
     "http://t.test/a?" + ids + "&compact=1&numwant=0" + counts},
    {"http://t.test/a", DI::NONE, [this] { list()->set_key(0x1f); },
     "http://t.test/a?" + ids + "&key=0000001f&compact=1" + counts},
    {"http://t.test/a", DI::NONE, [this] { list()->set_key(0xdeadbeef); },
     "http://t.test/a?" + ids + "&key=deadbeef&compact=1" + counts},
    {"http://t.test/a", DI::NONE, [this] { m_info.set_compact(false); }, "http://t.test/a?" + ids + counts},
    {"http://t.test/a", DI::NONE, [this] { set_local_address(0xc0000207); },
     "http://t.test/a?" + ids + "&ip=192.0.2.7&compact=1" + counts},
    // Counts below their baselines are sent as 0.
    {"http://t.test/a", DI::NONE,
     [this] {
       // Both differences would be negative here, 1000 - 3000 for the download and 0 - 10 for the
       // upload. Sent as unsigned numbers they would come out huge.
       m_completed = 1000;
       m_info.set_uploaded_baseline(10);
     },
     "http://t.test/a?" + ids + "&compact=1&uploaded=0&downloaded=0&left=7000"},
  };

  for (const auto& c : cases) {
    // The cases share one list, download and connection manager, so what a setup changed is put
    // back first. Key 0, numwant -1 and local address 0 are the values that leave their fields
    // out.
    list()->set_key(0);
    list()->set_numwant(-1);
    m_info.set_compact(true);
    m_info.set_uploaded_baseline(0);
    m_completed = 5000;
    set_local_address(0);
    // Most cases have no setup, and calling an empty std::function would throw. The setup runs
    // before the announce because the URL is built when the request is sent.
    if (c.setup)
      c.setup();

    announce(c.url, c.event);
    EXPECT_EQ(request(), c.expected);
    EXPECT_EQ(http()->timeouts.back(), 120u);
  }
}

// The worked example: a just-started download with a key, numwant 50, a
// listening port and no tracker id or local address.
TEST_F(TrackerHttpTest, AnnounceUrlOfAStartedDownload) {
  // The listener is bound to loopback before it opens. Any port of the range may be the one that
  // is free, so the expected URL takes the port from the manager. In the cases above nothing
  // listens and no "port" field appears.
  ulex::socket_address loopback = ulex::socket_address::make_inet(0x7f000001, 0);
  manager->connection_manager()->set_bind_address(loopback.c_sockaddr());
  ASSERT_TRUE(manager->connection_manager()->listen_open(20000, 20999));
  const std::string port = std::to_string(manager->connection_manager()->listen_port());

  list()->set_key(0x00c0ffee);
  list()->set_numwant(50);
  // The baseline equals the 5000 bytes already done, so the download reports 0 as downloaded.
  m_info.set_completed_baseline(5000);
  announce("http://t.test/announce", DownloadInfo::STARTED);

  EXPECT_EQ(request(), "http://t.test/announce?" + ids + "&key=00c0ffee&compact=1&numwant=50&port=" + port +
                         "&uploaded=0&downloaded=0&left=7000&event=started");
}

// A broken answer must end in its own error, and an odd but readable one in a count of the peers
// that could be used. A failure reason decides the outcome even when peers are present. Unusable
// entries are dropped singly: of the four in the mixed list, the bad address, the port 0 and the
// bare integer go and one peer is left.
TEST_F(TrackerHttpTest, MalformedAndOddAnswers) {
  // The text around the peers takes 17 bytes: 8 for "d5:peers", 8 for "2097135:" and 1 for the
  // final "e". With 2097135 bytes of peers that makes 2097152, the largest body accepted. The
  // peers are 349522 whole entries and 3 bytes of filler.
  std::string at_cap = "d5:peers" + bencode_string(compact_peers(2097135 / 6) + std::string(2097135 % 6, 'x')) + "e";
  ASSERT_EQ(at_cap.size(), size_t(Http::max_body_size));
  std::string above_cap = at_cap;
  // One byte more, put before the closing "e". The space also breaks the bencoding, so the
  // expected message shows that the size is checked before the body is parsed.
  above_cap.insert(above_cap.size() - 1, " ");

  std::string dict_peers;
  for (int i = 0; i < 3000; ++i)
    dict_peers +=
      "d2:ip" + bencode_string("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)) + "4:porti6881ee";

  struct {
    std::string body;
    std::string result;
  } cases[] = {
    {"", "Could not parse bencoded data"},
    {"<html>502 Bad Gateway</html>", "Could not parse bencoded data"},
    {"d8:intervali900e5:peers", "Could not parse bencoded data"},
    {"d5:peers999999999:abc", "Could not parse bencoded data"},
    {"l5:peerse", "Root not a bencoded map"},
    {"i5e", "Root not a bencoded map"},
    {"d14:failure reason12:unregisterede", "Failure reason \"unregistered\""},
    {"d14:failure reasoni3e5:peers0:e", "Failure reason \"failure reason not a string\""},
    {"d8:intervali900ee", "Object operator [peers] could not find element"},
    {"d5:peersi5ee", "ok 0"},
    {"d5:peersd2:ip7:1.2.3.4ee", "ok 0"},
    {"d5:peers0:e", "ok 0"},
    {"d5:peers" + bencode_string(compact_peers(2) + "x") + "e", "ok 2"},
    {"d5:peers" + bencode_string(compact_peers(1) + compact_peers(1)) + "e", "ok 1"},
    {"d5:peersld2:ip7:1.2.3.44:porti80eed2:ip3:bad4:porti1eed2:ip7:5.6.7.84:porti0eei7eee", "ok 1"},
    {"d5:peers" + bencode_string(compact_peers(100000)) + "e", "ok 2000"},
    {"d5:peersl" + dict_peers + "ee", "ok 2000"},
    {at_cap, "ok 2000"},
    {above_cap, "Tracker reply too large."},
  };

  // Only the start of the body goes into the message, since the largest ones are 2 MiB.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.body), c.result) << c.body.substr(0, 60);

  // The peers of a compact answer are exactly its entries.
  EXPECT_EQ(outcome("d5:peers" + bencode_string(compact_peers(3)) + "e"), "ok 3");
  // Fatal, because back() on an empty list would be undefined.
  ASSERT_EQ(m_peers.size(), 3u);
  EXPECT_EQ(m_peers.back().address_str(), "10.0.0.2");
  EXPECT_EQ(m_peers.back().port(), 6881);
}

// An interval counts from 60 to 3600 seconds and is otherwise replaced by 1800; a min interval of
// 600 is taken and 601 is ignored, leaving 0. The value 4294967356 is 2^32 + 60: it is cut to 32
// bits before the range check and so passes as 60.
TEST_F(TrackerHttpTest, IntervalsTrackerIdAndCounts) {
  struct {
    std::string fields;
    uint32_t normal, min;
  } intervals[] = {
    {"8:intervali59e", 1800, 0},   {"8:intervali60e", 60, 0},           {"8:intervali3600e", 3600, 0},
    {"8:intervali3601e", 1800, 0}, {"8:intervali-1e", 1800, 0},         {"8:intervali4294967356e", 60, 0},
    {"8:interval3:900", 1800, 0},  {"12:min intervali600e", 1800, 600}, {"12:min intervali601e", 1800, 0},
  };

  for (const auto& c : intervals) {
    Tracker* t;
    EXPECT_EQ(outcome("d" + c.fields + "5:peers0:e", &t), "ok 0") << c.fields;
    EXPECT_EQ(t->normal_interval(), c.normal) << c.fields;
    EXPECT_EQ(t->min_interval(), c.min) << c.fields;
  }

  // The fields apply even when the peers are missing.
  Tracker* t;
  // This answer fails for want of peers, yet its interval is kept.
  outcome("d8:intervali900e8:completei5ee", &t);
  EXPECT_EQ(t->normal_interval(), 900u);
  EXPECT_EQ(t->scrape_complete(), 0u);  // "complete" alone changes nothing
  EXPECT_EQ(t->scrape_time_last(), 0u);

  // The scrape time is read from the real clock, so it is checked to lie between a reading before
  // the answer and one after it. The negative "incomplete" is stored as 0.
  const uint32_t before = uint32_t(std::time(nullptr));
  outcome("d8:completei5e10:downloadedi7e10:incompletei-3e5:peers0:10:tracker id4:a b.e", &t);
  EXPECT_EQ(t->scrape_complete(), 5u);
  EXPECT_EQ(t->scrape_incomplete(), 0u);
  EXPECT_EQ(t->scrape_downloaded(), 7u);
  EXPECT_GE(t->scrape_time_last(), before);
  EXPECT_LE(t->scrape_time_last(), uint32_t(std::time(nullptr)));

  // The tracker id goes back with every later request of this tracker.
  EXPECT_EQ(t->tracker_id(), "a b.");
  // Sent through the list and not through outcome(), which would insert a new tracker without the
  // id. The id is encoded like the hash: "a b." becomes a%20b%2E.
  list()->set_key(1);
  list()->send_state(DownloadInfo::NONE);
  EXPECT_EQ(request(), "http://t.test/a?" + ids + "&key=00000001&trackerid=a%20b%2E&compact=1" + counts);
}

// Follows one tracker through failure, reuse, success and close, then through a client that fails
// while it is being started.
TEST_F(TrackerHttpTest, RequestLifecycle) {
  std::vector<std::string> dumps;
  m_info.signal_tracker_dump().connect([&](const std::string& url, const char* body, unsigned int length) {
    dumps.push_back(url + " " + std::string(body, length));
  });

  Tracker* t = announce("http://t.test/a");
  // Kept because the same object is expected to carry the tracker's later requests, which the
  // count of its URLs confirms below.
  TestHttp* get = http();
  EXPECT_TRUE(t->is_busy());
  EXPECT_NE(get->stream(), nullptr);

  // The client's failure message reaches the download unchanged.
  get->fail("Couldn't connect to server");
  EXPECT_FALSE(t->is_busy());
  EXPECT_EQ(get->stream(), nullptr);
  EXPECT_FALSE(get->is_busy());
  EXPECT_EQ(m_results, std::vector<std::string>{"Couldn't connect to server"});

  // The same Http object serves the next request; the dump shows the
  // answer before it is read.
  list()->set_focus(list()->begin());
  // The failure moved the focus past the only tracker, so it had to be set back for this request
  // to go anywhere. After the success further down the focus stays, and no such step is needed.
  list()->send_state(DownloadInfo::NONE);
  ASSERT_EQ(get->requests.size(), 2u);
  get->answer("d5:peers0:e");
  EXPECT_EQ(get->stream(), nullptr);
  EXPECT_EQ(dumps, std::vector<std::string>{get->requests.back() + " d5:peers0:e"});
  EXPECT_EQ(m_results.back(), "ok 0");

  // Closing abandons the request without a report; a late done is refused.
  list()->send_state(DownloadInfo::NONE);
  ASSERT_TRUE(get->is_busy());
  t->close();
  EXPECT_FALSE(get->is_busy());
  EXPECT_FALSE(t->is_busy());
  EXPECT_EQ(m_results.size(), 2u);
  // Emitting the signal by hand plays a client that reports after the close. With no request open,
  // this is an internal error and not a result.
  EXPECT_EQ(error_text<internal_error>([&] { get->signal_done().emit(); }),
            "TrackerHttp::receive_done() called on an invalid object");

  // A failure reported from inside start() ends the request at once.
  set_test_http_factory(&m_live, "Could not resolve host");
  m_manager.set_active(true);
  // The old tracker still holds an Http object from the earlier factory, so new trackers are
  // inserted to get objects that fail in start().
  list()->clear();
  m_manager.insert(0, "http://t.test/a");
  m_manager.insert(0, "http://t.test/b");
  m_manager.send_start();
  // The failure is handled within send_start(). It moves the focus by one tracker, to index 1, and
  // the second tracker is not asked in the same call.
  EXPECT_FALSE(m_manager.is_busy());
  EXPECT_EQ(m_results.back(), "Could not resolve host");
  EXPECT_EQ(m_manager.focus_index(), 1u);
}

// A missing factory, one that returns null and a tracker without a list are each reported as an
// internal error instead of ending in a null access.
TEST_F(TrackerHttpTest, FactoryAndParentChecks) {
  Http::set_factory(Http::slot_factory());
  // The delete frees the object should the call return one after all; the test then fails without
  // a leak.
  EXPECT_EQ(error_text<internal_error>([] { delete Http::call_factory(); }), "Http factory not set.");
  EXPECT_EQ(error_text<internal_error>([&] { m_manager.insert(0, "http://t.test/a"); }), "Http factory not set.");
  // The insert threw while the tracker was being made, so the list has gained no entry.
  EXPECT_TRUE(list()->empty());

  Http::set_factory([]() -> Http* { return nullptr; });
  EXPECT_EQ(error_text<internal_error>([] { delete Http::call_factory(); }), "Http factory returned a NULL object.");

  // The function behind this slot would return a real object. Once blocked the slot yields null,
  // which must be caught like a null from the factory itself.
  Http::slot_factory blocked = []() -> Http* { return new TestHttp(nullptr); };
  blocked.block();
  Http::set_factory(blocked);
  EXPECT_EQ(error_text<internal_error>([] { delete Http::call_factory(); }), "Http factory returned a NULL object.");

  // A working factory is needed again, since the tracker below asks for its Http object even
  // without a parent. Only sending is refused.
  set_test_http_factory(&m_live);
  TrackerHttp orphan(nullptr, "http://t.test/a");
  EXPECT_EQ(error_text<internal_error>([&] { orphan.send_state(DownloadInfo::STARTED); }),
            "TrackerHttp::send_state(...) does not have a valid m_parent.");
}
