#ifndef VANDREL_TRANSFER_TRANSFER_LIST_H
#define VANDREL_TRANSFER_TRANSFER_LIST_H

#include <cstdint>

namespace vandrel {

class Chunk;

// The chunks being downloaded block by block. Nothing is downloaded yet,
// so it is always empty.
class TransferList {
public:
  TransferList() = default;
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  uint32_t size() const { return 0; }
  bool empty() const { return true; }
  void clear() {}

  // Bytes of finished blocks in chunks still in transfer.
  uint64_t finished_bytes() const { return 0; }

  void hash_succeded(uint32_t, Chunk*) {}
  void hash_failed(uint32_t, Chunk*) {}
};

} // namespace vandrel

#endif
