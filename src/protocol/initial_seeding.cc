/*
 * Decides which chunk a peer is told of next and tracks how far each one has spread. chunk_offer()
 * writes the receiver into m_peerChunks and moves m_nextChunk on through find_next();
 * announcements come back through chunk_seen(), which marks chunks done and counts m_chunksLeft
 * down. At zero, complete() recounts from the chunk statistics and either starts another pass or
 * ends initial seeding by an exception, which passes through whichever method led there. The timed
 * review() takes back offers that went stale.
 */
#include "protocol/initial_seeding.h"

#include "bandwidth/choke_manager.h"
#include "core/globals.h"
#include "download/download_main.h"
#include "net/socket_address_key.h"
#include "protocol/peer_connection_base.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/connection_list.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

namespace vandrel {

PeerInfo* const InitialSeeding::chunk_unsent = reinterpret_cast<PeerInfo*>(0);
PeerInfo* const InitialSeeding::chunk_unknown = reinterpret_cast<PeerInfo*>(1);
PeerInfo* const InitialSeeding::chunk_done = reinterpret_cast<PeerInfo*>(2);

// The member order matters: m_chunksLeft is declared before the two arrays, whose length it gives.
// The trailing () zeroes the entries, and a null entry equals chunk_unsent.
InitialSeeding::InitialSeeding(DownloadMain* download)
    : m_chunksLeft(download->file_list()->size_chunks()),
      m_download(download),
      m_peerChunks(new PeerInfo*[m_chunksLeft]()),
      m_offeredAt(new ulex::timer[m_chunksLeft]()) {
  m_taskReview.set_slot(ulex::mem_fn(this, &InitialSeeding::review));
  ulex::priority_queue_insert(&taskScheduler, &m_taskReview, cachedTime + ulex::timer::from_seconds(review_interval));

  // A closing connection is still counted in the chunk statistics: the
  // review comes at the next run of the tasks, once it is gone.
  m_disconnected = download->connection_list()->signal_disconnected().connect([this](Peer*) {
    ulex::priority_queue_erase(&taskScheduler, &m_taskReview);
    ulex::priority_queue_insert(&taskScheduler, &m_taskReview, cachedTime);
  });
}

InitialSeeding::~InitialSeeding() {
  // The slot captures this and queues the task again, so it is disconnected before the task is
  // erased.
  m_disconnected.disconnect();
  ulex::priority_queue_erase(&taskScheduler, &m_taskReview);
  unblock_all();
}

uint32_t
InitialSeeding::size() const {
  return m_download->file_list()->size_chunks();
}

uint32_t
InitialSeeding::holders(uint32_t index) const {
  return m_download->chunk_statistics()->rarity(index);
}

uint32_t
InitialSeeding::copies(uint32_t index) const {
  return holders(index) + m_download->chunk_statistics()->complete();
}

void
InitialSeeding::new_peer(PeerConnectionBase* connection) {
  PeerInfo* peer = connection->peer_info();

  if (peer->is_blocked())
    peer->set_flags(PeerInfo::flag_restart);

  // Each round turns an unsent entry into chunk_unknown, so the loop ends. With chunks 0 and 1
  // held by peers and 2 held by none, m_nextChunk goes from 0 to 2.
  while (m_nextChunk < size() && m_peerChunks[m_nextChunk] == chunk_unsent && holders(m_nextChunk) != 0) {
    m_peerChunks[m_nextChunk] = chunk_unknown;
    find_next(false, connection);
  }
}

uint32_t
InitialSeeding::chunk_offer(PeerConnectionBase* connection, uint32_t offered) {
  PeerInfo* peer = connection->peer_info();

  // A blocked peer gets past this in two ways: release() frees it, or new_peer() gave it
  // flag_restart and it is told its recorded chunk again. The flag is cleared, so one reconnection
  // gives one repeat; if no entry names the peer any more, it goes on to a fresh offer.
  if (peer->is_blocked() && !release(connection, offered)) {
    if (!peer->is_restart())
      return no_chunk;

    peer->unset_flags(PeerInfo::flag_restart);

    for (uint32_t i = 0; i != size(); ++i)
      if (m_peerChunks[i] == peer)
        return i;
  }

  uint32_t index = m_nextChunk;
  bool in_use = false;

  if (index >= size() || m_peerChunks[index] != chunk_unsent) {
    in_use = true;

    if (index < size() && m_peerChunks[index] != chunk_done && holders(index) >= 2)
      chunk_complete(index, connection);

    // A chunk of unknown spread whose time is up may be offered again as it stands; otherwise the
    // search moves on.
    if (index >= size() || m_peerChunks[index] == chunk_done || spreading(index))
      index = find_next(true, connection);
  }

  // A peer that has the next chunk gets one that no connected peer has
  // and none is being given, so that it is not left waiting for what only
  // we can give.
  if (index < size() && connection->bitfield()->get(index)) {
    in_use = true;
    index = find_unheld(connection);
  }

  if (index >= size())
    return no_chunk;

  // The last chunk goes to every peer that asks, whoever holds it.
  if (m_chunksLeft == 1 && is_peer(m_peerChunks[index]) && m_peerChunks[index] != peer) {
    // The entry keeps its first offeree, though this peer is now blocked as well.
    peer->set_flags(PeerInfo::flag_blocked);
    return index;
  }

  peer->set_flags(PeerInfo::flag_blocked);
  m_peerChunks[index] = peer;
  m_offeredAt[index] = cachedTime;
  find_next(in_use, connection);
  return index;
}

uint32_t
InitialSeeding::find_unheld(PeerConnectionBase* connection) const {
  for (uint32_t i = 0; i != size(); ++i)
    if ((m_peerChunks[i] == chunk_unsent || m_peerChunks[i] == chunk_unknown) && copies(i) == 0 &&
        !connection->bitfield()->get(i))
      return i;

  return no_chunk;
}

bool
InitialSeeding::release(PeerConnectionBase* connection, uint32_t offered) {
  PeerInfo* peer = connection->peer_info();

  // no_chunk is the highest uint32_t value, so the range check also turns away a connection that
  // has sent no chunk whole yet.
  if (offered >= size() || !connection->bitfield()->get(offered) || saturated())
    return false;

  // The entry may meanwhile name another peer or be done, and then it must stay as it is.
  if (m_peerChunks[offered] == peer)
    m_peerChunks[offered] = chunk_unknown;

  peer->unset_flags(PeerInfo::flag_blocked);
  return true;
}

bool
InitialSeeding::spreading(uint32_t index) const {
  // A chunk offered at second 100 may count as spreading up to second 129, and is free again from
  // 130.
  if (m_chunksLeft == 1 || cachedTime >= m_offeredAt[index] + ulex::timer::from_seconds(offer_timeout))
    return false;

  return copies(index) != 0 || is_peer(m_peerChunks[index]);
}

// The upload slots are full when queued and unchoked peers reach 90% of
// the maximum: a peer then waits for its chunk to spread.
bool
InitialSeeding::saturated() const {
  const ChokeManager* choke = m_download->upload_choke_manager();
  // The products are taken in 64 bits so that they cannot overflow. With a maximum of 10, nine
  // peers give 90 >= 90 and are full; eight give 80 and are not.
  return (uint64_t(choke->size_queued()) + choke->size_unchoked()) * 10 >= uint64_t(choke->max_unchoked()) * 9;
}

uint32_t
InitialSeeding::find_next(bool skip, PeerConnectionBase* connection) {
  const uint32_t chunks = size();

  if (!skip) {
    // When m_nextChunk is no_chunk, adding 1 wraps to 0 and the scan covers all chunks.
    for (uint32_t i = m_nextChunk + 1; i < chunks; ++i) {
      if (m_peerChunks[i] != chunk_unsent)
        continue;
      if (holders(i) == 0)
        return m_nextChunk = i;
      m_peerChunks[i] = chunk_unknown;
    }

    // Makes the round below start at chunk 0.
    m_nextChunk = chunks - 1;
  }

  // Once round the chunks: chunk_complete() may end initial seeding, or
  // send rare chunks back to unsent; nothing found is no_chunk.
  uint32_t i = m_nextChunk;

  for (uint32_t n = 0; n != chunks; ++n) {
    i = i + 1 < chunks ? i + 1 : 0;

    if (m_peerChunks[i] == chunk_done)
      continue;

    if (holders(i) < 2) {
      if (spreading(i))
        continue;
      return m_nextChunk = i;
    }

    chunk_complete(i, connection);

    if (m_peerChunks[i] != chunk_done)
      return m_nextChunk = i;
  }

  return m_nextChunk = no_chunk;
}

void
InitialSeeding::chunk_seen(uint32_t index, PeerConnectionBase* connection) {
  if (connection->peer_info()->is_blocked())
    connection->write_insert_poll_safe();

  // Two connected seeders give each chunk two copies, so complete() finds nothing rare and ends
  // initial seeding.
  if (m_download->chunk_statistics()->complete() > 1)
    complete(connection);

  PeerInfo*& entry = m_peerChunks[index];

  if (entry == chunk_unsent) {
    entry = chunk_unknown;
    return;
  }

  // The offeree's own announcement shows that it received the chunk, not that it passed it on.
  if (entry == chunk_done || entry == connection->peer_info())
    return;

  // entry is a reference into the array, so the offeree is saved before chunk_done overwrites it.
  PeerInfo* offeree = entry;
  entry = chunk_done;
  clear_peer(offeree);

  // Entries left as they were by complete() are not counted in chunks
  // left; complete() counts again.
  if (m_chunksLeft == 0 || --m_chunksLeft == 0)
    complete(connection);
}

void
InitialSeeding::chunk_complete(uint32_t index, PeerConnectionBase* connection) {
  clear_peer(m_peerChunks[index]);
  // With the entry unsent or naming this connection's peer, chunk_seen() would return early;
  // chunk_unknown takes it through to chunk_done.
  m_peerChunks[index] = chunk_unknown;
  chunk_seen(index, connection);
}

void
InitialSeeding::complete(PeerConnectionBase* connection) {
  unblock_all();

  m_chunksLeft = 0;
  m_nextChunk = no_chunk;

  for (uint32_t i = 0; i != size(); ++i) {
    // Copies of 2, 1 and 0 for three chunks leave m_chunksLeft at 2 and m_nextChunk at 1.
    if (copies(i) >= 2)
      continue;

    m_peerChunks[i] = chunk_unsent;
    m_chunksLeft++;

    if (m_nextChunk == no_chunk)
      m_nextChunk = i;
  }

  if (m_chunksLeft == 0)
    m_download->initial_seeding_done(connection);
}

void
InitialSeeding::review() {
  for (uint32_t i = 0; i != size(); ++i) {
    if (m_peerChunks[i] == chunk_done && copies(i) == 0) {
      // m_nextChunk can stay no_chunk here: chunk_offer() then searches again and can find this
      // chunk.
      m_peerChunks[i] = chunk_unsent;
      m_chunksLeft++;
    } else if (is_peer(m_peerChunks[i]) && cachedTime >= m_offeredAt[i] + ulex::timer::from_seconds(offer_timeout)) {
      expire(i);
    }
  }

  for (Peer* peer : *m_download->connection_list())
    if (!peer->peer_info()->is_blocked())
      peer->peer_info()->connection()->write_insert_poll_safe();

  // A direct call may come while the task is still queued; erasing it first keeps it from being
  // queued twice.
  ulex::priority_queue_erase(&taskScheduler, &m_taskReview);
  ulex::priority_queue_insert(&taskScheduler, &m_taskReview, cachedTime + ulex::timer::from_seconds(review_interval));
}

// A peer that left, or that has the chunk, is free for a new offer; one
// that never said it has the chunk stays blocked.
void
InitialSeeding::expire(uint32_t index) {
  PeerInfo* peer = m_peerChunks[index];
  PeerConnectionBase* connection = peer->connection();

  if (connection == nullptr)
    peer->unset_flags(PeerInfo::flag_blocked | PeerInfo::flag_restart);
  else if (connection->bitfield()->get(index))
    clear_peer(peer);

  // m_chunksLeft does not change, because an offered chunk was never counted as done.
  m_peerChunks[index] = copies(index) == 0 ? chunk_unsent : chunk_unknown;
}

void
InitialSeeding::clear_peer(PeerInfo* entry) {
  if (!is_peer(entry))
    return;

  entry->unset_flags(PeerInfo::flag_blocked);

  if (entry->is_connected() && entry->connection() != nullptr)
    entry->connection()->write_insert_poll_safe();
}

void
InitialSeeding::unblock_all() {
  for (auto& record : *m_download->peer_list())
    record.second->unset_flags(PeerInfo::flag_blocked);

  // Runs after the flags are cleared, so that no entry still points to a record that is now free
  // to be culled.
  for (uint32_t i = 0; i != size(); ++i)
    if (is_peer(m_peerChunks[i]))
      m_peerChunks[i] = chunk_unknown;
}

}  // namespace vandrel
