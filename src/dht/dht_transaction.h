#ifndef VANDREL_DHT_DHT_TRANSACTION_H
#define VANDREL_DHT_DHT_TRANSACTION_H

#include <cstdint>
#include <string>

#include "dht/dht_search.h"
#include "dht/krpc_wire.h"
#include "ulex/socket_address.h"
#include "vandrel/hash_string.h"

namespace vandrel {

class DhtTransaction;

// One datagram waiting in a send queue: a query of a transaction, or a
// reply or error reply (no transaction). A query whose transaction went
// before it was sent is orphaned and dropped unsent. Times are seconds of
// cachedTime.
class DhtTransactionPacket {
public:
  // A reply or error reply to sa, made now.
  DhtTransactionPacket(const ulex::socket_address& sa, const char* data, size_t length);
  // The query of transaction, which points back at it until sent.
  DhtTransactionPacket(const char* data, size_t length, DhtTransaction* transaction);

  DhtTransactionPacket(const DhtTransactionPacket&) = delete;
  DhtTransactionPacket& operator=(const DhtTransactionPacket&) = delete;

  const ulex::socket_address& address() const { return m_address; }
  const char* data() const { return m_data.data(); }
  size_t length() const { return m_data.size(); }

  bool is_query() const { return m_isQuery; }
  // A query whose transaction no longer exists.
  bool is_orphaned() const { return m_isQuery && m_transaction == nullptr; }
  DhtTransaction* transaction() const { return m_transaction; }
  void set_orphaned() { m_transaction = nullptr; }

  uint32_t created() const { return m_created; }

private:
  ulex::socket_address m_address;
  std::string m_data;
  bool m_isQuery;
  DhtTransaction* m_transaction;  // the query's, null for replies and once orphaned
  uint32_t m_created;
};

// One query of ours in flight: to whom (the node id expected in the reply,
// all zero when only the address is known), our 2-byte transaction id,
// when it times out, and its packet while that waits to be sent. The
// kinds are the four KRPC queries; a DhtTransactionSearch belongs to a
// search. Times are seconds of cachedTime.
class DhtTransaction {
public:
  static constexpr uint32_t timeout_seconds = 30;
  static constexpr uint32_t quick_timeout_seconds = 4;  // find_node: stalled after this

  // Orphans a packet still queued.
  virtual ~DhtTransaction() noexcept(false);

  DhtTransaction(const DhtTransaction&) = delete;
  DhtTransaction& operator=(const DhtTransaction&) = delete;

  virtual krpc_wire::query_type type() const = 0;
  virtual bool is_search() const { return false; }
  // Fills in this kind's arguments of the query (not the port, which is
  // ours to tell).
  virtual void fill_arguments(krpc_wire::QueryArguments*) const {}

  const HashString& id() const { return m_id; }
  const ulex::socket_address& address() const { return m_address; }

  uint16_t transaction_id() const { return m_transactionId; }
  void set_transaction_id(uint16_t id) { m_transactionId = id; }
  // The 2 bytes of "t", big-endian.
  std::string transaction_string() const;

  uint32_t created() const { return m_created; }
  uint32_t timeout() const { return m_timeout; }
  uint32_t quick_timeout() const { return m_quickTimeout; }
  bool has_quick_timeout() const { return m_hasQuickTimeout; }

  // The packet while it waits in a send queue, null once sent.
  DhtTransactionPacket* packet() const { return m_packet; }
  void set_packet(DhtTransactionPacket* packet) { m_packet = packet; }

protected:
  // quick_timeout 0 for none.
  DhtTransaction(uint32_t quick_timeout, uint32_t timeout, const HashString& id, const ulex::socket_address& sa);

  bool m_hasQuickTimeout;

private:
  HashString m_id;
  ulex::socket_address m_address;
  uint16_t m_transactionId = 0;
  uint32_t m_created;
  uint32_t m_timeout;
  uint32_t m_quickTimeout;
  DhtTransactionPacket* m_packet = nullptr;  // not owned: the send queue has it
};

// A query of a search to one of its nodes. Without a quick timeout (or
// once stalled) it raises the search's concurrency limit by one until it
// completes.
class DhtTransactionSearch : public DhtTransaction {
public:
  // Completes as failed when not completed; the last transaction of a
  // started search deletes the search.
  ~DhtTransactionSearch() noexcept(false) override;

  bool is_search() const override { return true; }

  DhtSearch* search() const { return m_search; }
  // The search node, or the search's end() once completed.
  DhtSearch::iterator node() const { return m_node; }

  // The quick timeout passed: one more query of the search may go out.
  // Throws internal_error "DhtTransactionSearch::set_stalled called on
  // already stalled transaction." the second time (or without quick
  // timeout).
  void set_stalled();
  // Records the outcome in the search. Throws internal_error
  // "DhtTransactionSearch::complete called multiple times." and
  // "DhtTransactionSearch::complete called for node from wrong search.".
  void complete(bool success);

protected:
  DhtTransactionSearch(uint32_t quick_timeout, uint32_t timeout, DhtSearch::iterator node);

private:
  DhtSearch::iterator m_node;
  DhtSearch* m_search;
};

class DhtTransactionPing : public DhtTransaction {
public:
  DhtTransactionPing(const HashString& id, const ulex::socket_address& sa)
      : DhtTransaction(0, timeout_seconds, id, sa) {}

  krpc_wire::query_type type() const override { return krpc_wire::PING; }
};

class DhtTransactionFindNode : public DhtTransactionSearch {
public:
  explicit DhtTransactionFindNode(DhtSearch::iterator node)
      : DhtTransactionSearch(quick_timeout_seconds, timeout_seconds, node) {}

  krpc_wire::query_type type() const override { return krpc_wire::FIND_NODE; }
  void fill_arguments(krpc_wire::QueryArguments* arguments) const override { arguments->target = search()->target(); }
};

class DhtTransactionGetPeers : public DhtTransactionSearch {
public:
  explicit DhtTransactionGetPeers(DhtSearch::iterator node) : DhtTransactionSearch(0, timeout_seconds, node) {}

  krpc_wire::query_type type() const override { return krpc_wire::GET_PEERS; }
  void fill_arguments(krpc_wire::QueryArguments* arguments) const override {
    arguments->info_hash = search()->target();
  }
};

class DhtTransactionAnnouncePeer : public DhtTransaction {
public:
  DhtTransactionAnnouncePeer(const HashString& id, const ulex::socket_address& sa, const HashString& info_hash,
                             const std::string& token)
      : DhtTransaction(0, timeout_seconds, id, sa),
        m_infoHash(info_hash),
        m_token(token) {}

  krpc_wire::query_type type() const override { return krpc_wire::ANNOUNCE_PEER; }
  void fill_arguments(krpc_wire::QueryArguments* arguments) const override {
    arguments->info_hash = m_infoHash;
    arguments->token = m_token;
  }

private:
  HashString m_infoHash;
  std::string m_token;  // as the node gave it in its get_peers reply
};

}  // namespace vandrel

#endif
