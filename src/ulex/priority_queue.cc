/*
 * Ties an item's due time to its place in the heap: a nonzero time marks it as queued, so
 * scheduling and unscheduling change both together. The queue only borrows items, while each item
 * owns its slot.
 */
#include "ulex/priority_queue.h"

#include <stdexcept>

namespace ulex {

priority_item::~priority_item() noexcept(false) {
  if (is_queued())
    throw std::logic_error("priority_item::~priority_item() called on a queued item.");

  m_time = timer();
  delete m_slot;
}

void
priority_item::set_slot(function_base0<void>* slot) {
  // Setting the slot already held must not delete it. A null slot makes the item invalid.
  if (slot != m_slot)
    delete m_slot;

  m_slot = slot;
}

void
priority_queue_insert(priority_queue_default* queue, priority_item* item, timer time) {
  if (time == timer())
    throw std::logic_error("priority_queue_insert(...) received a bad timer.");

  if (!item->is_valid())
    throw std::logic_error("priority_queue_insert(...) called on an invalid item.");

  if (item->is_queued())
    throw std::logic_error("priority_queue_insert(...) called on an already queued item.");

  // Searches the heap itself, as the test above trusts only the item's time.
  if (queue->find(item) != queue->end())
    throw std::logic_error("priority_queue_insert(...) item found in queue.");

  // The time comes first because push() orders by it.
  item->set_time(time);
  queue->push(item);
}

void
priority_queue_erase(priority_queue_default* queue, priority_item* item) {
  if (!item->is_queued())
    return;

  if (!item->is_valid())
    throw std::logic_error("priority_queue_erase(...) called on an invalid item.");

  // Changing the time breaks the heap order, which queue->erase() restores by rebuilding. The
  // search compares pointers, so it is unaffected.
  item->clear_time();

  auto itr = queue->find(item);

  if (itr == queue->end())
    throw std::logic_error("priority_queue_erase(...) could not find item in queue.");

  queue->erase(itr);

  if (queue->find(item) != queue->end())
    throw std::logic_error("priority_queue_erase(...) item still in queue.");
}

}  // namespace ulex
