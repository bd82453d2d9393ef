#ifndef VANDREL_OBJECT_H
#define VANDREL_OBJECT_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "vandrel/export.h"

namespace vandrel {

// A bencoded value: none, a 64-bit integer, a byte string, a list or a map
// from byte strings to values. Copies are deep. Accessors of the wrong type
// and missing keys throw bencode_error.
class VANDREL_EXPORT Object {
public:
  typedef int64_t value_type;
  typedef std::string string_type;
  typedef std::list<Object> list_type;
  typedef std::map<std::string, Object> map_type;
  typedef map_type::key_type key_type;
  typedef std::pair<map_type::iterator, bool> map_insert_type;

  enum type_type { TYPE_NONE, TYPE_VALUE, TYPE_STRING, TYPE_LIST, TYPE_MAP };

  static constexpr uint32_t mask_type = 0xff;
  // Set by the bencode reader on a map whose keys did not arrive in strictly
  // ascending order, and on every list or map that holds one.
  static constexpr uint32_t flag_unordered = 0x100;

  Object() : m_flags(TYPE_NONE) {}
  Object(value_type v) : m_flags(TYPE_VALUE), m_value(v) {}
  Object(const string_type& s) : m_flags(TYPE_STRING), m_string(new string_type(s)) {}
  // Deep copies; the copy carries the types alone, no flags.
  Object(const Object& src);
  Object& operator=(const Object& src);
  // Takes the payload over and leaves src none.
  Object(Object&& src) noexcept;
  Object& operator=(Object&& src) noexcept;
  ~Object() { clear(); }

  static Object create_list();
  static Object create_map();

  // Releases the payload; the object becomes none.
  void clear();

  type_type type() const { return static_cast<type_type>(m_flags & mask_type); }
  uint32_t flags() const { return m_flags & ~mask_type; }
  void set_flags(uint32_t flags) { m_flags |= flags & ~mask_type; }

  bool is_value() const { return type() == TYPE_VALUE; }
  bool is_string() const { return type() == TYPE_STRING; }
  bool is_list() const { return type() == TYPE_LIST; }
  bool is_map() const { return type() == TYPE_MAP; }

  // Throws bencode_error "Wrong object type." unless the object has type t.
  void check_throw(type_type t) const;

  value_type& as_value() {
    check_throw(TYPE_VALUE);
    return m_value;
  }
  const value_type& as_value() const {
    check_throw(TYPE_VALUE);
    return m_value;
  }
  string_type& as_string() {
    check_throw(TYPE_STRING);
    return *m_string;
  }
  const string_type& as_string() const {
    check_throw(TYPE_STRING);
    return *m_string;
  }
  list_type& as_list() {
    check_throw(TYPE_LIST);
    return *m_list;
  }
  const list_type& as_list() const {
    check_throw(TYPE_LIST);
    return *m_list;
  }
  map_type& as_map() {
    check_throw(TYPE_MAP);
    return *m_map;
  }
  const map_type& as_map() const {
    check_throw(TYPE_MAP);
    return *m_map;
  }

  // Map access; all throw bencode_error when this is not a map. get_key
  // throws also for a missing key, the typed forms for a value of another
  // type; has_key_* answer false for a value of another type.
  Object& get_key(const key_type& k);
  const Object& get_key(const key_type& k) const;
  Object& get_key(const char* k) { return get_key(key_type(k)); }
  const Object& get_key(const char* k) const { return get_key(key_type(k)); }

  const value_type& get_key_value(const key_type& k) const { return get_key(k).as_value(); }
  const string_type& get_key_string(const key_type& k) const { return get_key(k).as_string(); }
  const list_type& get_key_list(const key_type& k) const { return get_key(k).as_list(); }
  const map_type& get_key_map(const key_type& k) const { return get_key(k).as_map(); }

  bool has_key(const key_type& k) const { return as_map().count(k) != 0; }
  bool has_key_value(const key_type& k) const { return has_key_type(k, TYPE_VALUE); }
  bool has_key_string(const key_type& k) const { return has_key_type(k, TYPE_STRING); }
  bool has_key_list(const key_type& k) const { return has_key_type(k, TYPE_LIST); }
  bool has_key_map(const key_type& k) const { return has_key_type(k, TYPE_MAP); }

  // Stores a copy of v under k, replacing any value there.
  Object& insert_key(const key_type& k, const Object& v);
  // Inserts a copy of v when k is absent; keeps a stored value of v's type;
  // swaps a stored value of another type with v. The bool is true when the
  // stored value was inserted or replaced.
  map_insert_type insert_preserve_type(const key_type& k, Object& v);
  void erase_key(const key_type& k) { as_map().erase(k); }

  // Copies src into this object, merging maps and lists down to max_depth
  // levels instead of replacing them; below that, plain assignment.
  Object& merge_copy(const Object& src, uint32_t max_depth);

  // Exchanges the two objects without copying.
  void swap(Object& other) noexcept;
  // Takes src's payload and flags over, leaving src none.
  void move(Object& src) noexcept;

private:
  bool has_key_type(const key_type& k, type_type t) const;
  void copy_payload(const Object& src);

  uint32_t m_flags;  // type in the low byte, then flags

  union {
    value_type m_value;
    string_type* m_string;
    list_type* m_list;
    map_type* m_map;
  };
};

}  // namespace vandrel

#endif
