#include "vandrel/poll_select.h"

#include <algorithm>

#include "core/socket_set.h"
#include "vandrel/event.h"
#include "vandrel/exceptions.h"

namespace vandrel {

// Marks every event of the set in fds; returns the highest descriptor marked.
// Descriptors were checked on insert, but a subclass may have changed m_fd
// since; FD_SET must never see one outside the fd_set.
static unsigned int
poll_mark(SocketSet* set, fd_set* fds) {
  unsigned int highest = 0;

  set->prepare();

  for (SocketSet::size_type pos = 0; pos < set->size(); ++pos) {
    Event* event = (*set)[pos];

    if (event == nullptr)
      throw internal_error("poll_mark: s == NULL");
    if (event->get_file_desc() < 0)
      throw internal_error("poll_mark: s->fd < 0");
    if (static_cast<uint32_t>(event->get_file_desc()) >= set->open_max())
      throw internal_error("poll_mark: s->fd >= open_max");

    FD_SET(event->get_file_desc(), fds);
    highest = std::max(highest, static_cast<unsigned int>(event->get_file_desc()));
  }

  return highest;
}

// Calls the handler of every event whose bit is set. Handlers may erase
// and insert: only the positions present at the start are walked, each read
// again when reached, and nothing moves until the next prepare().
static void
poll_check(SocketSet* set, fd_set* fds, void (Event::*handler)()) {
  set->prepare();

  SocketSet::size_type last = set->size();

  for (SocketSet::size_type pos = 0; pos < last && pos < set->size(); ++pos) {
    Event* event = (*set)[pos];

    if (event == nullptr)
      continue;
    if (event->get_file_desc() < 0)
      throw internal_error("poll_check: s->fd < 0");
    if (static_cast<uint32_t>(event->get_file_desc()) >= set->open_max())
      throw internal_error("poll_check: s->fd >= open_max");

    if (FD_ISSET(event->get_file_desc(), fds))
      (event->*handler)();
  }
}

PollSelect*
PollSelect::create(int max_open_sockets) {
  if (max_open_sockets < 1)
    throw internal_error("PollSelect::set_open_max(...) received an invalid value");

  // FD_SET on a descriptor of FD_SETSIZE or above writes past the fd_set.
  if (max_open_sockets > FD_SETSIZE)
    max_open_sockets = FD_SETSIZE;

  return new PollSelect(static_cast<uint32_t>(max_open_sockets));
}

PollSelect::PollSelect(uint32_t open_max)
    : m_readSet(new SocketSet(open_max)),
      m_writeSet(new SocketSet(open_max)),
      m_errorSet(new SocketSet(open_max)) {}

PollSelect::~PollSelect() noexcept(false) {
  m_readSet->prepare();
  m_writeSet->prepare();
  m_errorSet->prepare();

  bool empty = m_readSet->empty() && m_writeSet->empty() && m_errorSet->empty();

  delete m_readSet;
  delete m_writeSet;
  delete m_errorSet;

  if (!empty)
    throw internal_error("PollSelect::~PollSelect() called but the sets are not empty");
}

uint32_t
PollSelect::open_max() const {
  return m_readSet->open_max();
}

unsigned int
PollSelect::fdset(fd_set* read_set, fd_set* write_set, fd_set* error_set) {
  unsigned int highest = poll_mark(m_readSet, read_set);

  highest = std::max(highest, poll_mark(m_writeSet, write_set));
  return std::max(highest, poll_mark(m_errorSet, error_set));
}

void
PollSelect::perform(fd_set* read_set, fd_set* write_set, fd_set* error_set) {
  poll_check(m_errorSet, error_set, &Event::event_error);
  poll_check(m_readSet, read_set, &Event::event_read);
  poll_check(m_writeSet, write_set, &Event::event_write);
}

bool
PollSelect::is_inserted(Event* event) const {
  return m_readSet->has(event) || m_writeSet->has(event) || m_errorSet->has(event);
}

void
PollSelect::open(Event* event) {
  if (static_cast<uint32_t>(event->get_file_desc()) >= open_max())
    throw internal_error("Tried to add a socket to PollSelect that is larger than PollSelect::get_open_max()");

  if (is_inserted(event))
    throw internal_error("PollSelect::open(...) called on an inserted event");
}

void
PollSelect::close(Event* event) {
  if (static_cast<uint32_t>(event->get_file_desc()) >= open_max())
    throw internal_error("PollSelect::close(...) called with an invalid file descriptor");

  if (is_inserted(event))
    throw internal_error("PollSelect::close(...) called on an inserted event");
}

// All three sets share one bound, so a bad descriptor throws from the first
// erase before any set has changed.
void
PollSelect::closed(Event* event) {
  m_readSet->erase(event);
  m_writeSet->erase(event);
  m_errorSet->erase(event);
}

bool
PollSelect::in_read(Event* event) {
  return m_readSet->has(event);
}
bool
PollSelect::in_write(Event* event) {
  return m_writeSet->has(event);
}
bool
PollSelect::in_error(Event* event) {
  return m_errorSet->has(event);
}

void
PollSelect::insert_read(Event* event) {
  m_readSet->insert(event);
}
void
PollSelect::insert_write(Event* event) {
  m_writeSet->insert(event);
}
void
PollSelect::insert_error(Event* event) {
  m_errorSet->insert(event);
}

void
PollSelect::remove_read(Event* event) {
  m_readSet->erase(event);
}
void
PollSelect::remove_write(Event* event) {
  m_writeSet->erase(event);
}
void
PollSelect::remove_error(Event* event) {
  m_errorSet->erase(event);
}

}  // namespace vandrel
