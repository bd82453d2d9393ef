#include "bandwidth/choke_manager.h"

#include <algorithm>
#include <cstdlib>

#include "core/globals.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"

namespace vandrel {

uint32_t weights_upload_choke[ChokeManager::order_max_size] = {1, 1, 1, 1};
uint32_t weights_upload_unchoke[ChokeManager::order_max_size] = {1, 3, 9, 0};
uint32_t weights_download_choke[ChokeManager::order_max_size] = {1, 1, 1, 1};
uint32_t weights_download_unchoke[ChokeManager::order_max_size] = {1, 1, 1, 1};

namespace {

constexpr uint32_t category_size = uint32_t(1) << 30;
// A connection choked or unchoked more recently is not unchoked on queue.
constexpr ulex::timer choke_interval = ulex::timer::from_seconds(10);
// An unchoked connection that took nothing for this long after its unchoke
// is idle.
constexpr ulex::timer idle_interval = ulex::timer::from_seconds(10);

// Removes pc from the list, putting the last entry in its place.
void
choke_manager_erase(ChokeManager::container_type* list, PeerConnectionBase* pc) {
  auto itr =
    std::find_if(list->begin(), list->end(), [pc](const ChokeManager::value_type& v) { return v.first == pc; });

  if (itr == list->end())
    throw internal_error("choke_manager_remove(...) itr == m_unchoked.end().");

  *itr = list->back();
  list->pop_back();
}

// A rate of data from the peer, kept within one category.
uint32_t
down_rate(const ChokeManager::value_type& v) {
  return std::min(v.first->down_rate()->rate(), category_size - 1);
}

}  // namespace

ChokeManager::~ChokeManager() noexcept(false) {
  if (!m_unchoked.empty())
    throw internal_error("ChokeManager::~ChokeManager() called but m_currentlyUnchoked != 0.");

  if (!m_queued.empty())
    throw internal_error("ChokeManager::~ChokeManager() called but m_currentlyQueued != 0.");
}

void
ChokeManager::set_choke_weight(const uint32_t* weights) {
  std::copy(weights, weights + order_max_size, m_chokeWeight);
}

void
ChokeManager::set_unchoke_weight(const uint32_t* weights) {
  std::copy(weights, weights + order_max_size, m_unchokeWeight);
}

void
ChokeManager::set_queued(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (node->queued() || node->unchoked())
    return;

  node->set_queued(true);

  if (node->snubbed())
    return;

  admit(pc, node);
}

// A connection choked or unchoked within the last 10 seconds waits for a
// cycle, so that a peer toggling its interest cannot take a slot each time.
void
ChokeManager::admit(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (cachedTime - node->time_last_choke() <= choke_interval) {
    m_queued.push_back(value_type(pc, 0));
    return;
  }

  if (m_unchoked.size() < m_maxUnchoked && ((m_flags & flag_unchoke_on_queue) || m_slotCanUnchoke() != 0)) {
    m_unchoked.push_back(value_type(pc, 0));
    m_slotConnection(pc, false);
    m_slotUnchoke(1);
    return;
  }

  const iterator idle = find_idle();

  if (idle == m_unchoked.end()) {
    m_queued.push_back(value_type(pc, 0));
    return;
  }

  choke_idle(idle);
  m_unchoked.push_back(value_type(pc, 0));
  m_slotConnection(pc, false);
}

ChokeManager::iterator
ChokeManager::find_idle() {
  if (m_slotIdle == nullptr)
    return m_unchoked.end();

  return std::find_if(m_unchoked.begin(), m_unchoked.end(),
                      [this](const value_type& v) { return m_slotIdle(v.first); });
}

// The slot stays counted: the caller hands it on.
void
ChokeManager::choke_idle(iterator itr) {
  PeerConnectionBase* idle = itr->first;

  m_unchoked.erase(itr);
  if (m_slotConnection(idle, true))
    m_queued.push_back(value_type(idle, 0));
}

void
ChokeManager::rotate_idle() {
  for (iterator idle = find_idle(); idle != m_unchoked.end() && !m_queued.empty(); idle = find_idle()) {
    // The queued connection goes first, so that the idle one, queued
    // again, cannot take its own slot back.
    PeerConnectionBase* pc = idle->first;

    if (unchoke_range(m_queued.begin(), m_queued.end(), 1) == 0)
      return;

    choke_idle(std::find_if(m_unchoked.begin(), m_unchoked.end(), [pc](const value_type& v) { return v.first == pc; }));
  }
}

void
ChokeManager::set_not_queued(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (!node->queued())
    return;

  node->set_queued(false);

  if (node->snubbed())
    return;

  if (node->unchoked()) {
    choke_manager_erase(&m_unchoked, pc);
    m_slotConnection(pc, true);
    m_slotUnchoke(-1);
    // It gave the slot up itself, and nothing was waiting on it: asking
    // again later starts no 10-second wait, else a peer whose interest
    // comes and goes with each new piece would idle until the next tick.
    node->set_time_last_choke(ulex::timer());
  } else {
    choke_manager_erase(&m_queued, pc);
  }
}

void
ChokeManager::set_snubbed(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (node->snubbed())
    return;

  node->set_snubbed(true);

  if (node->unchoked()) {
    choke_manager_erase(&m_unchoked, pc);
    m_slotConnection(pc, true);
    m_slotUnchoke(-1);
  } else if (node->queued()) {
    choke_manager_erase(&m_queued, pc);
  }

  node->set_queued(false);
}

void
ChokeManager::set_not_snubbed(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (!node->snubbed())
    return;

  node->set_snubbed(false);

  if (!node->queued())
    return;

  if (node->unchoked())
    throw internal_error("ChokeManager::set_not_snubbed(...) base->unchoked().");

  admit(pc, node);
}

void
ChokeManager::disconnected(PeerConnectionBase* pc, ChokeManagerNode* node) {
  if (node->snubbed()) {
    // In neither list.
  } else if (node->unchoked()) {
    choke_manager_erase(&m_unchoked, pc);
    m_slotUnchoke(-1);
  } else if (node->queued()) {
    choke_manager_erase(&m_queued, pc);
  }

  node->set_queued(false);
}

int
ChokeManager::cycle(uint32_t quota) {
  rotate_idle();

  const uint32_t old_size = size_unchoked();
  const uint32_t rotation = old_size >= 31 ? (old_size + 9) / 10 : (old_size + 7) / 8;

  quota = std::min(quota, m_maxUnchoked);
  const uint32_t free = quota > old_size ? quota - old_size : 0;

  const uint32_t added = unchoke_range(m_queued.begin(), m_queued.end(), std::max(free, std::min(quota, rotation)));

  // The connections just unchoked sit at the end and keep their slots. A
  // choke_range that fell short (connections that dropped their slot on
  // being choked) runs again over the rest.
  while (m_unchoked.size() > quota &&
         choke_range(m_unchoked.begin(), m_unchoked.end() - added, size_unchoked() - quota) != 0)
    ;

  if (m_unchoked.size() > quota)
    throw internal_error("ChokeManager::cycle() m_unchoked.size() > quota.");

  return int(size_unchoked()) - int(old_size);
}

void
ChokeManager::balance() {
  const uint32_t size = size_unchoked();

  if (m_maxUnchoked > size) {
    const uint32_t count =
      unchoke_range(m_queued.begin(), m_queued.end(), std::min(m_maxUnchoked - size, m_slotCanUnchoke()));
    m_slotUnchoke(int(count));

  } else if (m_maxUnchoked < size) {
    const uint32_t count = choke_range(m_unchoked.begin(), m_unchoked.end(), size - m_maxUnchoked);
    m_slotUnchoke(-int(count));
  }
}

// The range is sorted by weight, then split by category. Each pass gives
// every category weight * (max / total) more slots within its size, until
// the unit reaches 0; what remains goes round the categories from a random
// point of the weights, so that no category is favoured by the order.
void
ChokeManager::allocate_slots(iterator first, iterator last, uint32_t max, const uint32_t* weights,
                             target_type* target) {
  std::sort(first, last, [](const value_type& a, const value_type& b) { return a.second < b.second; });

  target[0] = target_type(0, first);
  for (uint32_t i = 0; i != order_max_size; ++i) {
    iterator end = last;
    if (i + 1 != order_max_size) {
      const uint64_t bound = uint64_t(i + 1) * category_size;
      end = std::find_if(target[i].second, last, [bound](const value_type& v) { return v.second >= bound; });
    }
    target[i + 1] = target_type(0, end);
  }

  auto room = [target](uint32_t i) {
    return uint32_t(std::distance(target[i].second, target[i + 1].second)) - target[i + 1].first;
  };

  uint32_t total = 0;
  for (uint32_t i = 0; i != order_max_size; ++i)
    if (target[i].second != target[i + 1].second)
      total += weights[i];

  uint32_t unit;
  while (total != 0 && (unit = max / total) != 0) {
    for (uint32_t i = 0; i != order_max_size; ++i) {
      if (weights[i] == 0 || room(i) == 0)
        continue;

      const uint32_t slots = uint32_t(std::min<uint64_t>(uint64_t(weights[i]) * unit, room(i)));
      target[i + 1].first += slots;
      max -= slots;

      if (room(i) == 0)
        total -= weights[i];
    }
  }

  if (max == 0 || total == 0)
    return;

  uint32_t start = uint32_t(::random()) % total;
  uint32_t i = 0;

  // total is the sum of the weights of the categories with room, so the
  // start falls within one of them.
  while (weights[i] == 0 || room(i) == 0 || start >= weights[i]) {
    if (weights[i] != 0 && room(i) != 0)
      start -= weights[i];
    i = (i + 1) % order_max_size;
  }

  for (; max != 0 && total != 0; i = (i + 1) % order_max_size) {
    if (weights[i] == 0 || room(i) == 0)
      continue;

    const uint32_t slots = std::min({weights[i] - start, room(i), max});
    start = 0;
    target[i + 1].first += slots;
    max -= slots;

    if (room(i) == 0)
      total -= weights[i];
  }
}

uint32_t
ChokeManager::unchoke_range(iterator first, iterator last, uint32_t max) {
  if (m_slotUnchokeWeight != nullptr)
    m_slotUnchokeWeight(first, last);

  target_type target[order_max_size + 1];
  allocate_slots(first, last, max, m_unchokeWeight, target);

  uint32_t count = 0;

  // From the highest category down, so that erasing a category's tail
  // leaves the iterators of the lower ones valid.
  for (uint32_t i = order_max_size; i != 0; --i) {
    const iterator begin = target[i - 1].second;
    const iterator end = target[i].second;

    if (begin < m_queued.begin() || end > m_queued.end())
      throw internal_error("ChokeManager::unchoke_range(...) bad iterator range.");

    if (target[i].first > std::distance(begin, end))
      throw internal_error("ChokeManager::unchoke_range(...) itr->first > std::distance((itr - 1)->second, "
                           "itr->second).");

    const iterator chosen = end - target[i].first;
    for (iterator itr = chosen; itr != end; ++itr) {
      m_slotConnection(itr->first, false);
      m_unchoked.push_back(*itr);
    }

    count += target[i].first;
    m_queued.erase(chosen, end);
  }

  if (count > max)
    throw internal_error("ChokeManager::unchoke_range(...) count > max.");

  return count;
}

// A connection that drops its slot on being choked (it did not want one
// any more) leaves unchoked without being queued; the next one of its
// category down takes its place in the count.
uint32_t
ChokeManager::choke_range(iterator first, iterator last, uint32_t max) {
  if (m_slotChokeWeight != nullptr)
    m_slotChokeWeight(first, last);

  target_type target[order_max_size + 1];
  allocate_slots(first, last, max, m_chokeWeight, target);

  uint32_t count = 0;
  uint32_t choked = 0;

  for (uint32_t i = order_max_size; i != 0; --i) {
    const iterator begin = target[i - 1].second;
    const iterator end = target[i].second;

    if (begin < m_unchoked.begin() || end > m_unchoked.end())
      throw internal_error("ChokeManager::choke_range(...) bad iterator range.");

    if (target[i].first > std::distance(begin, end))
      throw internal_error("ChokeManager::choke_range(...) itr->first > std::distance((itr - 1)->second, "
                           "itr->second).");

    uint32_t done = 0;
    iterator itr = end;

    while (done != target[i].first && itr != begin) {
      --itr;
      if (m_slotConnection(itr->first, true)) {
        m_queued.push_back(*itr);
        done++;
      }
    }

    choked += done;
    count += uint32_t(std::distance(itr, end));
    m_unchoked.erase(itr, end);
  }

  if (choked > max)
    throw internal_error("ChokeManager::choke_range(...) count > max.");

  return count;
}

bool
upload_idle(PeerConnectionBase* pc) {
  return cachedTime - pc->upload_choke()->time_last_choke() >= idle_interval && pc->up_rate()->rate() == 0;
}

// What a peer we want nothing from takes from us counts as well, so that a
// seed keeps the peers it serves and chokes those that leave their slot
// unused.
void
calculate_upload_choke(ChokeManager::iterator first, ChokeManager::iterator last) {
  for (; first != last; ++first) {
    const uint32_t taken = first->first->is_up_interested() ? 0 : first->first->up_rate()->rate();
    first->second = category_size - 1 - std::min(down_rate(*first) + uint64_t(taken), uint64_t(category_size - 1));
  }
}

void
calculate_download_choke(ChokeManager::iterator first, ChokeManager::iterator last) {
  for (; first != last; ++first)
    first->second = category_size - 1 - down_rate(*first);
}

void
calculate_download_unchoke(ChokeManager::iterator first, ChokeManager::iterator last) {
  for (; first != last; ++first)
    first->second = down_rate(*first);
}

// Peers that send to us are preferred, the fast ones most; the others take
// turns at random.
void
calculate_upload_unchoke(ChokeManager::iterator first, ChokeManager::iterator last) {
  for (; first != last; ++first) {
    if (first->first->download_choke()->unchoked()) {
      const uint32_t rate = down_rate(*first);
      first->second = rate < 1000 ? rate : rate + 2 * category_size;
    } else {
      first->second = category_size + uint32_t(::random()) % 1024;
    }
  }
}

}  // namespace vandrel
