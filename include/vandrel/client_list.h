#ifndef VANDREL_CLIENT_LIST_H
#define VANDREL_CLIENT_LIST_H

#include <vector>

#include "vandrel/client_info.h"
#include "vandrel/export.h"
#include "vandrel/hash_string.h"

namespace vandrel {

// The table of known BitTorrent clients by which peer ids are decoded,
// reached through vandrel::client_list(). The first row is always the
// unknown row (TYPE_UNKNOWN, zero key, versions 0.0.0.0 to 255.255.255.255,
// "Unknown"); the built-in rows follow, and the client program may append
// rows of its own, which a peer id matches only when no earlier row does.
//
// The list owns the info records of its rows. Short description strings are
// not copied: they must outlive the list.
class VANDREL_EXPORT ClientList : private std::vector<ClientInfo> {
public:
  typedef std::vector<ClientInfo> base_type;

  using base_type::const_iterator;
  using base_type::const_reference;
  using base_type::size_type;
  using base_type::value_type;

  using base_type::size;

  // Read-only: rows change only through insert(), so that the list keeps
  // owning exactly the info records it allocated.
  const_iterator begin() const { return base_type::begin(); }
  const_iterator end() const { return base_type::end(); }
  const_reference front() const { return base_type::front(); }
  const_reference operator[](size_type pos) const { return base_type::operator[](pos); }

  // The unknown row followed by the built-in table.
  ClientList();
  ~ClientList();

  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  // Appends a row with its own info record, described "Unknown", and
  // returns it; the reference holds until the next insert. The key is
  // copied up to its first zero byte, at most 2 bytes, zero-padded. version
  // and upper are 4 bytes each; null means 0.0.0.0 and 255.255.255.255.
  // Throws input_error "Invalid client info id type." for a type above
  // TYPE_MAINLINE, leaving the list unchanged.
  ClientInfo& insert(ClientInfo::id_type t, const char* key, const char* version, const char* upper);

  // insert() with only ClientInfo::key_size(t) bytes of the key (fewer when
  // it ends first), then sets the row's short description to description.
  // Throws as insert().
  ClientInfo& insert_helper(ClientInfo::id_type t, const char* key, const char* version, const char* upper,
                            const char* description);

  // Decodes the first 8 bytes of a peer id into dest: true, with dest's
  // type, key and version (upper version equal), when the id has the
  // Azureus ("-AB1234-"), compact ("A123-") or mainline ("A1-2-3--",
  // "A1-23-4-") shape, and dest's info that of the first row after the
  // unknown row that intersects it, or the unknown row's. Otherwise false,
  // with dest as retrieve_unknown() leaves it. Any byte values are accepted.
  bool retrieve_id(ClientInfo* dest, const HashString& id) const;

  // Copies the unknown row into dest, with upper version 0.0.0.0.
  void retrieve_unknown(ClientInfo* dest) const;
};

}  // namespace vandrel

#endif
