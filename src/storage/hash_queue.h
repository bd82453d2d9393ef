#ifndef VANDREL_STORAGE_HASH_QUEUE_H
#define VANDREL_STORAGE_HASH_QUEUE_H

#include <cstdint>

namespace vandrel {

// The global queue of chunks waiting to be hashed, with its pacing
// settings. Nothing is queued yet; it keeps the settings.
class HashQueue {
public:
  HashQueue() = default;
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  uint32_t read_ahead() const { return m_readAhead; }
  void set_read_ahead(uint32_t bytes) { m_readAhead = bytes; }

  uint32_t interval() const { return m_interval; }
  void set_interval(uint32_t usec) { m_interval = usec; }

  uint32_t max_tries() const { return m_maxTries; }
  void set_max_tries(uint32_t tries) { m_maxTries = tries; }

  // Drops every queued chunk.
  void clear() {}

private:
  uint32_t m_readAhead = 10485760;  // bytes
  uint32_t m_interval = 5000;       // microseconds between hashing slices
  uint32_t m_maxTries = 5;
};

} // namespace vandrel

#endif
