#include "vandrel/client_info.h"

#include <cstring>

namespace vandrel {

// By type, then key; for equal keys, by the versions of a and b given
// (memcmp compares as unsigned char, the order versions are defined in).
static bool
less_by_versions(const ClientInfo& a, const ClientInfo& b, const uint8_t* a_version, const uint8_t* b_version) {
  if (a.type() != b.type())
    return a.type() < b.type();

  int key = std::memcmp(a.key(), b.key(), ClientInfo::max_key_size);

  if (key != 0)
    return key < 0;

  return std::memcmp(a_version, b_version, ClientInfo::max_version_size) < 0;
}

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
  return less_by_versions(a, b, a.m_version, b.m_upperVersion);
}

bool
ClientInfo::less_intersects(const ClientInfo& a, const ClientInfo& b) {
  return less_by_versions(a, b, a.m_upperVersion, b.m_version);
}

}  // namespace vandrel
