#ifndef VANDREL_TOOLS_RESOLVER_H
#define VANDREL_TOOLS_RESOLVER_H

// The client's resolver of host names for the library (UDP trackers, DHT
// bootstrap nodes): each lookup runs on a thread of its own, and the answer
// comes back to the library's thread through a descriptor of the library's
// poll, so that a slow name service never stalls the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>

#include "vandrel/connection_manager.h"
#include "vandrel/event.h"

namespace vandrel {
class Poll;
}

namespace vandrel_cli {

// Looks up (host, family, socket type) and fills out with the first IPv4
// address; returns 0, or the getaddrinfo() error code. May take any time
// and is called on a worker thread: it must only touch what it owns.
typedef std::function<int(const std::string& host, int family, int socktype, sockaddr_in* out)> LookupFunction;

// getaddrinfo() with the family and socket type asked, keeping the first
// IPv4 address; EAI_NONAME when the name has none, EAI_FAMILY when the
// family asked is neither AF_INET nor AF_UNSPEC.
int system_lookup(const std::string& host, int family, int socktype, sockaddr_in* out);

// An asynchronous ConnectionManager resolver; install resolve() with
// ConnectionManager::set_resolver().
//
// Every request is answered exactly once, unless its slot is disconnected
// first, and always from event_read(), in a pass of the poll, after
// resolve() has returned: with the address (port 0) and 0, or with null and
// the lookup's error, EAI_NONAME for a null or empty host name, and
// EAI_AGAIN for a lookup that has not finished within the time-out (its
// result is dropped when it comes). The slot a request is answered with is
// a copy taken when the answer is given, so the request is forgotten before
// its callee runs and may start new ones.
//
// Lookups that have not finished hold only a shared part that outlives the
// resolver; destroying the resolver drops every pending request without
// waiting for them.
class AsyncResolver : public vandrel::Event {
public:
  typedef vandrel::ConnectionManager::slot_resolver_result_type result_slot;

  static constexpr std::chrono::milliseconds default_timeout{15000};

  // Opens an eventfd and registers it with poll for reading, and starts the
  // thread that watches the time-outs. Throws std::system_error when either
  // cannot be made, and what poll throws for the descriptor.
  explicit AsyncResolver(vandrel::Poll* poll, std::chrono::milliseconds timeout = default_timeout,
                         LookupFunction lookup = system_lookup);
  // Removes the descriptor from the poll, which must still exist, and
  // closes it; pending requests are never answered.
  ~AsyncResolver() noexcept(false) override;

  // The library's resolver slot. Returns the request's stored slot, which
  // stays valid until the request is answered or the resolver destroyed.
  // When no worker thread can be started, the request is answered with
  // EAI_AGAIN as a failed lookup would be.
  result_slot* resolve(const char* host, int family, int socktype, result_slot slot);

  // Requests not answered yet, disconnected ones included.
  size_t pending() const { return m_requests.size(); }

  // Gives the answers that arrived, skipping requests whose slot is empty
  // or blocked.
  void event_read() override;
  void event_write() override {}
  void event_error() override {}

private:
  struct Shared;

  // A worker thread's whole work: the result counts only while the request
  // is still running, neither timed out nor dropped with the resolver.
  static void run_lookup(std::shared_ptr<Shared> shared, LookupFunction lookup, uint64_t id, std::string host,
                         int family, int socktype);

  // Answers request id from event_read() once the loop has returned to the
  // poll.
  void post_now(uint64_t id, int error);
  void close_descriptor();

  vandrel::Poll* m_poll;
  std::chrono::milliseconds m_timeout;
  LookupFunction m_lookup;
  std::shared_ptr<Shared> m_shared;
  std::thread m_timer;

  uint64_t m_nextId = 1;
  std::map<uint64_t, result_slot> m_requests;  // stable nodes: the handles given out
};

}  // namespace vandrel_cli

#endif
