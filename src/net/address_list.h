#ifndef VANDREL_NET_ADDRESS_LIST_H
#define VANDREL_NET_ADDRESS_LIST_H

#include <list>
#include <string>

#include "ulex/socket_address.h"
#include "vandrel/object.h"

namespace vandrel {

// Peer addresses in the order a tracker, the DHT or peer exchange delivered
// them. Parsing only appends; weeding out addresses that are never peers is
// left to the available list that receives them.
class AddressList : public std::list<ulex::socket_address> {
public:
  // Appends one address per 6-byte entry of a compact peer list, every
  // entry whatever its content; trailing bytes short of an entry are
  // ignored.
  void parse_address_compact(const std::string& list);

  // Appends parse_address() of each element that gives a valid address
  // (AF_INET, non-zero address and port).
  void parse_address_normal(const Object::list_type& list);

  // The address of a map {"ip": dotted quad, "port": 1 to 65535}; any other
  // object gives the zeroed, invalid address. Never throws.
  static ulex::socket_address parse_address(const Object& entry);
};

}  // namespace vandrel

#endif
