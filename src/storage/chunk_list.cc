/*
 * Shares chunk mappings by reference count and writes modified ones back before they are unmapped.
 * get() maps a chunk on first use and charges its size to the chunk manager; release() unmaps it
 * with the last reference, except that the last writer's reference moves to m_queue. sync_chunks()
 * later syncs the queued nodes and drops that reference. A queued node therefore holds at least
 * one reference and one writable count, and a mapping and its charge end together in
 * clear_chunk().
 */
#include "storage/chunk_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/globals.h"
#include "storage/chunk.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

constexpr int prot_read = MemoryChunk::prot_read;
constexpr int prot_read_write = MemoryChunk::prot_read | MemoryChunk::prot_write;

// Indices this close together count as one run for deferred syncing.
constexpr uint32_t run_gap = 5;

// get() zeroes errno before the slot runs, so 0 here means that the slot failed without setting
// it. ENOENT then keeps the handle's error number nonzero.
int
creation_error() {
  return errno != 0 ? errno : ENOENT;
}

}  // namespace

bool
ChunkList::is_queued(const ChunkListNode* node) const {
  return std::find(m_queue.begin(), m_queue.end(), node) != m_queue.end();
}

void
ChunkList::resize(uint32_t n) {
  if (!m_nodes.empty())
    throw internal_error("ChunkList::resize(...) called on an non-empty object.");

  // Built aside and swapped in, so that a failed allocation leaves the table empty.
  std::vector<ChunkListNode> nodes(n);

  for (uint32_t index = 0; index != n; ++index)
    nodes[index].set_index(index);

  m_nodes.swap(nodes);
}

void
ChunkList::clear() {
  // The queue's own reference is the only one allowed here, hence counts of exactly 1. The
  // mappings are dropped without a sync, so callers that need one run sync_chunks() first.
  for (ChunkListNode* node : m_queue) {
    if (node->references() != 1 || node->writable() != 1)
      throw internal_error("ChunkList::clear() called but a node in the queue is still referenced.");

    node->clear_counts();
    clear_chunk(node);
  }

  m_queue.clear();

  for (const ChunkListNode& node : m_nodes)
    if (node.is_valid() || node.references() != 0 || node.writable() != 0)
      throw internal_error("ChunkList::clear() called but a valid node was found.");

  // Swapping with a temporary also frees the capacity, and the empty table is what resize()
  // requires.
  std::vector<ChunkListNode>().swap(m_nodes);
}

ChunkHandle
ChunkList::get(uint32_t index, bool writable) {
  errno = 0;
  ChunkListNode* node = &m_nodes.at(index);

  if (!node->is_valid()) {
    if (m_manager == nullptr)
      throw internal_error("ChunkList::get(...) called without a chunk manager.");

    Chunk* chunk = m_slotCreateChunk(index, writable ? prot_read_write : prot_read);

    if (chunk == nullptr)
      return ChunkHandle::from_error(creation_error());

    // Making room may write back this list's queue, and a failure reported
    // from there may close the download and empty this table.
    bool allocated = m_manager->allocate(chunk->chunk_size());

    if (!allocated || index >= m_nodes.size()) {
      if (allocated)
        m_manager->deallocate(chunk->chunk_size());

      delete chunk;
      return ChunkHandle::from_error(ENOMEM);
    }

    // Looked up again, since the pointer taken before allocate() may belong to a table that was
    // emptied meanwhile.
    node = &m_nodes[index];
    node->set_chunk(chunk);
    node->set_time_modified(ulex::timer());

  } else if (writable && !node->chunk()->is_writable()) {
    int error = replace_with_writable(node);

    if (error != 0)
      return ChunkHandle::from_error(error);
  }

  node->inc_references();

  if (writable) {
    node->inc_writable();
    // A new writer may change the pages again, so a careful sync has to start over with its
    // asynchronous pass.
    node->set_sync_triggered(false);
  }

  return ChunkHandle(node, writable);
}

