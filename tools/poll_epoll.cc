/*
 * Reports descriptor readiness to events through one epoll instance, keeping beside it a table
 * indexed by descriptor that says which event holds which interests. Inserting or removing an
 * interest changes both the table and the kernel's set, and a pass then waits once and walks the
 * returned list three times, for error, read and write. Handlers may change the table in the
 * middle of a pass, so each walk looks interests up again instead of relying on what was true when
 * the wait ended.
 */
#include "poll_epoll.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "vandrel/event.h"
#include "vandrel/exceptions.h"

namespace vandrel_cli {
namespace {

// Ready events taken from the kernel in one pass; more wait for the next,
// and epoll hands them out in turn.
constexpr int max_ready = 1024;

constexpr uint32_t hang_up = EPOLLHUP | EPOLLERR;

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
std::string
system_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

EpollPoll::EpollPoll(uint32_t open_max) : m_fd(-1), m_openMax(open_max), m_ready(max_ready) {
  // Checked before the epoll descriptor exists: a constructor that throws gets no destructor call
  // to close it.
  if (open_max < 1)
    throw vandrel::internal_error("EpollPoll::EpollPoll(...) received an invalid descriptor limit");

  m_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_fd < 0)
    throw vandrel::resource_error(system_text("Could not create an epoll descriptor"));
}

EpollPoll::~EpollPoll() noexcept(false) {
  ::close(m_fd);

  if (std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.interest != 0; }))
    throw vandrel::internal_error("EpollPoll::~EpollPoll() called but an event is still inserted");
}

EpollPoll::Entry&
EpollPoll::entry(vandrel::Event* event, const char* text) {
  const int fd = event->get_file_desc();

  if (fd < 0 || static_cast<uint32_t>(fd) >= m_openMax)
    throw vandrel::internal_error(text);

  // Grows at least twofold, capped at the limit: with 600 entries and a limit of 1024, descriptor
  // 700 asks for max(701, 1200) and gets 1024. Growth moves the entries, so a reference returned
  // earlier must not be used after another call here.
  if (static_cast<size_t>(fd) >= m_entries.size())
    m_entries.resize(std::min<size_t>(std::max<size_t>(fd + 1, m_entries.size() * 2), m_openMax));

  return m_entries[fd];
}

bool
EpollPoll::has(vandrel::Event* event, uint32_t bit) const {
  const int fd = event->get_file_desc();

  if (fd < 0 || static_cast<size_t>(fd) >= m_entries.size())
    return false;

  const Entry& e = m_entries[fd];
  // The pointer stays behind when interests are dropped, so a match counts only together with the
  // bit.
  return e.event == event && (e.interest & bit) != 0;
}

void
EpollPoll::open(vandrel::Event* event) {
  const Entry& e = entry(event, "EpollPoll::open(...) received a descriptor not below open_max()");

  if (e.interest != 0)
    throw vandrel::internal_error("EpollPoll::open(...) called on an inserted descriptor");
}

void
EpollPoll::close(vandrel::Event* event) {
  const Entry& e = entry(event, "EpollPoll::close(...) received a descriptor not below open_max()");

  if (e.interest != 0)
    throw vandrel::internal_error("EpollPoll::close(...) called on an inserted descriptor");
}

void
EpollPoll::closed(vandrel::Event* event) {
  Entry& e = entry(event, "EpollPoll::closed(...) received a descriptor not below open_max()");

  // If the number already belongs to another event, that event's interests stay.
  if (e.event == event)
    e.interest = 0;
}

void
EpollPoll::insert(vandrel::Event* event, uint32_t bit) {
  Entry& e = entry(event, "EpollPoll::insert(...) received a descriptor not below open_max()");

  if (e.interest != 0 && e.event != event)
    throw vandrel::internal_error("EpollPoll::insert(...) called for a descriptor another event holds");
  if (e.interest & bit)
    return;

  const uint32_t before = e.interest;
  // Epoll is told first, from a temporary entry: if it refuses, the exception leaves the table as
  // it was.
  update(event->get_file_desc(), Entry{event, before | bit, 0}, before);
  e.event = event;
  e.interest |= bit;

  if (m_inPass) {
    // Tested before the bit is set, so a descriptor given two fresh interests is listed once.
    if (e.fresh == 0)
      m_freshDescriptors.push_back(event->get_file_desc());
    e.fresh |= bit;
  }
}

void
EpollPoll::remove(vandrel::Event* event, uint32_t bit) {
  Entry& e = entry(event, "EpollPoll::remove(...) received a descriptor not below open_max()");

  if (e.event != event || !(e.interest & bit))
    return;

  const uint32_t before = e.interest;
  e.interest &= ~bit;
  update(event->get_file_desc(), e, before);
}

void
EpollPoll::update(int fd, const Entry& e, uint32_t before) {
  epoll_event change = {};
  change.data.fd = fd;
  // Hang-ups and errors are not requested because epoll reports them regardless.
  change.events = ((e.interest & interest_read) ? uint32_t(EPOLLIN) : 0) |
                  ((e.interest & interest_write) ? uint32_t(EPOLLOUT) : 0) |
                  ((e.interest & interest_error) ? uint32_t(EPOLLPRI) : 0);

  // Going from 0 to 0x1 adds the descriptor, 0x1 to 0x3 modifies it, and 0x1 to 0 deletes it.
  const int operation = e.interest == 0 ? EPOLL_CTL_DEL : before == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;

  if (::epoll_ctl(m_fd, operation, fd, &change) == 0)
    return;
  if (errno == ENOMEM || errno == ENOSPC)
    throw vandrel::resource_error(system_text("Could not watch a descriptor"));
  throw vandrel::internal_error(system_text("EpollPoll: epoll_ctl failed"));
}

void
EpollPoll::perform(int timeout_ms) {
  const int ready = ::epoll_wait(m_fd, m_ready.data(), max_ready, timeout_ms);

  if (ready < 0) {
    if (errno == EINTR)
      return;
    throw vandrel::internal_error(system_text("EpollPoll: epoll_wait failed"));
  }

  // Fresh bits belong to one pass, whatever a handler throws.
  struct Pass {
    EpollPoll* poll;
    explicit Pass(EpollPoll* p) : poll(p) { poll->m_inPass = true; }
    ~Pass() {
      // These indexes stay in range, as the table never shrinks.
      for (int fd : poll->m_freshDescriptors)
        poll->m_entries[fd].fresh = 0;
      poll->m_freshDescriptors.clear();
      poll->m_inPass = false;
    }
  } pass(this);

  dispatch(ready, interest_error, EPOLLPRI, &vandrel::Event::event_error);
  dispatch(ready, interest_read, EPOLLIN | hang_up, &vandrel::Event::event_read);
  dispatch(ready, interest_write, EPOLLOUT | hang_up, &vandrel::Event::event_write);
}

void
EpollPoll::dispatch(int ready, uint32_t bit, uint32_t flags, void (vandrel::Event::*handler)()) {
  for (int i = 0; i < ready; ++i) {
    const int fd = m_ready[i].data.fd;
    const Entry& e = m_entries[fd];
    // With interest 0x3 and fresh 0x2, live is 0x1: only the read handler can run in this pass.
    const uint32_t live = e.interest & ~e.fresh;

    uint32_t wanted = flags;
    if (bit == interest_error && !(live & (interest_read | interest_write)))
      wanted |= hang_up;

    // The handler call must stay the last use of the entry, since a handler that inserts a higher
    // descriptor can reallocate the table.
    if ((live & bit) && (m_ready[i].events & wanted))
      (e.event->*handler)();
  }
}

}  // namespace vandrel_cli
