#ifndef VANDREL_TRANSFER_BLOCK_FAILED_H
#define VANDREL_TRANSFER_BLOCK_FAILED_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vandrel {

// The distinct versions of one block's data seen in chunks that failed
// their hash check, each with the number of failed chunks it was seen in,
// and which version the chunk holds now.
class BlockFailed {
public:
  // A copy of the block's bytes (the block's length) and its count.
  typedef std::pair<std::unique_ptr<char[]>, uint32_t> value_type;
  typedef std::vector<value_type> list_type;
  typedef list_type::iterator iterator;
  typedef list_type::const_iterator const_iterator;

  BlockFailed() = default;
  BlockFailed(const BlockFailed&) = delete;
  BlockFailed& operator=(const BlockFailed&) = delete;

  iterator begin() { return m_entries.begin(); }
  iterator end() { return m_entries.end(); }
  const_iterator begin() const { return m_entries.begin(); }
  const_iterator end() const { return m_entries.end(); }
  uint32_t size() const { return static_cast<uint32_t>(m_entries.size()); }
  bool empty() const { return m_entries.empty(); }
  value_type& operator[](uint32_t i) { return m_entries[i]; }

  // The version the chunk holds now; -1 when none is known.
  int32_t current() const { return m_current; }
  void set_current(int32_t index) { m_current = index; }

  // Appends a version seen once; returns its index.
  int32_t push_back(std::unique_ptr<char[]> data) {
    m_entries.emplace_back(std::move(data), 1);
    return static_cast<int32_t>(m_entries.size() - 1);
  }

  // The index of the version seen most often, the last one on equal
  // counts; -1 when there is none.
  int32_t most_popular() const {
    int32_t best = -1;

    for (uint32_t i = 0; i != m_entries.size(); ++i)
      if (best == -1 || m_entries[i].second >= m_entries[best].second)
        best = static_cast<int32_t>(i);

    return best;
  }

private:
  list_type m_entries;
  int32_t m_current = -1;
};

}  // namespace vandrel

#endif
