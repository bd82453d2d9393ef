#ifndef VANDREL_STORAGE_CHUNK_LIST_NODE_H
#define VANDREL_STORAGE_CHUNK_LIST_NODE_H

#include <cstdint>

#include "ulex/timer.h"

namespace vandrel {

class Chunk;

// The chunk list's record of one chunk index: its mapping and who uses it.
// The chunk list creates, destroys and counts through these; a node never
// moves while its download is open.
class ChunkListNode {
public:
  ChunkListNode() = default;
  ChunkListNode(const ChunkListNode&) = delete;
  ChunkListNode& operator=(const ChunkListNode&) = delete;

  uint32_t index() const { return m_index; }
  void set_index(uint32_t index) { m_index = index; }

  bool is_valid() const { return m_chunk != nullptr; }

  Chunk* chunk() const { return m_chunk; }
  void set_chunk(Chunk* chunk) { m_chunk = chunk; }

  int references() const { return m_references; }
  void inc_references() { m_references++; }
  void dec_references() { m_references--; }

  int writable() const { return m_writable; }
  void inc_writable() { m_writable++; }
  void dec_writable() { m_writable--; }

  // Clears both counts, for a node leaving the sync queue at close.
  void clear_counts() { m_references = m_writable = 0; }

  bool sync_triggered() const { return m_syncTriggered; }
  void set_sync_triggered(bool state) { m_syncTriggered = state; }

  const ulex::timer& time_modified() const { return m_timeModified; }
  void set_time_modified(ulex::timer t) { m_timeModified = t; }

  const ulex::timer& time_preloaded() const { return m_timePreloaded; }
  void set_time_preloaded(ulex::timer t) { m_timePreloaded = t; }

private:
  uint32_t m_index = 0;
  Chunk* m_chunk = nullptr;      // owned through the chunk list; null when unmapped
  int32_t m_references = 0;      // handles held, plus one while in the sync queue
  int32_t m_writable = 0;        // how many of the references are writers
  bool m_syncTriggered = false;  // an asynchronous sync was issued since the last write access
  ulex::timer m_timeModified;    // last block completed into it; 0 when unmapped or unwritten
  ulex::timer m_timePreloaded;   // last preload for uploading
};

}  // namespace vandrel

#endif
