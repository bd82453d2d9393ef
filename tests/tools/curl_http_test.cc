// The client's libcurl Http against a small HTTP server on loopback, driven
// through LibrarySession::run_once as the client drives it: bodies, status
// failures, the body limit, the timeout, redirects, close() and deletion
// from a handler.

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "curl_http.h"
#include "session.h"
#include "support/elapsed.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "vandrel/exceptions.h"
#include "vandrel/http.h"

using vandrel::Http;
using vandrel_cli::CurlHttp;
using vandrel_cli::CurlMulti;
using vandrel_cli::LibrarySession;
using Clock = std::chrono::steady_clock;
using http_server::answer;
using http_server::TestServer;

namespace {

// BodyLimit sends a body of exactly this size, which must be accepted, and one a single byte
// longer, which must fail.
constexpr uint32_t max_body = Http::max_body_size;

// What an Http object signalled.
struct Outcome {
  // The handlers capture this, so an Outcome has to stay where it was built for as long as http
  // may signal; a moved or copied one would leave them counting into the old object.
  explicit Outcome(Http& http) {
    http.signal_done().connect([this] { done++; });
    http.signal_failed().connect([this](const std::string& message) { failed.push_back(message); });
  }
  // Counts both kinds, so a wait for signals() > 0 also ends on the unexpected result and the test
  // then shows which one came, instead of running into its deadline.
  int signals() const { return done + static_cast<int>(failed.size()); }

  int done = 0;
  std::vector<std::string> failed;
};

// Runs the loop, each wait up to 2 s, until until() holds or seconds pass;
// true when it held.
bool
run_until(LibrarySession& session, const std::function<bool()>& until, double seconds = 5) {
  // The deadline is looked at only between passes, so a call can overrun by one wait: with 5
  // seconds it may return false after nearly 7. until() is tested first, so a condition met during
  // the last pass still counts.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!until()) {
    if (Clock::now() >= deadline)
      return false;
    session.run_once(2000000);
  }
  return true;
}

// Used after a result has arrived, or after close(), to give a second or late signal the chance to
// show before the counts are checked. Waits of 50 ms keep the overrun small.
void
run_for(LibrarySession& session, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline)
    session.run_once(50000);
}

// A request from the factory the session registered, with its stream.
struct Request {
  // The factory is the one a LibrarySession registered, so a session has to exist before a Request
  // is built. The unique_ptr takes over the raw pointer the factory returns.
  Request(const std::string& url, uint32_t timeout = 10) : http(Http::call_factory()), outcome(*http) {
    http->set_url(url);
    http->set_stream(&body);
    http->set_timeout(timeout);
  }

  // Must stay declared before outcome: members are initialised in declaration order, and outcome's
  // constructor dereferences http.
  std::unique_ptr<Http> http;
  std::stringstream body;
  Outcome outcome;
};

// The value "secret" is what the failure tests look for in messages, to prove that the query did
// not leak into them.
const std::string query = "?info_hash=%12%34&passkey=secret";

TEST(CurlHttp, DeliversTheBodyOnceAndIsReused) {
  LibrarySession session;
  const std::string bencode = "d8:intervali1800e5:peers0:e";
  // Atomic because the responder writes it on the server's side while the test's thread runs the
  // loop; the time point is kept as a plain tick count for that.
  std::atomic<int64_t> answered{0};  // when the server answered, in steady-clock ticks
  TestServer server([&](const std::string&) {
    // Curl then waits on its socket with no timer due before the request's
    // timeout: only its descriptor in the select() ends the wait in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answered = Clock::now().time_since_epoch().count();
    return answer("200 OK", bencode);
  });
  Request request(server.url("/announce" + query));

  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
  // One pass may wait 2 s, so a loop that missed the socket becoming readable would notice the
  // answer far later than 0.2 s after it was sent.
  EXPECT_LT(seconds_since(Clock::time_point(Clock::duration(answered.load()))), 0.2);
  run_for(session, 0.3);

  EXPECT_EQ(request.outcome.done, 1);
  EXPECT_TRUE(request.outcome.failed.empty());
  EXPECT_EQ(request.body.str(), bencode);
  EXPECT_EQ(server.last_target(), "/announce" + query);

  // A fresh stream keeps the second body apart from the first. The counts carry on from the first
  // request, hence the wait for more than one signal.
  std::stringstream second;
  request.http->set_stream(&second);
  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 1; }));
  EXPECT_EQ(request.outcome.done, 2);
  EXPECT_EQ(second.str(), bencode);
}

