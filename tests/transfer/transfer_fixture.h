#ifndef VANDREL_TESTS_TRANSFER_TRANSFER_FIXTURE_H
#define VANDREL_TESTS_TRANSFER_TRANSFER_FIXTURE_H

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "transfer/block.h"
#include "transfer/block_transfer.h"
#include "vandrel/peer_info.h"

namespace vandrel {

// Pieces print as (index, offset, length) in failure messages.
inline void
PrintTo(const Piece& piece, std::ostream* os) {
  *os << "(" << piece.index() << ", " << piece.offset() << ", " << piece.length() << ")";
}

}  // namespace vandrel

// Peer records 127.0.0.1, 127.0.0.2, ... that check, when they go, that
// every block transfer referring to them was released.
class Peers {
public:
  explicit Peers(size_t count) {
    for (size_t i = 0; i != count; ++i) {
      sockaddr_storage storage;
      std::memset(&storage, 0, sizeof(storage));
      sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(6881);
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(i));
      m_peers.emplace_back(new vandrel::PeerInfo(reinterpret_cast<sockaddr*>(&storage)));
    }
  }

  ~Peers() {
    for (size_t i = 0; i != m_peers.size(); ++i) {
      EXPECT_EQ(m_peers[i]->transfer_counter(), 0u) << "transfers of peer " << i << " were not released";

      while (m_peers[i]->transfer_counter() != 0)
        m_peers[i]->dec_transfer_counter();
    }
  }

  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  vandrel::PeerInfo* operator[](size_t i) { return m_peers[i].get(); }

  // The position of peer in the list, or -1.
  int index_of(const vandrel::PeerInfo* peer) const {
    for (size_t i = 0; i != m_peers.size(); ++i)
      if (m_peers[i].get() == peer)
        return int(i);
    return -1;
  }

private:
  std::vector<std::unique_ptr<vandrel::PeerInfo>> m_peers;
};

// A transfer of the peer on the block whose data has begun to arrive.
inline vandrel::BlockTransfer*
start_transfer(vandrel::Block* block, vandrel::PeerInfo* peer) {
  vandrel::BlockTransfer* transfer = block->insert(peer);
  block->transfering(transfer);
  return transfer;
}

// Records the transfers whose connection is told to cancel them while it
// lives.
class CancelRecorder {
public:
  CancelRecorder() {
    s_canceled.clear();
    vandrel::Block::set_cancel_hook(&record);
  }
  ~CancelRecorder() { vandrel::Block::set_cancel_hook(nullptr); }

  CancelRecorder(const CancelRecorder&) = delete;
  CancelRecorder& operator=(const CancelRecorder&) = delete;

  const std::vector<vandrel::BlockTransfer*>& canceled() const { return s_canceled; }

private:
  static void record(vandrel::BlockTransfer* transfer) { s_canceled.push_back(transfer); }

  static inline std::vector<vandrel::BlockTransfer*> s_canceled;
};

#endif