// The budget was charged for the old mapping, which has the same size.
int
ChunkList::replace_with_writable(ChunkListNode* node) {
  Chunk* chunk = m_slotCreateChunk(node->index(), prot_read_write);

  if (chunk == nullptr)
    return creation_error();

  // The old mapping goes only once the new one exists, so a failure leaves current readers
  // undisturbed. After the swap they must fetch the Chunk from the node again.
  delete node->chunk();
  node->set_chunk(chunk);
  node->set_time_modified(ulex::timer());
  return 0;
}

void
ChunkList::release(ChunkHandle* handle) {
  ChunkListNode* node = handle->object();

  if (node == nullptr)
    throw internal_error("ChunkList::release(...) received an invalid handle.");

  // std::less orders pointers even when they point outside the table, which the built-in
  // comparison does not guarantee.
  std::less<const ChunkListNode*> before;

  if (before(node, m_nodes.data()) || !before(node, m_nodes.data() + m_nodes.size()))
    throw internal_error("ChunkList::release(...) received an unknown handle.");

  if (node->references() < 1 || (handle->is_writable() && node->writable() < 1))
    throw internal_error("ChunkList::release(...) received a node with bad reference count.");

  if (handle->is_writable()) {
    // With two writers the counts are 2 and 2: the first release makes them 1 and 1, the second
    // leaves them so and queues the node. A node reopened for writing while queued also takes this
    // branch, so it is not queued twice.
    if (node->writable() > 1) {
      node->dec_references();
      node->dec_writable();

    } else {
      // The last writer's reference passes to the sync queue.
      if (is_queued(node))
        throw internal_error("ChunkList::release(...) tried to queue an already queued chunk.");

      m_queue.push_back(node);
    }

  } else {
    if (node->references() == 1 && is_queued(node))
      throw internal_error("ChunkList::release(...) tried to unmap a queued chunk.");

    node->dec_references();

    if (node->references() == 0)
      clear_chunk(node);
  }

  handle->clear();
}

bool
ChunkList::has_chunk(uint32_t index, int prot) const {
  const ChunkListNode& node = m_nodes.at(index);

  return node.is_valid() && (node.chunk()->prot() & prot) == prot;
}

void
ChunkList::clear_chunk(ChunkListNode* node) {
  if (!node->is_valid())
    throw internal_error("ChunkList::clear_chunk(...) !node->is_valid().");

  // Read before the delete, so that the amount given back equals the amount charged.
  uint32_t size = node->chunk()->chunk_size();

  delete node->chunk();
  node->set_chunk(nullptr);
  node->set_time_modified(ulex::timer());
  m_manager->deallocate(size);
}

int
ChunkList::automatic_flags(int flags) {
  if (flags & (sync_careful | sync_no_auto))
    return flags;

  // Low disk space or the manager's safe mode selects careful syncing; otherwise nodes are
  // released after a single asynchronous sync.
  if (m_manager->safe_sync() || m_slotFreeDiskspace() <= m_manager->safe_free_diskspace())
    return flags | sync_careful;

  return flags | sync_release;
}

uint32_t
ChunkList::sync_chunks(int flags) {
  Queue::iterator first = m_queue.begin();

  // Without sync_whole_queue, nodes that other writers still hold are set
  // aside at the front and left queued.
  if (!(flags & sync_whole_queue))
    first = std::stable_partition(m_queue.begin(), m_queue.end(),
                                  [](const ChunkListNode* node) { return node->writable() != 1; });

  // partition_optimize() finds runs by subtracting neighbouring unsigned indices, which needs
  // ascending order.
  std::sort(first, m_queue.end(),
            [](const ChunkListNode* a, const ChunkListNode* b) { return a->index() < b->index(); });

  flags = automatic_flags(flags);

  if ((flags & sync_deferrable) && !(flags & sync_release))
    first = partition_optimize(first, m_queue.end(), 50, 5, false);

  uint32_t failed = 0;
  std::string error;
  // Nodes that stay queued are compacted towards the front; kept never overtakes itr, so no unread
  // entry is overwritten.
  Queue::iterator kept = first;

  for (Queue::iterator itr = first; itr != m_queue.end(); ++itr)
    if (!sync_chunk(*itr, flags, &failed, &error))
      *kept++ = *itr;

  m_queue.erase(kept, m_queue.end());

  // Reported only after the queue is consistent again, because the handler may close the download
  // and empty this list.
  if (failed != 0 && !(flags & sync_quiet))
    m_slotStorageError(error);

  return failed;
}

