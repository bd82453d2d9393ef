#ifndef VANDREL_CLIENT_LIST_H
#define VANDREL_CLIENT_LIST_H

namespace vandrel {

// The table of known BitTorrent clients by which peer ids are decoded,
// reached through vandrel::client_list(). It has no rows yet.
class ClientList {
public:
  ClientList() = default;
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;
};

} // namespace vandrel

#endif
