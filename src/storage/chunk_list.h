#ifndef VANDREL_STORAGE_CHUNK_LIST_H
#define VANDREL_STORAGE_CHUNK_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include <sigc++/functors/slot.h>

#include "storage/chunk_handle.h"
#include "storage/chunk_list_node.h"

namespace vandrel {

class Chunk;
class ChunkManager;

// One download's table of chunks: maps a chunk on first use through the
// creation callback, counts readers and writers, and queues chunks whose
// last writer let go until they are written back with sync_chunks(). Every
// mapping is charged to the chunk manager's memory budget.
class ChunkList {
public:
  typedef std::vector<ChunkListNode*> Queue;

  typedef sigc::slot<void, const std::string&> slot_string;
  typedef sigc::slot<Chunk*, uint32_t, int> slot_chunk_index;
  typedef sigc::slot<uint64_t> slot_value;

  // The flags of sync_chunks() and ChunkManager::sync_all().
  static constexpr int sync_whole_queue = 1 << 0;  // also nodes held by other writers
  static constexpr int sync_release = 1 << 1;      // release each node after one successful sync
  static constexpr int sync_careful = 1 << 2;      // synchronous with sync_release, else two passes
  static constexpr int sync_no_auto = 1 << 3;      // no automatic sync_release or sync_careful
  static constexpr int sync_deferrable = 1 << 4;   // short runs of fresh chunks may wait
  static constexpr int sync_quiet = 1 << 5;        // do not report failures

  ChunkList() = default;
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;

  uint32_t size() const { return static_cast<uint32_t>(m_nodes.size()); }
  bool empty() const { return m_nodes.empty(); }
  uint32_t queue_size() const { return static_cast<uint32_t>(m_queue.size()); }
  // The nodes waiting to be written back, in no particular order.
  const Queue& queue() const { return m_queue; }

  // Set by ChunkManager::insert and erase; get() needs one.
  ChunkManager* chunk_manager() { return m_manager; }
  const ChunkManager* chunk_manager() const { return m_manager; }
  void set_chunk_manager(ChunkManager* manager) { m_manager = manager; }

  // The node of an index; throws std::out_of_range beyond the table.
  ChunkListNode& node(uint32_t index) { return m_nodes.at(index); }

  bool is_queued(const ChunkListNode* node) const;

  // Creates n unmapped nodes with indices 0 to n - 1. Throws internal_error
  // when the list already has nodes.
  void resize(uint32_t n);

  // Unmaps the chunks left in the sync queue, unsynced, and empties the
  // table. Throws internal_error when a queued node is still held by
  // someone else, or any other node is still mapped or held. A list must be
  // cleared before it is destroyed.
  void clear();

  // A handle on the chunk, mapped read-write when writable and read-only
  // otherwise, mapping it first when needed. A failed handle carries errno
  // of the creation callback (ENOENT when it set none) or ENOMEM when the
  // memory budget refused. Throws std::out_of_range beyond the table.
  ChunkHandle get(uint32_t index, bool writable);

  // Gives a handle back and clears it. The last writer queues the node for
  // sync; the last reader of an unqueued node unmaps it. Throws
  // internal_error for an invalid or foreign handle, bad counts or a node
  // whose queue state contradicts the release.
  void release(ChunkHandle* handle);

  // The chunk is mapped with at least the protection bits of prot. Throws
  // std::out_of_range beyond the table.
  bool has_chunk(uint32_t index, int prot) const;

  // Writes queued chunks back as the flags ask and returns how many syncs
  // failed; failed nodes stay queued and are reported once through the
  // storage-error callback unless sync_quiet is given, as "PATH: could not
  // write the data back: cause" for the first file that failed. That callback may
  // close the download, clearing this list, so nothing here runs after it.
  uint32_t sync_chunks(int flags);

  // Receives the text of a sync failure.
  slot_string& slot_storage_error() { return m_slotStorageError; }
  // Maps a chunk: (index, protection) -> an owned Chunk, or null with errno.
  slot_chunk_index& slot_create_chunk() { return m_slotCreateChunk; }
  // Free bytes on the download's disk.
  slot_value& slot_free_diskspace() { return m_slotFreeDiskspace; }

private:
  // Takes a read-write mapping in place of the node's read-only one.
  int replace_with_writable(ChunkListNode* node);
  // Unmaps the node's chunk and returns its size to the budget.
  void clear_chunk(ChunkListNode* node);

  int automatic_flags(int flags);
  // Syncs one queued node; true when it leaves the queue. A failure is
  // counted, and the first one's text kept in error.
  bool sync_chunk(ChunkListNode* node, int flags, uint32_t* failed, std::string* error);

  Queue::iterator partition_optimize(Queue::iterator first, Queue::iterator last, int weight, int max_distance,
                                     bool dont_skip);
  bool is_required(const ChunkListNode* node) const;

  std::vector<ChunkListNode> m_nodes;
  ChunkManager* m_manager = nullptr;
  Queue m_queue;  // nodes waiting for sync, each holding one reference

  slot_string m_slotStorageError;
  slot_chunk_index m_slotCreateChunk;
  slot_value m_slotFreeDiskspace;
};

}  // namespace vandrel

#endif
