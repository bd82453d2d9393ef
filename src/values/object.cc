/*
 * Implements a variant that is none, a number, a string, a list or a map, with the type kept in
 * m_flags and the payload in a union. Strings, lists and maps live on the heap and belong to
 * exactly one object, so copying is deep and moving only exchanges the payload bytes. Lookups and
 * merging are built on these basics.
 */
#include "vandrel/object.h"

#include <cstring>

#include "vandrel/exceptions.h"

namespace vandrel {

Object::Object(const Object& src) : m_flags(TYPE_NONE) {
  copy_payload(src);
}

Object&
Object::operator=(const Object& src) {
  // Clearing first would destroy the source of a self-assignment.
  if (&src != this) {
    clear();
    copy_payload(src);
  }

  return *this;
}

Object::Object(Object&& src) noexcept : m_flags(TYPE_NONE) {
  move(src);
}

Object&
Object::operator=(Object&& src) noexcept {
  move(src);
  return *this;
}

Object
Object::create_list() {
  Object o;
  o.m_flags = TYPE_LIST;
  o.m_list = new list_type;
  return o;
}

Object
Object::create_map() {
  Object o;
  o.m_flags = TYPE_MAP;
  o.m_map = new map_type;
  return o;
}

void
Object::clear() {
  // The type selects the live union member; numbers and none own nothing.
  switch (type()) {
  case TYPE_STRING:
    delete m_string;
    break;
  case TYPE_LIST:
    delete m_list;
    break;
  case TYPE_MAP:
    delete m_map;
    break;
  default:
    break;
  }

  m_flags = TYPE_NONE;
}

// Expects this object to be none.
void
Object::copy_payload(const Object& src) {
  switch (src.type()) {
  case TYPE_VALUE:
    m_value = src.m_value;
    break;
  case TYPE_STRING:
    m_string = new string_type(*src.m_string);
    break;
  case TYPE_LIST:
    m_list = new list_type(*src.m_list);
    break;
  case TYPE_MAP:
    m_map = new map_type(*src.m_map);
    break;
  default:
    break;
  }

  // Set last, so that a throwing allocation leaves this object none, with no payload to delete.
  // Flags other than the type are not copied.
  m_flags = src.type();
}

void
Object::check_throw(type_type t) const {
  if (type() != t)
    throw bencode_error("Wrong object type.");
}

Object&
Object::get_key(const key_type& k) {
  // as_map() comes first so that m_map is read only after that call.
  auto itr = as_map().find(k);

  if (itr == m_map->end())
    throw bencode_error("Object operator [" + k + "] could not find element");

  return itr->second;
}

const Object&
Object::get_key(const key_type& k) const {
  auto itr = as_map().find(k);

  if (itr == m_map->end())
    throw bencode_error("Object operator [" + k + "] could not find element");

  return itr->second;
}

bool
Object::has_key_type(const key_type& k, type_type t) const {
  auto itr = as_map().find(k);

  return itr != m_map->end() && itr->second.type() == t;
}

Object&
Object::insert_key(const key_type& k, const Object& v) {
  return as_map()[k] = v;
}

Object::map_insert_type
Object::insert_preserve_type(const key_type& k, Object& v) {
  // An existing key keeps its value here; insert() then reports false.
  map_insert_type result = as_map().insert(map_type::value_type(k, v));

  if (!result.second && result.first->second.type() != v.type()) {
    // On a type mismatch v's value goes into the map and the caller receives the old one in v. The
    // result says true, as for a new key.
    result.first->second.swap(v);
    result.second = true;
  }

  return result;
}

Object&
Object::merge_copy(const Object& src, uint32_t max_depth) {
  // At depth 0, or for a source that is no container, the source replaces this object whole.
  if (max_depth == 0 || !(src.is_map() || src.is_list()))
    return *this = src;

  if (src.is_map()) {
    if (!is_map())
      *this = create_map();

    for (const auto& entry : src.as_map()) {
      // Keys found only in this map stay; shared keys merge one level deeper.
      auto itr = m_map->find(entry.first);

      if (itr == m_map->end())
        m_map->insert(entry);
      else
        itr->second.merge_copy(entry.second, max_depth - 1);
    }

  } else {
    if (!is_list())
      *this = create_list();

    // Lists merge by position: merging [7] into [1, 2] gives [7, 2], and surplus source elements
    // are appended.
    auto dest = m_list->begin();

    for (const auto& element : src.as_list()) {
      if (dest == m_list->end())
        m_list->push_back(element);
      else
        (dest++)->merge_copy(element, max_depth - 1);
    }
  }

  return *this;
}

void
Object::swap(Object& other) noexcept {
  std::swap(m_flags, other.m_flags);

  // The payload is whichever union member is live; swap its bytes.
  char payload[sizeof(m_value)];
  std::memcpy(payload, &m_value, sizeof(payload));
  std::memcpy(&m_value, &other.m_value, sizeof(payload));
  std::memcpy(&other.m_value, payload, sizeof(payload));
}

void
Object::move(Object& src) noexcept {
  if (&src == this)
    return;

  // Clearing before the swap leaves src none.
  clear();
  swap(src);
}

}  // namespace vandrel
