/*
 * Ties together the lifetimes of queued packets, queries in flight and searches. A query packet
 * and its transaction point at each other, and the transaction's destructor cuts the packet's
 * link. A search transaction counts itself in its search's m_transactions and, while it has no
 * quick timeout, in m_concurrency; complete() reports the outcome and takes back the second count,
 * the destructor the first.
 */
#include "dht/dht_transaction.h"

#include "core/globals.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

uint32_t
now_seconds() {
  return uint32_t(cachedTime.seconds());
}

}  // namespace

DhtTransactionPacket::DhtTransactionPacket(const ulex::socket_address& sa, const char* data, size_t length)
    : m_address(sa),
      m_data(data, length),
      m_isQuery(false),
      m_transaction(nullptr),
      m_created(now_seconds()) {}

DhtTransactionPacket::DhtTransactionPacket(const char* data, size_t length, DhtTransaction* transaction)
    : m_address(transaction->address()),
      m_data(data, length),
      m_isQuery(true),
      m_transaction(transaction),
      m_created(now_seconds()) {}

DhtTransaction::DhtTransaction(uint32_t quick_timeout, uint32_t timeout, const HashString& id,
                               const ulex::socket_address& sa)
    : m_hasQuickTimeout(quick_timeout != 0),
      m_id(id),
      m_address(sa),
      m_created(now_seconds()),
      m_timeout(now_seconds() + timeout),
      m_quickTimeout(now_seconds() + quick_timeout) {}

DhtTransaction::~DhtTransaction() noexcept(false) {
  if (m_packet != nullptr)
    m_packet->set_orphaned();
}

std::string
DhtTransaction::transaction_string() const {
  // High byte first: id 0x1234 gives the bytes 0x12, 0x34. The explicit length below keeps zero
  // bytes, at which a C string would end.
  const char bytes[2] = {char(m_transactionId >> 8), char(m_transactionId & 0xff)};
  return std::string(bytes, sizeof(bytes));
}

DhtTransactionSearch::DhtTransactionSearch(uint32_t quick_timeout, uint32_t timeout, DhtSearch::iterator node)
    : DhtTransaction(quick_timeout, timeout, node->first->id(), *node->first->address()),
      m_node(node),
      m_search(node->second) {
  if (!m_hasQuickTimeout)
    m_search->m_concurrency++;

  m_search->m_transactions++;
}

// Counting the transactions that exist, not only the pending ones, keeps a
// search alive while a completed transaction still works on it.
DhtTransactionSearch::~DhtTransactionSearch() noexcept(false) {
  // Must run before the count drops: complete() works on m_search, which the next step may delete.
  if (m_node != m_search->end())
    complete(false);

  if (--m_search->m_transactions == 0 && m_search->is_started())
    delete m_search;
}

void
DhtTransactionSearch::set_stalled() {
  if (!m_hasQuickTimeout)
    throw internal_error("DhtTransactionSearch::set_stalled called on already stalled transaction.");

  // The flag and the count change together, because complete() lowers m_concurrency exactly when
  // the flag is false.
  m_hasQuickTimeout = false;
  m_search->m_concurrency++;
}

void
DhtTransactionSearch::complete(bool success) {
  if (m_node == m_search->end())
    throw internal_error("DhtTransactionSearch::complete called multiple times.");

  if (m_node->second != m_search)
    throw internal_error("DhtTransactionSearch::complete called for node from wrong search.");

  if (!m_hasQuickTimeout)
    m_search->m_concurrency--;

  m_search->node_status(m_node, success);
  // end() marks the transaction as completed: a second call throws and the destructor skips its
  // own.
  m_node = m_search->end();
}

}  // namespace vandrel
