#ifndef VANDREL_TRANSFER_DELEGATOR_H
#define VANDREL_TRANSFER_DELEGATOR_H

#include "transfer/transfer_list.h"

namespace vandrel {

// Hands out blocks of chunks in transfer to peers.
class Delegator {
public:
  TransferList* transfer_list() { return &m_transfers; }
  const TransferList* transfer_list() const { return &m_transfers; }

  // The endgame: blocks already requested elsewhere are requested again.
  bool is_aggressive() const { return m_aggressive; }
  void set_aggressive(bool aggressive) { m_aggressive = aggressive; }

private:
  TransferList m_transfers;
  bool m_aggressive = false;
};

} // namespace vandrel

#endif
