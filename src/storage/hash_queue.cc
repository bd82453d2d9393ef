#include "storage/hash_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/globals.h"
#include "storage/hash_chunk.h"
#include "vandrel/exceptions.h"

namespace vandrel {

HashQueueNode::HashQueueNode(std::unique_ptr<HashChunk> chunk, id_type id, const slot_done_type& done,
                             const slot_error_type& error)
    : m_chunk(std::move(chunk)),
      m_id(id),
      m_slotDone(done),
      m_slotError(error) {}

HashQueueNode::~HashQueueNode() = default;
HashQueueNode::HashQueueNode(HashQueueNode&&) = default;
HashQueueNode& HashQueueNode::operator=(HashQueueNode&&) = default;

uint32_t
HashQueueNode::get_index() const {
  return m_chunk->handle().index();
}

uint32_t
HashQueueNode::call_willneed() {
  if (!m_willneed) {
    m_willneed = true;
    m_chunk->advise_willneed(m_chunk->remaining());
  }

  return m_chunk->remaining();
}

HashQueue::HashQueue() {
  m_taskWork.set_slot(ulex::mem_fn(this, &HashQueue::work));
}

HashQueue::~HashQueue() {
  ulex::priority_queue_erase(&taskScheduler, &m_taskWork);
}

void
HashQueue::push_back(ChunkHandle handle, id_type id, const slot_done_type& done, const slot_error_type& error) {
  if (!handle.is_valid())
    throw internal_error("HashQueue::add(...) received an invalid chunk");

  if (empty()) {
    if (m_taskWork.is_queued())
      throw internal_error("Empty HashQueue is still in task schedule");

    m_tries = 0;
    ulex::priority_queue_insert(&taskScheduler, &m_taskWork, cachedTime + 1);
  }

  base_type::emplace_back(std::make_unique<HashChunk>(handle), id, done, error);
  willneed(m_readAhead);
}

bool
HashQueue::has(id_type id) const {
  return std::any_of(begin(), end(), [id](const HashQueueNode& node) { return node.id() == id; });
}

bool
HashQueue::has(id_type id, uint32_t index) const {
  return std::any_of(begin(), end(),
                     [id, index](const HashQueueNode& node) { return node.id() == id && node.get_index() == index; });
}

// The nodes leave the queue before any is answered, so that the callbacks
// may queue new chunks.
void
HashQueue::remove(id_type id) {
  iterator split = std::stable_partition(begin(), end(), [id](const HashQueueNode& node) { return node.id() != id; });
  base_type removed(std::make_move_iterator(split), std::make_move_iterator(end()));

  erase(split, end());

  if (empty())
    ulex::priority_queue_erase(&taskScheduler, &m_taskWork);

  for (HashQueueNode& node : removed)
    node.slot_done()(node.hash_chunk()->handle(), nullptr);
}

void
HashQueue::clear() {
  if (!empty())
    throw internal_error("HashQueue::clear() called but valid nodes were found.");
}

// Resident chunks are hashed back to back, up to the read-ahead budget in
// one run: a fast download completes several chunks between two runs, and
// hashing only one per run would let mapped chunks pile up until the memory
// budget refuses more.
void
HashQueue::work() {
  if (empty())
    return;

  int64_t budget = m_readAhead;

  do {
    budget -= front().hash_chunk()->remaining();
    m_tries++;

    if (!check(m_tries >= m_maxTries)) {
      // A callback of an earlier chunk may have scheduled the task.
      ulex::priority_queue_erase(&taskScheduler, &m_taskWork);
      ulex::priority_queue_insert(&taskScheduler, &m_taskWork, cachedTime + m_interval);
      return;
    }

    m_tries = m_tries > 2 ? m_tries - 2 : 0;
  } while (!empty() && budget > 0);

  // A callback that queued into the emptied queue has scheduled the task,
  // and that chunk may have been hashed in this run already.
  if (empty())
    ulex::priority_queue_erase(&taskScheduler, &m_taskWork);
  else if (!m_taskWork.is_queued())
    ulex::priority_queue_insert(&taskScheduler, &m_taskWork, cachedTime + 1);
}

bool
HashQueue::check(bool force) {
  HashChunk* chunk = front().hash_chunk();
  std::string fault;

  try {
    if (!chunk->perform(chunk->remaining(), force)) {
      willneed(m_readAhead);
      return false;
    }
  } catch (const storage_error& e) {
    fault = e.what();
  }

  // Off the queue before the callback, which may change the queue.
  HashQueueNode node = std::move(front());
  pop_front();

  if (fault.empty()) {
    char digest[20];
    chunk->finish(digest);
    node.slot_done()(chunk->handle(), digest);
  } else {
    node.slot_error()(chunk->handle(), fault);
  }

  if (!empty())
    willneed(m_readAhead);

  return true;
}

void
HashQueue::willneed(int64_t bytes) {
  for (iterator itr = begin(); itr != end() && bytes > 0; ++itr)
    bytes -= itr->call_willneed();
}

}  // namespace vandrel
