/*
 * Turns peer lists, either packed bytes or decoded maps, into socket addresses appended to this
 * list.
 */
#include "net/address_list.h"

#include "net/socket_address_compact.h"

namespace vandrel {

void
AddressList::parse_address_compact(const std::string& list) {
  // With 6-byte entries, 20 bytes give 3 entries and the last 2 bytes are never read.
  const size_t entries = list.size() / SocketAddressCompact::size_bytes;

  for (size_t i = 0; i < entries; ++i)
    push_back(SocketAddressCompact::from_bytes(list.data() + i * SocketAddressCompact::size_bytes).to_socket_address());
}

void
AddressList::parse_address_normal(const Object::list_type& list) {
  for (const Object& entry : list) {
    ulex::socket_address address = parse_address(entry);

    if (address.is_valid())
      push_back(address);
  }
}

ulex::socket_address
AddressList::parse_address(const Object& entry) {
  ulex::socket_address address;

  if (!entry.is_map() || !entry.has_key_string("ip") || !entry.has_key_value("port"))
    return address;

  Object::value_type port = entry.get_key_value("port");

  // The range is tested on the wide value, because the cast below would turn 65537 into port 1.
  if (port < 1 || port > 65535 || !address.set_address_str(entry.get_key_string("ip")))
    return ulex::socket_address();

  address.set_port(uint16_t(port));
  return address;
}

}  // namespace vandrel