TEST(CurlHttp, FollowsRedirects) {
  LibrarySession session;
  TestServer server([&](const std::string& target) -> std::optional<std::string> {
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "/old?info_hash=..." is redirected and "/new?moved=1" is answered.
    if (target.rfind("/old", 0) == 0)
      return answer("302 Found", "", true, "Location: /new?moved=1\r\n");
    return answer("200 OK", "at " + target);
  });
  Request request(server.url("/old" + query));

  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
  EXPECT_EQ(request.outcome.done, 1);
  // The server echoes the target it was asked for, so this also shows that the Location's own
  // query is used and the original one is not appended.
  EXPECT_EQ(request.body.str(), "at /new?moved=1");
}

// A name goes through curl's resolver, which the loop waits on too.
TEST(CurlHttp, ResolvesHostNames) {
  LibrarySession session;
  TestServer server([](const std::string&) { return answer("200 OK", "by name"); });
  const std::string url = server.url("/announce");
  Request request("http://localhost" + url.substr(url.rfind(':')));

  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
  EXPECT_EQ(request.outcome.done, 1) << (request.outcome.failed.empty() ? "" : request.outcome.failed[0]);
  EXPECT_EQ(request.body.str(), "by name");
}

TEST(CurlHttp, BodyLimit) {
  struct Case {
    uint32_t size;
    bool with_length;
    bool accepted;
  };
  // Each size is sent with and without a declared length, since without one the excess shows only
  // as the bytes arrive.
  const Case cases[] = {
    {max_body, true, true},
    {max_body, false, true},
    {max_body + 1, true, false},
    {max_body + 1, false, false},
  };

  LibrarySession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.with_length ? " with length" : " until close"));
    TestServer server([&](const std::string&) { return answer("200 OK", std::string(c.size, 'x'), c.with_length); });
    Request request(server.url("/announce" + query));

    request.http->start();
    ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
    run_for(session, 0.1);
    if (c.accepted) {
      EXPECT_EQ(request.outcome.done, 1);
      EXPECT_EQ(request.body.str().size(), c.size);
    } else {
      EXPECT_EQ(request.outcome.done, 0);
      EXPECT_EQ(request.outcome.failed, std::vector<std::string>{"Tracker reply too large."});
      // A refused body may already have been written in part, but never past the limit.
      EXPECT_LE(request.body.str().size(), max_body);
    }
  }
}

TEST(CurlHttp, FailuresAreSignalledOnceWithoutTheQuery) {
  struct Case {
    const char* name;
    TestServer::responder respond;
    std::string message;  // the whole message, or a part of it when partial
    bool partial;
  };
  const Case cases[] = {
    {"not found", [](const std::string&) { return answer("404 Not Found", "no such torrent"); }, "HTTP 404 Not Found",
     false},
    {"server error", [](const std::string&) { return answer("503 Service Unavailable", ""); },
     "HTTP 503 Service Unavailable", false},
    {"redirect loop", [](const std::string&) { return answer("302 Found", "", true, "Location: /loop?again\r\n"); },
     "redirect", true},
  };

  LibrarySession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.respond);
    Request request(server.url("/announce" + query));

    request.http->start();
    ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
    run_for(session, 0.1);
    EXPECT_EQ(request.outcome.done, 0);
    ASSERT_EQ(request.outcome.failed.size(), 1u);
    const std::string& message = request.outcome.failed[0];
    // The redirect failure is worded by curl, so only a part of it is matched; the HTTP status
    // messages are compared whole.
    if (c.partial)
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(CurlHttp, ConnectionRefused) {
  LibrarySession session;
  uint16_t port;
  {
    // The listener is given a free port and releases it at the end of the block, so the request
    // goes to a port where nothing listens.
    loopback::Listener closed;
    port = closed.port();
  }
  Request request("http://127.0.0.1:" + std::to_string(port) + "/announce" + query);

  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
  ASSERT_EQ(request.outcome.failed.size(), 1u);
  EXPECT_FALSE(request.outcome.failed[0].empty());
  EXPECT_EQ(request.outcome.failed[0].find("secret"), std::string::npos) << request.outcome.failed[0];
}

