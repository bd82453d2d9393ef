#ifndef VANDREL_TESTS_BANDWIDTH_CHOKE_SUPPORT_H
#define VANDREL_TESTS_BANDWIDTH_CHOKE_SUPPORT_H

// A connection without a socket that chokes and unchokes itself as the
// library's connections do, for the choke managers under test.

#include <cstdint>

#include "bandwidth/choke_manager.h"
#include "core/globals.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/exceptions.h"
#include "vandrel/rate.h"

namespace choke_test {

class FakeConnection : public vandrel::PeerConnectionBase {
public:
  // The upload direction's choke callback.
  static bool receive_choke(vandrel::PeerConnectionBase* pc, bool choke) {
    return static_cast<FakeConnection*>(pc)->receive(choke);
  }

  bool receive(bool choke) {
    vandrel::ChokeManagerNode* node = upload_choke();
    if (choke == !node->unchoked())
      throw vandrel::internal_error("FakeConnection::receive(...) already set to the same state.");
    node->set_unchoked(!choke);
    node->set_time_last_choke(vandrel::cachedTime);
    m_chokes += choke;
    m_unchokes += !choke;
    // A connection that no longer wants its slot drops out of the queue.
    if (choke && m_dropOnChoke) {
      node->set_queued(false);
      return false;
    }
    return true;
  }

  // The peer sends us bytes_per_second over the rate's whole window.
  void set_down_rate(uint32_t bytes_per_second) {
    const_cast<vandrel::Rate*>(down_rate())->insert(uint64_t(bytes_per_second) * node_rate_span);
  }

  // We send the peer bytes_per_second over the rate's whole window.
  void set_up_rate(uint32_t bytes_per_second) {
    const_cast<vandrel::Rate*>(up_rate())->insert(uint64_t(bytes_per_second) * node_rate_span);
  }

  uint32_t m_chokes = 0;
  uint32_t m_unchokes = 0;
  bool m_dropOnChoke = false;
};

}  // namespace choke_test

#endif
