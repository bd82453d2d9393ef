#ifndef ULEX_RANGES_H
#define ULEX_RANGES_H

#include <algorithm>
#include <utility>
#include <vector>

namespace ulex {

// A set of values kept as sorted, disjoint, non-touching half-open ranges
// [first, last). Empty ranges are never stored.
template <typename Type>
class ranges : private std::vector<std::pair<Type, Type>> {
public:
  typedef std::pair<Type, Type> value_type;
  typedef std::vector<value_type> base_type;

  using typename base_type::iterator;
  using typename base_type::const_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::size;
  using base_type::empty;
  using base_type::clear;

  // Adds [first, last), merging every range it overlaps or touches. An
  // empty or reversed range adds nothing.
  void insert(Type first, Type last);
  void insert(value_type range) { insert(range.first, range.second); }

  // Removes [first, last), shortening the ranges it overlaps and splitting
  // one that contains it.
  void erase(Type first, Type last);
  void erase(value_type range) { erase(range.first, range.second); }

  // The first range whose end is above value: the one holding value, or
  // else the next one after it; end() when there is none.
  iterator find(Type value) { return std::upper_bound(begin(), end(), value, end_above); }
  const_iterator find(Type value) const { return std::upper_bound(begin(), end(), value, end_above); }

  bool has(Type value) const {
    const_iterator itr = find(value);
    return itr != end() && itr->first <= value;
  }

private:
  static bool end_above(Type value, const value_type& range) { return value < range.second; }
};

template <typename Type>
void
ranges<Type>::insert(Type first, Type last) {
  if (!(first < last))
    return;

  // From the first range ending at or after first (touching merges) to the
  // last one beginning at or before last.
  iterator lo = std::lower_bound(begin(), end(), first, [](const value_type& r, Type v) { return r.second < v; });
  iterator hi = std::upper_bound(lo, end(), last, [](Type v, const value_type& r) { return v < r.first; });

  if (lo == hi) {
    base_type::insert(lo, value_type(first, last));
    return;
  }

  lo->first = std::min(lo->first, first);
  lo->second = std::max((hi - 1)->second, last);
  base_type::erase(lo + 1, hi);
}

template <typename Type>
void
ranges<Type>::erase(Type first, Type last) {
  if (!(first < last))
    return;

  iterator itr = find(first);

  if (itr == end() || !(itr->first < last))
    return;

  if (itr->first < first && last < itr->second) {
    Type tail = itr->second;
    itr->second = first;
    base_type::insert(itr + 1, value_type(last, tail));
    return;
  }

  if (itr->first < first)
    (itr++)->second = first;

  // Ranges that lie wholly inside go; the one after them may begin inside.
  iterator stop = std::find_if(itr, end(), [last](const value_type& r) { return last < r.second; });
  itr = base_type::erase(itr, stop);

  if (itr != end() && itr->first < last)
    itr->first = last;
}

}  // namespace ulex

#endif
