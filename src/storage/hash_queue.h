#ifndef VANDREL_STORAGE_HASH_QUEUE_H
#define VANDREL_STORAGE_HASH_QUEUE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <sigc++/functors/slot.h>

#include "storage/chunk_handle.h"
#include "ulex/priority_queue.h"

namespace vandrel {

class DownloadWrapper;
class HashChunk;

// One chunk waiting in the hash queue and the download that queued it. It
// owns the chunk's hashing state, so it moves and is not copied.
class HashQueueNode {
public:
  typedef const DownloadWrapper* id_type;
  // Receives the handle and the 20-byte digest, or null when the chunk was
  // taken off the queue unhashed.
  typedef sigc::slot<void, ChunkHandle, const char*> slot_done_type;
  // Receives the handle and the storage error's text when the chunk's
  // mapping faulted while it was hashed.
  typedef sigc::slot<void, ChunkHandle, const std::string&> slot_error_type;

  HashQueueNode(std::unique_ptr<HashChunk> chunk, id_type id, const slot_done_type& done, const slot_error_type& error);
  ~HashQueueNode();
  HashQueueNode(HashQueueNode&&);
  HashQueueNode& operator=(HashQueueNode&&);
  HashQueueNode(const HashQueueNode&) = delete;
  HashQueueNode& operator=(const HashQueueNode&) = delete;

  id_type id() const { return m_id; }
  uint32_t get_index() const;

  HashChunk* hash_chunk() const { return m_chunk.get(); }
  const slot_done_type& slot_done() const { return m_slotDone; }
  const slot_error_type& slot_error() const { return m_slotError; }

  // The first time, advises the system to read the rest of the chunk
  // ahead; every time, returns the bytes not hashed yet.
  uint32_t call_willneed();

private:
  std::unique_ptr<HashChunk> m_chunk;
  bool m_willneed = false;
  id_type m_id;
  slot_done_type m_slotDone;
  slot_error_type m_slotError;
};

// The library-wide queue of chunks to hash, served first come first served
// by a scheduled task that hashes only what is resident, asks the system to
// read ahead, and comes back after an interval until the chunk is done or
// the try limit forces the rest through.
class HashQueue : private std::deque<HashQueueNode> {
public:
  typedef std::deque<HashQueueNode> base_type;
  typedef HashQueueNode::id_type id_type;
  typedef HashQueueNode::slot_done_type slot_done_type;
  typedef HashQueueNode::slot_error_type slot_error_type;

  using base_type::empty;
  using base_type::size;

  HashQueue();
  // Deletes what is left without answering it.
  ~HashQueue();

  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // Bytes from the front of the queue that the system is asked to read
  // ahead.
  uint32_t read_ahead() const { return m_readAhead; }
  void set_read_ahead(uint32_t bytes) { m_readAhead = bytes; }

  // Microseconds between hashing slices while the front chunk is not
  // resident.
  uint32_t interval() const { return m_interval; }
  void set_interval(uint32_t usec) { m_interval = usec; }

  // Slices tried on a chunk before the rest is hashed whatever it costs.
  uint32_t max_tries() const { return m_maxTries; }
  void set_max_tries(uint32_t tries) { m_maxTries = tries; }

  // Queues the chunk for id; done receives the digest, or error the text of
  // a fault in the mapping. Either is called once, off the queue. Throws
  // internal_error for an invalid handle.
  void push_back(ChunkHandle handle, id_type id, const slot_done_type& done, const slot_error_type& error);

  bool has(id_type id) const;
  bool has(id_type id, uint32_t index) const;

  // Answers every chunk of id with a null digest, in queue order, and drops
  // them.
  void remove(id_type id);

  // Throws internal_error when chunks are still queued.
  void clear();

  // The task: one slice of the front chunk, then rescheduling.
  void work();

private:
  // Hashes the front chunk, answering it when done or faulted; true then.
  bool check(bool force);
  // Asks for read-ahead of up to read_ahead() bytes from the front.
  void willneed(int64_t bytes);

  uint16_t m_tries = 0;             // slices tried on the front chunk
  ulex::priority_item m_taskWork;   // scheduled while chunks wait, except while it runs
  uint32_t m_readAhead = 10485760;  // bytes
  uint32_t m_interval = 5000;       // microseconds
  uint32_t m_maxTries = 5;
};

}  // namespace vandrel

#endif
