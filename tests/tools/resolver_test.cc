// The client's resolver: lookups run off the loop and are answered on it,
// once, after the call has returned, within the time-out; abandoned
// requests and late results reach no one.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "resolver.h"
#include "session.h"
#include "support/library.h"
#include "vandrel/connection_manager.h"
#include "vandrel/library.h"

using vandrel_cli::AsyncResolver;
using vandrel_cli::LookupFunction;
using namespace std::chrono_literals;

namespace {

typedef std::chrono::steady_clock test_clock;

// What the slot of one request saw.
struct Answer {
  int calls = 0;
  std::string address;  // dotted, or empty for null
  int error = -1;
  bool before_return = false;  // called inside resolve()
  bool off_the_loop = false;   // called from another thread
};

// A result slot that records into answer; *returned is set once the call
// that took it has returned.
AsyncResolver::result_slot
recorder(Answer* answer, std::shared_ptr<bool> returned) {
  const std::thread::id loop = std::this_thread::get_id();
  return [answer, returned, loop](const sockaddr* sa, int error) {
    ++answer->calls;
    answer->error = error;
    answer->before_return = !*returned;
    answer->off_the_loop = std::this_thread::get_id() != loop;
    answer->address.clear();
    if (sa != nullptr) {
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
      answer->address = text;
    }
  };
}

// A lookup that takes delay and finds 10.0.0.1; it counts in *finished the
// lookups that have returned. It owns what it touches, as it may outlive
// the test.
LookupFunction
sleeping_lookup(std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> finished = nullptr) {
  return [delay, finished](const std::string&, int, int, sockaddr_in* out) {
    std::this_thread::sleep_for(delay);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(0x0a000001);
    if (finished)
      ++*finished;
    return 0;
  };
}

class AsyncResolverTest : public LibraryTest {
protected:
  AsyncResolver::result_slot* resolve(AsyncResolver& resolver, const char* host, Answer* answer) {
    auto returned = std::make_shared<bool>(false);
    AsyncResolver::result_slot* handle = resolver.resolve(host, AF_INET, SOCK_DGRAM, recorder(answer, returned));
    *returned = true;
    return handle;
  }
};

TEST_F(AsyncResolverTest, AnswersRealLookupsOnTheLoop) {
  AsyncResolver resolver(m_poll);

  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Answer answer;
    EXPECT_NE(resolve(resolver, host, &answer), nullptr);
    EXPECT_EQ(answer.calls, 0);

    ASSERT_TRUE(run_until([&] { return answer.calls != 0; }));
    EXPECT_EQ(answer.address, "127.0.0.1");
    EXPECT_EQ(answer.error, 0);
    EXPECT_FALSE(answer.before_return);
    EXPECT_FALSE(answer.off_the_loop);
    EXPECT_EQ(resolver.pending(), 0u);
  }
}

// Two lookups of two seconds each: the loop keeps its pace meanwhile and
// both answers come after about two seconds, not four.
TEST_F(AsyncResolverTest, SlowLookupsLeaveTheLoopRunning) {
  AsyncResolver resolver(m_poll, 10s, sleeping_lookup(2s));
  Answer first, second;

  const test_clock::time_point start = test_clock::now();
  resolve(resolver, "slow.example", &first);
  resolve(resolver, "slower.example", &second);
  EXPECT_LT(test_clock::now() - start, 200ms);

  int passes = 0;
  test_clock::duration longest_pass{};
  while ((first.calls == 0 || second.calls == 0) && test_clock::now() - start < 5s) {
    const test_clock::time_point before = test_clock::now();
    run_pass(10);
    longest_pass = std::max(longest_pass, test_clock::now() - before);
    ++passes;
  }
  const test_clock::duration took = test_clock::now() - start;

  EXPECT_EQ(first.address, "10.0.0.1");
  EXPECT_EQ(second.address, "10.0.0.1");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_GT(passes, 20);
  EXPECT_LT(longest_pass, 500ms);
}

