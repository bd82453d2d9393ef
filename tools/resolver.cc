#include "resolver.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "vandrel/poll.h"

namespace vandrel_cli {

typedef std::chrono::steady_clock resolver_clock;

// A request's outcome, waiting for the loop.
struct ResolverAnswer {
  uint64_t id;
  sockaddr_in address;  // valid when error is 0
  int error;
};

// What the loop, the time-out thread and the lookups share. Lookups hold it
// through a shared_ptr, so that one still running after the resolver is
// gone finds it closed and its result goes nowhere.
struct AsyncResolver::Shared {
  std::mutex mutex;
  std::condition_variable changed;  // a new deadline, or closing

  // Guarded by mutex:
  int fd = -1;       // the eventfd, written only while open
  bool open = true;  // false once the resolver is destroyed
  // The lookups still running, each with its deadline. In id order, which
  // is deadline order as every request has the same time-out.
  std::map<uint64_t, resolver_clock::time_point> running;
  std::vector<ResolverAnswer> answers;  // for the next event_read()

  // Queues an answer and makes the eventfd readable; mutex held.
  void post(const ResolverAnswer& answer);
  // Answers each lookup still running at its deadline with EAI_AGAIN,
  // until closed.
  void watch_deadlines();
};

void
AsyncResolver::Shared::post(const ResolverAnswer& answer) {
  if (!open)
    return;
  answers.push_back(answer);

  // Fails only when the counter is at its maximum, readable already.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
}

void
AsyncResolver::Shared::watch_deadlines() {
  std::unique_lock<std::mutex> lock(mutex);

  while (open) {
    if (running.empty()) {
      changed.wait(lock);
      continue;
    }
    // A copy: the entry may go while the lock is released.
    const resolver_clock::time_point deadline = running.begin()->second;
    changed.wait_until(lock, deadline);

    const resolver_clock::time_point now = resolver_clock::now();
    while (open && !running.empty() && running.begin()->second <= now) {
      post(ResolverAnswer{running.begin()->first, sockaddr_in(), EAI_AGAIN});
      running.erase(running.begin());
    }
  }
}

void
AsyncResolver::run_lookup(std::shared_ptr<Shared> shared, LookupFunction lookup, uint64_t id, std::string host,
                          int family, int socktype) {
  ResolverAnswer answer{id, sockaddr_in(), 0};
  try {
    answer.error = lookup(host, family, socktype, &answer.address);
  } catch (...) {
    answer.error = EAI_FAIL;
  }

  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->running.erase(id) != 0)
    shared->post(answer);
}

int
system_lookup(const std::string& host, int family, int socktype, sockaddr_in* out) {
  if (family != AF_INET && family != AF_UNSPEC)
    return EAI_FAMILY;

  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = socktype;

  addrinfo* result = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (error != 0)
    return error;

  int found = EAI_NONAME;
  for (const addrinfo* at = result; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(out, at->ai_addr, sizeof(sockaddr_in));
      found = 0;
      break;
    }
  }
  ::freeaddrinfo(result);
  return found;
}

AsyncResolver::AsyncResolver(vandrel::Poll* poll, std::chrono::milliseconds timeout, LookupFunction lookup)
    : m_poll(poll),
      m_timeout(timeout),
      m_lookup(std::move(lookup)),
      m_shared(std::make_shared<Shared>()) {
  m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_fd < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd");
  m_shared->fd = m_fd;

  try {
    m_poll->open(this);
  } catch (...) {
    close_descriptor();
    throw;
  }
  try {
    m_poll->insert_read(this);
    m_timer = std::thread(&Shared::watch_deadlines, m_shared.get());
  } catch (...) {
    m_poll->remove_read(this);
    m_poll->close(this);
    close_descriptor();
    throw;
  }
}

AsyncResolver::~AsyncResolver() noexcept(false) {
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->open = false;
    m_shared->running.clear();
    m_shared->answers.clear();
  }
  m_shared->changed.notify_all();
  m_timer.join();

  m_poll->remove_read(this);
  m_poll->close(this);
  close_descriptor();
}

void
AsyncResolver::close_descriptor() {
  ::close(m_fd);
  m_fd = -1;
}

AsyncResolver::result_slot*
AsyncResolver::resolve(const char* host, int family, int socktype, result_slot slot) {
  const uint64_t id = m_nextId++;
  result_slot* handle = &m_requests.emplace(id, std::move(slot)).first->second;

  // Refused here rather than left to name services, some of which take an
  // empty name for the local host.
  if (host == nullptr || *host == '\0') {
    post_now(id, EAI_NONAME);
    return handle;
  }

  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->running.emplace(id, resolver_clock::now() + m_timeout);
  }
  m_shared->changed.notify_all();

  try {
    std::thread(&AsyncResolver::run_lookup, m_shared, m_lookup, id, std::string(host), family, socktype).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->running.erase(id);
    m_shared->post(ResolverAnswer{id, sockaddr_in(), EAI_AGAIN});
  }
  return handle;
}

void
AsyncResolver::post_now(uint64_t id, int error) {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->post(ResolverAnswer{id, sockaddr_in(), error});
}

void
AsyncResolver::event_read() {
  // A non-blocking eventfd: one read empties the counter, or finds it
  // empty already.
  uint64_t count;
  [[maybe_unused]] const ssize_t drained = ::read(m_fd, &count, sizeof(count));

  std::vector<ResolverAnswer> answers;
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    answers.swap(m_shared->answers);
  }

  for (const ResolverAnswer& answer : answers) {
    auto request = m_requests.find(answer.id);
    if (request == m_requests.end())
      continue;

    // The callee may resolve again, or drop what owns the slot.
    const result_slot slot = request->second;
    m_requests.erase(request);

    if (slot.empty() || slot.blocked())
      continue;
    if (answer.error == 0)
      slot(reinterpret_cast<const sockaddr*>(&answer.address), 0);
    else
      slot(nullptr, answer.error);
  }
}

}  // namespace vandrel_cli
