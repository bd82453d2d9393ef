#ifndef ULEX_PARTIAL_QUEUE_H
#define ULEX_PARTIAL_QUEUE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ulex {

// A bounded queue that keeps only the entries with the lowest keys, without
// ever sorting. Keys fall into 8 layers by magnitude (layer 0 holds key 0,
// layer L keys 2^L - 1 to 2^(L+1) - 2); each layer has room for a fixed
// number of values. When a layer fills, the ceiling drops to that layer's
// smallest key, so it and every higher layer accept nothing more. Popping
// yields the lowest layer first and, within a layer, insertion order.
//
// Usage: enable(), clear(), insert() candidates, then prepare_pop() and
// pop() while prepare_pop() is true.
class partial_queue {
public:
  typedef uint32_t key_type;
  typedef uint32_t mapped_type;
  typedef uint16_t size_type;
  typedef std::pair<size_type, size_type> layer_type;  // (popped, size)

  static constexpr size_type layer_count = 8;

  partial_queue() = default;
  partial_queue(const partial_queue&) = delete;
  partial_queue& operator=(const partial_queue&) = delete;

  // The layer of a key: 0 for 0, otherwise floor(log2(key + 1)).
  static size_type layer_from_key(key_type key) {
    size_type layer = 0;
    for (key_type k = key + 1; k > 1; k >>= 1)
      ++layer;
    return layer;
  }

  bool is_enabled() const { return m_data != nullptr; }

  // Keys at or above the ceiling are refused; 255 after clear().
  key_type ceiling() const { return m_ceiling; }
  size_type max_layer_size() const { return m_maxLayerSize; }

  // Replaces the storage by layer_count layers of layer_size values each;
  // call clear() afterwards. Throws std::logic_error when layer_size is 0.
  void enable(size_type layer_size) {
    if (layer_size == 0)
      throw std::logic_error("partial_queue::enable(...) ls == 0.");

    m_data.reset(new mapped_type[layer_count * layer_size]);
    m_maxLayerSize = layer_size;
  }

  // Empties every layer and raises the ceiling to 255; nothing while not
  // enabled.
  void clear() {
    if (!is_enabled())
      return;

    m_index = 0;
    m_ceiling = 255;
    for (layer_type& layer : m_layers)
      layer = layer_type(0, 0);
  }

  // Stores value under key unless key >= ceiling (then false). Throws
  // std::logic_error when the key's layer is already full, which the
  // ceiling prevents for queues used as described above.
  bool insert(key_type key, mapped_type value);

  // True when pop() has a value. False once the lowest unpopped layer is
  // empty and either full (the layers above it are incomplete) or the last.
  bool prepare_pop();

  // The next value of the lowest non-exhausted layer. Requires a true
  // prepare_pop(); throws std::logic_error when there is no value.
  mapped_type pop();

private:
  std::unique_ptr<mapped_type[]> m_data;  // layer L at [L * m_maxLayerSize, (L + 1) * m_maxLayerSize)
  size_type m_maxLayerSize = 0;           // values per layer
  size_type m_index = 0;                  // lowest layer that may hold unpopped values
  size_type m_ceiling = 0;                // refused from here up; 255 after clear()
  layer_type m_layers[layer_count] = {};
};

inline bool
partial_queue::insert(key_type key, mapped_type value) {
  if (key >= m_ceiling)
    return false;

  size_type index = layer_from_key(key);
  layer_type& layer = m_layers[index];

  if (index < m_index)
    m_index = index;

  if (layer.second >= m_maxLayerSize)
    throw std::logic_error("partial_queue::insert(...) layer already full.");

  m_data[index * m_maxLayerSize + layer.second++] = value;

  if (layer.second == m_maxLayerSize)
    m_ceiling = static_cast<size_type>(index == 0 ? 0 : (1 << index) - 1);

  return true;
}

inline bool
partial_queue::prepare_pop() {
  while (m_layers[m_index].first == m_layers[m_index].second) {
    if (m_layers[m_index].second == m_maxLayerSize || m_index == layer_count - 1)
      return false;

    ++m_index;
  }

  return true;
}

inline partial_queue::mapped_type
partial_queue::pop() {
  if (m_index >= layer_count || m_layers[m_index].first == m_layers[m_index].second)
    throw std::logic_error("partial_queue::pop() bad state.");

  return m_data[m_index * m_maxLayerSize + m_layers[m_index].first++];
}

}  // namespace ulex

#endif
