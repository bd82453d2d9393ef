#ifndef VANDREL_BANDWIDTH_CHOKE_MANAGER_NODE_H
#define VANDREL_BANDWIDTH_CHOKE_MANAGER_NODE_H

#include "ulex/timer.h"

namespace vandrel {

// A connection's entry in one of its download's choke managers, embedded
// in the connection, one per direction. The manager keeps queued and
// snubbed; the connection's choke callback keeps unchoked and the time.
class ChokeManagerNode {
public:
  ChokeManagerNode() = default;
  ChokeManagerNode(const ChokeManagerNode&) = delete;
  ChokeManagerNode& operator=(const ChokeManagerNode&) = delete;

  // The connection wants a slot (it is in the manager's queued list unless
  // unchoked or snubbed).
  bool queued() const { return m_queued; }
  void set_queued(bool queued) { m_queued = queued; }

  // The connection holds a slot.
  bool unchoked() const { return m_unchoked; }
  void set_unchoked(bool unchoked) { m_unchoked = unchoked; }

  // A snubbed connection is in neither of the manager's lists.
  bool snubbed() const { return m_snubbed; }
  void set_snubbed(bool snubbed) { m_snubbed = snubbed; }

  // The last choke or unchoke; 0 when there was none.
  ulex::timer time_last_choke() const { return m_timeLastChoke; }
  void set_time_last_choke(ulex::timer t) { m_timeLastChoke = t; }

private:
  bool m_queued = false;
  bool m_unchoked = false;
  bool m_snubbed = false;
  ulex::timer m_timeLastChoke;
};

}  // namespace vandrel

#endif
