#ifndef VANDREL_POLL_H
#define VANDREL_POLL_H

// The event multiplexer the library registers its sockets with. The client
// passes one to initialize(): the library's PollSelect or its own
// implementation of this interface.
//
// The library drives each socket as: open(), then inserts and removes as its
// interest changes, then all three removes and close(), and only then closes
// the descriptor.

#include <cstdint>

#include "vandrel/export.h"

namespace vandrel {

class Event;

class VANDREL_EXPORT Poll {
public:
  Poll() = default;
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

  // Implementations may check that nothing is still registered and throw.
  virtual ~Poll() noexcept(false) {}

  // The number of descriptors this poll handles; every descriptor given to
  // it must be below this.
  virtual uint32_t open_max() const = 0;

  // The event's descriptor is about to be used; it is in no set yet.
  virtual void open(Event* event) = 0;
  // The event's descriptor is about to be closed; it must be in no set.
  virtual void close(Event* event) = 0;
  // The event's descriptor was closed elsewhere: drop it from every set.
  virtual void closed(Event* event) = 0;

  // Whether the event is in the read, write or error set.
  virtual bool in_read(Event* event) = 0;
  virtual bool in_write(Event* event) = 0;
  virtual bool in_error(Event* event) = 0;

  // Adds the event to that set; no effect when it is already there.
  virtual void insert_read(Event* event) = 0;
  virtual void insert_write(Event* event) = 0;
  virtual void insert_error(Event* event) = 0;

  // Removes the event from that set; no effect when it is absent.
  virtual void remove_read(Event* event) = 0;
  virtual void remove_write(Event* event) = 0;
  virtual void remove_error(Event* event) = 0;
};

}  // namespace vandrel

#endif
