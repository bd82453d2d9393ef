#ifndef VANDREL_STORAGE_CHUNK_HANDLE_H
#define VANDREL_STORAGE_CHUNK_HANDLE_H

#include <cstdint>

#include "storage/chunk_list_node.h"

namespace vandrel {

// A counted reference to a mapped chunk, obtained from ChunkList::get and
// given back with ChunkList::release. A failed get yields a handle without
// a node whose error number says why.
class ChunkHandle {
public:
  ChunkHandle() = default;
  ChunkHandle(ChunkListNode* node, bool writable) : m_node(node), m_writable(writable) {}

  static ChunkHandle from_error(int error_number) {
    ChunkHandle handle;
    handle.m_errorNumber = error_number;
    return handle;
  }

  bool is_valid() const { return m_node != nullptr; }
  bool is_writable() const { return m_writable; }
  int error_number() const { return m_errorNumber; }

  ChunkListNode* object() const { return m_node; }

  // The node's mapping and index; require a valid handle.
  Chunk* chunk() const { return m_node->chunk(); }
  uint32_t index() const { return m_node->index(); }

  void clear() { *this = ChunkHandle(); }

private:
  ChunkListNode* m_node = nullptr;
  bool m_writable = false;
  int m_errorNumber = 0;
};

}  // namespace vandrel

#endif
