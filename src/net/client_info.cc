#include "vandrel/client_info.h"

#include <cstring>

namespace vandrel {

uint32_t
ClientInfo::key_size(id_type t) {
  switch (t) {
  case TYPE_AZUREUS:
    return 2;
  case TYPE_COMPACT:
  case TYPE_MAINLINE:
    return 1;
  default:
    return 0;
  }
}

uint32_t
ClientInfo::version_size(id_type t) {
  switch (t) {
  case TYPE_AZUREUS:
    return 4;
  case TYPE_COMPACT:
  case TYPE_MAINLINE:
    return 3;
  default:
    return 0;
  }
}

// memcmp compares as unsigned char, which is the order keys and versions
// are defined in.
bool
ClientInfo::intersects(const ClientInfo& a, const ClientInfo& b) {
  return a.m_type == b.m_type && std::memcmp(a.m_key, b.m_key, max_key_size) == 0 &&
         std::memcmp(a.m_version, b.m_upperVersion, max_version_size) <= 0 &&
         std::memcmp(a.m_upperVersion, b.m_version, max_version_size) >= 0;
}

bool
ClientInfo::less_disjoint(const ClientInfo& a, const ClientInfo& b) {
  if (a.m_type != b.m_type)
    return a.m_type < b.m_type;

  int key = std::memcmp(a.m_key, b.m_key, max_key_size);

  if (key != 0)
    return key < 0;

  return std::memcmp(a.m_version, b.m_upperVersion, max_version_size) < 0;
}

bool
ClientInfo::less_intersects(const ClientInfo& a, const ClientInfo& b) {
  if (a.m_type != b.m_type)
    return a.m_type < b.m_type;

  int key = std::memcmp(a.m_key, b.m_key, max_key_size);

  if (key != 0)
    return key < 0;

  return std::memcmp(a.m_upperVersion, b.m_version, max_version_size) < 0;
}

} // namespace vandrel