TEST(CurlHttp, SilentServerTimesOut) {
  LibrarySession session;
  TestServer server([](const std::string&) { return std::nullopt; });
  Request request(server.url("/announce" + query), 1);

  const auto start = Clock::now();
  request.http->start();
  // The waits end on curl's timer, not in a busy loop.
  int passes = 0;
  // The comma expression counts each test of the condition, one before every pass and a final one.
  // Waits of up to 2 s need only a few for a 1 s timeout, while a spinning loop would far exceed
  // 50.
  ASSERT_TRUE(run_until(session, [&] { return passes++, request.outcome.signals() > 0; }));
  const double elapsed = seconds_since(start);

  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_LT(passes, 50);
  ASSERT_EQ(request.outcome.failed.size(), 1u);
  EXPECT_NE(request.outcome.failed[0].find("timed out"), std::string::npos) << request.outcome.failed[0];
}

TEST(CurlHttp, CloseSilencesTheRequest) {
  LibrarySession session;
  std::atomic<bool> answering{false};
  TestServer server([&](const std::string&) -> std::optional<std::string> {
    if (!answering)
      return std::nullopt;
    return answer("200 OK", "fresh");
  });
  Request request(server.url("/announce" + query), 1);

  request.http->start();
  // Waits until the server has the request, so that close() hits a transfer under way and not one
  // still connecting.
  ASSERT_TRUE(run_until(session, [&] { return server.requests() == 1; }));
  request.http->close();
  // Past the timeout, which would have failed the request.
  run_for(session, 1.5);
  EXPECT_EQ(request.outcome.signals(), 0);

  // The object starts again, and only the new request is heard of.
  answering = true;
  // The first stream is left behind, so "fresh" here can come only from the second request.
  std::stringstream second;
  request.http->set_stream(&second);
  request.http->start();
  ASSERT_TRUE(run_until(session, [&] { return request.outcome.signals() > 0; }));
  run_for(session, 0.2);
  EXPECT_EQ(request.outcome.done, 1);
  EXPECT_TRUE(request.outcome.failed.empty());
  EXPECT_EQ(second.str(), "fresh");
}

// The library deletes a tracker, and its Http object, when a handler of
// the tracker's failure removes the download.
TEST(CurlHttp, HandlerMayDeleteTheObject) {
  LibrarySession session;
  TestServer server([](const std::string&) { return answer("404 Not Found", ""); });
  // Held by pointer so that the handler can destroy the whole Request, its Outcome and stream
  // included, while the failure is being signalled.
  auto request = std::make_unique<Request>(server.url("/announce"));
  bool deleted = false;
  request->http->signal_failed().connect([&](const std::string&) {
    request.reset();
    deleted = true;
  });

  request->http->start();
  ASSERT_TRUE(run_until(session, [&] { return deleted; }));
  // Further passes run with the object gone, where anything the loop still kept for it would be
  // touched.
  run_for(session, 0.1);
}

TEST(CurlHttp, ObjectOutlivingTheSessionFailsAtOnce) {
  // Declared outside the block so that it is still alive once the session has been closed and
  // destroyed with its request unanswered.
  std::unique_ptr<Http> http;
  std::stringstream body;
  {
    LibrarySession session;
    TestServer server([](const std::string&) { return std::nullopt; });
    http.reset(Http::call_factory());
    http->set_url(server.url("/announce"));
    http->set_stream(&body);
    http->start();
    ASSERT_TRUE(run_until(session, [&] { return server.requests() == 1; }));
    session.close();
  }

  // Connected only now, so a signal from the interrupted first request is not counted and the
  // single message below belongs to the second start().
  Outcome outcome(*http);
  http->start();
  // No loop is left to run, so the failure has to be signalled from within start() itself.
  EXPECT_EQ(outcome.failed, std::vector<std::string>{"The HTTP client is shut down."});
}

// A question mark and what follows it up to the next space become "?…", wherever they stand in the
// text; one followed by a space or by the end is ordinary punctuation and stays.
TEST(CurlHttp, MaskQueries) {
  const std::pair<std::string, std::string> cases[] = {
    {"no query", "no query"},
    {"http://t.example/a?passkey=1 refused", "http://t.example/a?\u2026 refused"},
    {"two ?a=1 and ?b=2", "two ?\u2026 and ?\u2026"},
    {"why? because", "why? because"},
    {"at the end?", "at the end?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vandrel_cli::mask_queries(c.first), c.second) << c.first;
}

TEST(CurlMulti, OnePerProcess) {
  // Has to stay alive through the next line, since it is the existing instance that makes the
  // second construction throw.
  CurlMulti multi;
  EXPECT_THROW(CurlMulti(), vandrel::internal_error);
}

}  // namespace
