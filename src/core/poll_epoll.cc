#include "vandrel/poll_epoll.h"

#include "vandrel/exceptions.h"

// Built without epoll support: the client falls back to PollSelect when
// create() returns null, and anything that needs a live poll throws.

namespace vandrel {

static const char* const disabled_message = "An PollEPoll function was called, but it is disabled.";

PollEPoll*
PollEPoll::create(int) {
  return nullptr;
}

PollEPoll::PollEPoll(int, int, int) {
  throw internal_error(disabled_message);
}

int
PollEPoll::poll(int) {
  throw internal_error(disabled_message);
}
void
PollEPoll::perform() {
  throw internal_error(disabled_message);
}
uint32_t
PollEPoll::open_max() const {
  throw internal_error(disabled_message);
}
bool
PollEPoll::in_read(Event*) {
  throw internal_error(disabled_message);
}
bool
PollEPoll::in_write(Event*) {
  throw internal_error(disabled_message);
}
bool
PollEPoll::in_error(Event*) {
  throw internal_error(disabled_message);
}

void
PollEPoll::open(Event*) {}
void
PollEPoll::close(Event*) {}
void
PollEPoll::closed(Event*) {}
void
PollEPoll::insert_read(Event*) {}
void
PollEPoll::insert_write(Event*) {}
void
PollEPoll::insert_error(Event*) {}
void
PollEPoll::remove_read(Event*) {}
void
PollEPoll::remove_write(Event*) {}
void
PollEPoll::remove_error(Event*) {}

}  // namespace vandrel
