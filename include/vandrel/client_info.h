#ifndef VANDREL_CLIENT_INFO_H
#define VANDREL_CLIENT_INFO_H

// What a peer id tells of the software a peer runs: the id's shape (type),
// the client code (key), the version, and the descriptive record of the
// ClientList row it matched. A table row uses the same value with a version
// range [version, upper_version]; a decoded peer has upper_version equal to
// version.
//
// Keys are 2 bytes (a one-character code has a zero second byte) and
// versions 4 unsigned bytes of numeric values, most significant first. All
// comparisons are unsigned and byte-wise over the full width.

#include <cstdint>

#include "vandrel/export.h"

namespace vandrel {

class VANDREL_EXPORT ClientInfo {
public:
  enum id_type : uint32_t { TYPE_UNKNOWN = 0, TYPE_AZUREUS = 1, TYPE_COMPACT = 2, TYPE_MAINLINE = 3 };

  // The descriptive record of a table row, owned by the ClientList and
  // shared by every ClientInfo that matched the row.
  struct info_type {
    const char* m_shortDescription;
  };

  static constexpr uint32_t max_key_size = 2;
  static constexpr uint32_t max_version_size = 4;

  // Zero type, key and versions, and no info record.
  ClientInfo() : m_type(TYPE_UNKNOWN), m_key(), m_version(), m_upperVersion(), m_info(nullptr) {}

  id_type type() const { return m_type; }
  void set_type(id_type t) { m_type = t; }

  // max_key_size bytes, not zero-terminated when both are in use.
  const char* key() const { return m_key; }
  char* mutable_key() { return m_key; }

  // max_version_size bytes each.
  const uint8_t* version() const { return m_version; }
  uint8_t* mutable_version() { return m_version; }
  const uint8_t* upper_version() const { return m_upperVersion; }
  uint8_t* mutable_upper_version() { return m_upperVersion; }

  info_type* info() const { return m_info; }
  void set_info(info_type* info) { m_info = info; }

  // The info record's description. Requires an info record; setting it
  // changes the record shared by every ClientInfo of the row.
  const char* short_description() const { return m_info->m_shortDescription; }
  void set_short_description(const char* text) { m_info->m_shortDescription = text; }

  // The number of key and version bytes a peer id of the type carries:
  // 2 and 4 for TYPE_AZUREUS, 1 and 3 for TYPE_COMPACT and TYPE_MAINLINE,
  // 0 and 0 for TYPE_UNKNOWN and for any value outside the enumeration.
  static uint32_t key_size(id_type t);
  static uint32_t version_size(id_type t);

  // Same type, same key, and overlapping version ranges (a's range starts
  // no later than b's ends, and ends no earlier than b's starts).
  static bool intersects(const ClientInfo& a, const ClientInfo& b);

  // Ordered by type, then key; for equal keys, a comes first when its
  // version is below b's upper version.
  static bool less_disjoint(const ClientInfo& a, const ClientInfo& b);

  // Ordered by type, then key; for equal keys, a comes first when its upper
  // version is below b's version.
  static bool less_intersects(const ClientInfo& a, const ClientInfo& b);

  static bool greater_disjoint(const ClientInfo& a, const ClientInfo& b) { return less_disjoint(b, a); }
  static bool greater_intersects(const ClientInfo& a, const ClientInfo& b) { return less_intersects(b, a); }

private:
  id_type m_type;
  char m_key[max_key_size];
  uint8_t m_version[max_version_size];
  uint8_t m_upperVersion[max_version_size];
  info_type* m_info;  // not owned
};

}  // namespace vandrel

#endif
