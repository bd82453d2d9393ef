#include "vandrel/poll_kqueue.h"

#include "vandrel/exceptions.h"

// Built without kqueue support: the client falls back to PollSelect when
// create() returns null, and anything that needs a live poll throws.

namespace vandrel {

static const char* const disabled_message = "An PollKQueue function was called, but it is disabled.";

PollKQueue*
PollKQueue::create(int) {
  return nullptr;
}

PollKQueue::PollKQueue(int, int, int) {
  throw internal_error(disabled_message);
}

int
PollKQueue::poll(int) {
  throw internal_error(disabled_message);
}
void
PollKQueue::perform() {
  throw internal_error(disabled_message);
}
uint32_t
PollKQueue::open_max() const {
  throw internal_error(disabled_message);
}
bool
PollKQueue::in_read(Event*) {
  throw internal_error(disabled_message);
}
bool
PollKQueue::in_write(Event*) {
  throw internal_error(disabled_message);
}
bool
PollKQueue::in_error(Event*) {
  throw internal_error(disabled_message);
}

void
PollKQueue::open(Event*) {}
void
PollKQueue::close(Event*) {}
void
PollKQueue::closed(Event*) {}
void
PollKQueue::insert_read(Event*) {}
void
PollKQueue::insert_write(Event*) {}
void
PollKQueue::insert_error(Event*) {}
void
PollKQueue::remove_read(Event*) {}
void
PollKQueue::remove_write(Event*) {}
void
PollKQueue::remove_error(Event*) {}

}  // namespace vandrel
