#ifndef ULEX_PRIORITY_QUEUE_H
#define ULEX_PRIORITY_QUEUE_H

#include <algorithm>
#include <functional>
#include <vector>

#include "ulex/functional.h"
#include "ulex/timer.h"

namespace ulex {

// One schedulable task, embedded by value in the object that owns it. It is
// valid while it has a slot and queued while its time is not 0.
class priority_item {
public:
  priority_item() = default;
  // Throws std::logic_error when still queued: owners erase their items first.
  ~priority_item() noexcept(false);

  priority_item(const priority_item&) = delete;
  priority_item& operator=(const priority_item&) = delete;

  bool is_valid() const { return m_slot != nullptr; }
  bool is_queued() const { return m_time != timer(); }

  // Takes ownership of the callable, deleting the one held before.
  void set_slot(function_base0<void>* slot);
  function_base0<void>* slot() { return m_slot; }

  const timer& time() const { return m_time; }
  void set_time(const timer& t) { m_time = t; }
  void clear_time() { m_time = timer(); }

  void call() { (*m_slot)(); }

private:
  timer m_time;  // due time while queued, else 0
  function_base0<void>* m_slot = nullptr;
};

// Heap order with the earliest due time at the top.
struct priority_compare {
  bool operator()(const priority_item* a, const priority_item* b) const { return a->time() > b->time(); }
};

typedef std::equal_to<priority_item*> priority_equal;

// A binary heap over a vector; it does not own its elements.
template <typename Value, typename Compare, typename Equal>
class priority_queue : private std::vector<Value> {
public:
  typedef std::vector<Value> base_type;
  using typename base_type::iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;

  Value top() const { return base_type::front(); }

  void push(Value value) {
    base_type::push_back(value);
    std::push_heap(begin(), end(), Compare());
  }

  void pop() {
    std::pop_heap(begin(), end(), Compare());
    base_type::pop_back();
  }

  iterator find(const Value& value) {
    return std::find_if(begin(), end(), [&value](const Value& v) { return Equal()(v, value); });
  }

  // Removes the element at the position and rebuilds the heap.
  void erase(iterator itr) {
    base_type::erase(itr);
    std::make_heap(begin(), end(), Compare());
  }
};

typedef priority_queue<priority_item*, priority_compare, priority_equal> priority_queue_default;

// Schedules the item at the given time. Throws std::logic_error for a time of
// 0, an invalid or already queued item, or an item already in the queue.
void priority_queue_insert(priority_queue_default* queue, priority_item* item, timer time);

// Unschedules the item; does nothing when it is not queued. Throws
// std::logic_error for an invalid item or one missing from the queue.
void priority_queue_erase(priority_queue_default* queue, priority_item* item);

}  // namespace ulex

#endif