// Returns true when the node is done and must leave the queue, false when it stays for a later
// pass, be it after a failure or after the first careful pass.
bool
ChunkList::sync_chunk(ChunkListNode* node, int flags, uint32_t* failed, std::string* error) {
  if (node->references() <= 0 || node->writable() <= 0)
    throw internal_error("ChunkList::sync_chunk(...) got a node with invalid reference count.");

  // Careful without release is two passes over a node: an asynchronous
  // sync that keeps it queued, then a synchronous one that releases it.
  int sync_flags = MemoryChunk::sync_async;
  bool release = true;

  if ((flags & sync_careful) && (flags & sync_release || node->sync_triggered()))
    sync_flags = MemoryChunk::sync_sync;
  else if (flags & sync_careful)
    release = false;

  Chunk::iterator part = node->chunk()->sync(sync_flags);

  if (part != node->chunk()->end()) {
    // Taken at once, before building the message can change errno.
    const char* cause = std::strerror(errno);

    if ((*failed)++ == 0)
      *error = "Could not sync chunk: " + part->file_name() + ": " + cause;

    return false;
  }

  node->set_sync_triggered(true);

  if (!release)
    return false;

  // Gives up the queue's reference. If another writer still holds the node, 2 and 2 become 1 and
  // 1, the mapping stays, and that writer's release queues it again.
  node->dec_references();
  node->dec_writable();

  if (node->references() == 0)
    clear_chunk(node);

  return true;
}

bool
ChunkList::is_required(const ChunkListNode* node) const {
  // A default timer means that no modification time is set, and such a node is never overdue.
  return node->time_modified() != ulex::timer() &&
         node->time_modified() + ulex::timer::from_seconds(m_manager->timeout_sync()) < cachedTime;
}

// Over candidates sorted by index, moves the short runs of fresh chunks to
// the front and returns where the nodes to sync begin: last when the
// remaining runs are too few and too short to be worth a write-back now.
ChunkList::Queue::iterator
ChunkList::partition_optimize(Queue::iterator first, Queue::iterator last, int weight, int max_distance,
                              bool dont_skip) {
  Queue::iterator skipped_end = first;

  for (Queue::iterator itr = first; itr != last;) {
    Queue::iterator run_end = itr + 1;

    // Indices 3, 5 and 10 form one run, with gaps of 2 and 5; a following 20 starts the next.
    while (run_end != last && (*run_end)->index() - (*(run_end - 1))->index() <= run_gap)
      ++run_end;

    bool required = std::any_of(itr, run_end, [this](const ChunkListNode* node) { return is_required(node); });
    int length = static_cast<int>(run_end - itr);

    dont_skip = dont_skip || required;

    if (!required && length < max_distance) {
      // Moves the run in front of the longer runs already passed. Nothing from run_end on shifts,
      // so the loop can continue there.
      std::rotate(skipped_end, itr, run_end);
      skipped_end += length;
    } else {
      // Long runs count by the square of their length: from a weight of 50, one run of 7 leaves 1
      // and is still deferred, while two runs of 5 leave 0 and are synced.
      weight -= length * length;
    }

    itr = run_end;
  }

  // Returning last gives sync_chunks() an empty range, so every candidate stays queued. A single
  // overdue node rules this out.
  if (!dont_skip && weight > 0)
    return last;

  return skipped_end;
}

}  // namespace vandrel