TEST_F(AsyncResolverTest, TimesOutOnceAndDropsTheLateResult) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  AsyncResolver resolver(m_poll, 300ms, sleeping_lookup(1s, finished));
  Answer answer;

  const test_clock::time_point start = test_clock::now();
  resolve(resolver, "stuck.example", &answer);
  ASSERT_TRUE(run_until([&] { return answer.calls != 0; }));
  const test_clock::duration took = test_clock::now() - start;

  EXPECT_EQ(answer.address, "");
  EXPECT_EQ(answer.error, EAI_AGAIN);
  EXPECT_FALSE(answer.off_the_loop);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 900ms);
  EXPECT_EQ(resolver.pending(), 0u);

  // The lookup ends after all, and the loop runs on past it.
  ASSERT_TRUE(run_until([&] { return *finished != 0; }));
  for (int i = 0; i < 5; ++i)
    run_pass(20);
  EXPECT_EQ(answer.calls, 1);
}

TEST_F(AsyncResolverTest, DisconnectedRequestsAreNeverCalled) {
  AsyncResolver resolver(m_poll, 10s, sleeping_lookup(100ms));
  Answer dropped_lookup, dropped_empty, kept;

  resolve(resolver, "dropped.example", &dropped_lookup)->disconnect();
  resolve(resolver, "", &dropped_empty)->disconnect();
  resolve(resolver, "kept.example", &kept);

  ASSERT_TRUE(run_until([&] { return resolver.pending() == 0; }));
  EXPECT_EQ(dropped_lookup.calls, 0);
  EXPECT_EQ(dropped_empty.calls, 0);
  EXPECT_EQ(kept.calls, 1);
}

// The lookup is left running, holding nothing of the resolver's, and the
// descriptor leaves the poll, which TearDown() deletes.
TEST_F(AsyncResolverTest, DestroyedPromptlyWithAStuckLookup) {
  auto resolver = std::make_unique<AsyncResolver>(m_poll, 10s, sleeping_lookup(5s));
  Answer answer;
  resolve(*resolver, "stuck.example", &answer);
  run_pass(20);

  const test_clock::time_point start = test_clock::now();
  resolver.reset();
  EXPECT_LT(test_clock::now() - start, 500ms);
  EXPECT_EQ(answer.calls, 0);
}

TEST_F(AsyncResolverTest, GivesTheErrorOfAFailedLookup) {
  auto lookups = std::make_shared<std::atomic<int>>(0);
  AsyncResolver resolver(m_poll, 10s, [lookups](const std::string& host, int, int, sockaddr_in*) -> int {
    ++*lookups;
    if (host == "throws.example")
      throw std::runtime_error("lookup failed");
    return EAI_FAIL;
  });

  struct Case {
    const char* host;
    int error;
  } cases[] = {
    {nullptr, EAI_NONAME},
    {"", EAI_NONAME},
    {"fails.example", EAI_FAIL},
    {"throws.example", EAI_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host == nullptr ? "null" : c.host);
    Answer answer;
    EXPECT_NE(resolve(resolver, c.host, &answer), nullptr);

    ASSERT_TRUE(run_until([&] { return answer.calls != 0; }));
    EXPECT_EQ(answer.address, "");
    EXPECT_EQ(answer.error, c.error);
    EXPECT_FALSE(answer.before_return);
  }
  // Empty names never reach the name service.
  EXPECT_EQ(*lookups, 2);
}

TEST(SystemLookup, KeepsToIPv4) {
  sockaddr_in address{};
  EXPECT_EQ(vandrel_cli::system_lookup("127.0.0.1", AF_INET6, SOCK_DGRAM, &address), EAI_FAMILY);
  ASSERT_EQ(vandrel_cli::system_lookup("127.0.0.1", AF_UNSPEC, SOCK_DGRAM, &address), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(address.sin_port, 0);
}

// The session's library resolves through an AsyncResolver, and closing it
// with a lookup pending calls no one.
TEST(LibrarySession, ResolvesOffTheLoop) {
  vandrel_cli::LibrarySession session;
  Answer answer;
  auto returned = std::make_shared<bool>(false);
  EXPECT_NE(
    vandrel::connection_manager()->slot_resolver()("127.0.0.1", AF_INET, SOCK_DGRAM, recorder(&answer, returned)),
    nullptr);
  *returned = true;

  for (int i = 0; i < 100 && answer.calls == 0; ++i)
    session.run_once(20000);
  EXPECT_EQ(answer.address, "127.0.0.1");

  Answer pending;
  vandrel::connection_manager()->slot_resolver()("127.0.0.1", AF_INET, SOCK_DGRAM, recorder(&pending, returned));
  session.close();
  EXPECT_EQ(pending.calls, 0);
}

}  // namespace
