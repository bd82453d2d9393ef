#ifndef VANDREL_PROTOCOL_METADATA_EXCHANGE_H
#define VANDREL_PROTOCOL_METADATA_EXCHANGE_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ulex/priority_queue.h"
#include "ulex/timer.h"

namespace vandrel {

class DownloadMain;
class Object;
class PeerConnectionBase;

// One download's side of ut_metadata: serving the bencoded info dictionary
// of a public torrent in pieces, and, for a download without metadata,
// fetching it from the connections whose peers offer it. The size is the
// first one a peer announces; each piece is asked of one peer at a time, a
// few per peer, until it arrives, the peer refuses it, leaves or lets it
// time out. A peer that refused a piece or let it time out is asked for it
// again only after refusal_hold seconds, when no one else gave it: peers
// refuse what they are asked too fast, and may be the only ones. A fetch
// that has received nothing for stall_limit seconds while a peer announces
// another size starts again at that size: the first size may be a lie.
// The whole is checked against the info hash from the main loop: a match
// goes to the done slot, a mismatch drops every peer that gave a piece and
// fetches again from the others.
class MetadataExchange {
public:
  // Pieces asked of one peer at a time.
  static constexpr uint32_t max_asked_per_peer = 4;
  // Seconds a peer has to answer a request.
  static constexpr int32_t request_timeout = 30;
  // Seconds before a peer is asked again for a piece it refused.
  static constexpr int32_t refusal_hold = 30;
  // Seconds without a piece after which another announced size is tried.
  static constexpr int32_t stall_limit = 60;
  // Replies queued on one connection; more requests are dropped.
  static constexpr size_t max_queued_replies = 64;

  // The verified info dictionary's bytes.
  typedef std::function<void(std::string)> slot_done;

  explicit MetadataExchange(DownloadMain* download);
  ~MetadataExchange();
  MetadataExchange(const MetadataExchange&) = delete;
  MetadataExchange& operator=(const MetadataExchange&) = delete;

  // The info dictionary to serve, owned by the download's metainfo; null
  // for none. Its bytes are built at the first need.
  void set_info(const Object* info);
  // The size we announce: 0 for a private download or one without an info
  // dictionary.
  uint32_t served_size();

  // Answers a request with the piece, or a reject for a private download,
  // one without metadata, a piece out of range and a peer beyond its pace.
  void receive_request(PeerConnectionBase* connection, uint32_t piece);

  // While fetching: asks the connection's peer for pieces it may give.
  void receive_peer(PeerConnectionBase* connection);
  // A piece: taken only when asked of this peer and of its exact length.
  // Throws communication_error for anything else, which drops the peer.
  void receive_data(PeerConnectionBase* connection, uint32_t piece, int64_t total_size, const char* data,
                    uint32_t length);
  // The peer is not asked for that piece for refusal_hold seconds.
  void receive_reject(PeerConnectionBase* connection, uint32_t piece);
  // The connection goes: its pieces are free for others.
  void receive_disconnect(PeerConnectionBase* connection);
  // Every few seconds while fetching: requests past their time-out are
  // given up and asked of other peers, refusals past their hold are
  // forgotten, and a stalled fetch moves to another announced size.
  void check_timeouts();

  slot_done& slot_metadata_done() { return m_slotDone; }

  // The size being fetched, 0 while unknown, and the pieces in.
  uint32_t fetch_size() const { return m_size; }
  uint32_t received_pieces() const { return m_received; }

private:
  struct Piece {
    std::string data;                     // empty until it arrives
    PeerConnectionBase* asked = nullptr;  // whom it is asked of
    ulex::timer asked_at;
    std::string giver;                                  // the host that gave it
    std::map<PeerConnectionBase*, ulex::timer> refused;  // by whom, and when
  };

  bool is_fetching() const;
  bool may_ask(PeerConnectionBase* connection) const;
  uint32_t asked_of(PeerConnectionBase* connection) const;
  // Asks every connection but except for what it may give.
  void ask_all(PeerConnectionBase* except = nullptr);
  void reset();
  // Starts the fetch at the size the connection announces.
  void begin(PeerConnectionBase* connection);
  // A connection that may be asked and announces a size other than the
  // one being fetched; null for none.
  PeerConnectionBase* other_size() const;
  // The task: the whole is in.
  void check_metadata();
  static std::string host_of(PeerConnectionBase* connection);

  DownloadMain* m_download;

  const Object* m_info = nullptr;
  std::string m_served;  // m_info's bytes, once built

  uint32_t m_size = 0;
  uint32_t m_received = 0;
  ulex::timer m_lastProgress;  // the start of the fetch or its last piece
  std::vector<Piece> m_pieces;
  std::set<std::string> m_banned;  // hosts whose data failed the hash
  ulex::priority_item m_taskCheck;
  slot_done m_slotDone;
};

}  // namespace vandrel

#endif
