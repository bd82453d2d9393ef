/*
 * Keeps the chunks being downloaded and settles each one when its hash result arrives. finished()
 * passes received blocks on until the last one fires the completed hook; hash_succeded() or
 * hash_failed() then requires every block to be finished. A failure stores each block's data as a
 * version and notes in the block's leader which version it supplied. A later success compares
 * those versions with the good data to find the peers that sent something else. attempt() is 1
 * while a chunk rebuilt from stored versions awaits its hash, and 0 otherwise.
 */
#include "transfer/transfer_list.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "storage/chunk.h"
#include "transfer/block_transfer.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"

namespace vandrel {

namespace {

// The version in failed equal to the chunk's bytes of the block, or -1.
int32_t
find_version(BlockFailed* failed, Chunk* chunk, const Piece& piece) {
  // At most one version can match, because update_failed() adds data only when no stored version
  // equals it.
  for (uint32_t i = 0; i != failed->size(); ++i)
    if (chunk->compare_buffer((*failed)[i].first.get(), piece.offset(), piece.length()))
      return static_cast<int32_t>(i);

  return -1;
}

// Every block is downloaded again; the versions seen so far are kept.
void
download_again(BlockList* blockList) {
  // The failed count is kept, so repeated rounds still run into max_chunk_failures. Attempt 0 lets
  // the next failure be recorded and rebuilt again.
  blockList->set_finished(0);
  blockList->set_attempt(0);

  for (Block& block : *blockList)
    block.failed_leader();
}

// Every block is downloaded again with nothing known of earlier failures.
void
start_over(BlockList* blockList) {
  // With the failed count at 0, the caps start afresh and a later success looks for no corrupt
  // peers.
  blockList->set_finished(0);
  blockList->set_failed(0);
  blockList->set_attempt(0);

  for (Block& block : *blockList)
    block.clear();
}

// The peer that led every block, or null when there were several.
PeerInfo*
sole_contributor(BlockList* blockList) {
  // Needs at least one block and a leader on each, which is why hash_failed() checks that all
  // blocks are finished before calling this.
  PeerInfo* peer = (*blockList)[0].leader()->peer_info();

  for (Block& block : *blockList)
    if (block.leader()->peer_info() != peer)
      return nullptr;

  return peer;
}

void
check_finished(const BlockList* blockList, const char* message) {
  if (blockList->finished() != blockList->size())
    throw internal_error(message);
}

// Records the chunk's version of every block; false, with nothing
// recorded, when a cap is reached.
bool
update_failed(BlockList* blockList, Chunk* chunk) {
  if (blockList->failed() >= TransferList::max_chunk_failures)
    return false;

  // The first pass only looks versions up, so returning false midway leaves no block half
  // recorded. A block with 4 versions stops it only if the chunk's data matches none of them; a
  // repeat of a known version still counts.
  std::vector<int32_t> versions;
  versions.reserve(blockList->size());

  for (Block& block : *blockList) {
    BlockFailed* failed = block.failed_list();
    int32_t version = failed != nullptr ? find_version(failed, chunk, block.piece()) : -1;

    if (version == -1 && failed != nullptr && failed->size() >= TransferList::max_block_versions)
      return false;

    versions.push_back(version);
  }

  blockList->inc_failed();

  for (uint32_t i = 0; i != blockList->size(); ++i) {
    Block& block = (*blockList)[i];
    BlockFailed* failed = block.make_failed_list();
    int32_t version = versions[i];

    // Unknown data is copied out of the chunk, since the chunk's own bytes will be overwritten by
    // a rebuild or a new download. Known data only raises that version's count.
    if (version == -1) {
      std::unique_ptr<char[]> data(new char[block.piece().length()]);
      chunk->to_buffer(data.get(), block.piece().offset(), block.piece().length());
      version = failed->push_back(std::move(data));
    } else {
      (*failed)[version].second++;
    }

    // current names the version the chunk holds now, which retry_most_popular() uses to see what
    // must be rewritten. The failed index ties the leader's peer to the data it sent.
    failed->set_current(version);
    block.leader()->set_failed_index(version);
  }

  return true;
}

// Adds the peers whose recorded versions differ from the chunk's data.
void
mark_failed_peers(BlockList* blockList, Chunk* chunk, std::set<PeerInfo*>* corrupt) {
  // Callable only after a recorded failure, when every block has a failed list. If the good data
  // is version 1, peers with failed index 0 are added; if it was never recorded, current is -1 and
  // every peer with a recorded version is added. An index of -1 on a transfer means it has no
  // recorded version.
  for (Block& block : *blockList) {
    BlockFailed* failed = block.failed_list();
    int32_t current = find_version(failed, chunk, block.piece());
    failed->set_current(current);

    for (BlockTransfer* transfer : *block.transfers())
      if (transfer->failed_index() != -1 && transfer->failed_index() != current)
        corrupt->insert(transfer->peer_info());
  }
}

}  // namespace

TransferList::~TransferList() {
  for (BlockList* blockList : m_chunks)
    delete blockList;
}

TransferList::iterator
TransferList::find(uint32_t index) {
  return std::find_if(begin(), end(), [index](BlockList* l) { return l->index() == index; });
}

TransferList::const_iterator
TransferList::find(uint32_t index) const {
  return std::find_if(begin(), end(), [index](const BlockList* l) { return l->index() == index; });
}

TransferList::iterator
TransferList::insert(const Piece& piece, uint32_t block_length) {
  if (find(piece.index()) != end())
    throw internal_error("Delegator::new_chunk(...) received an index that is already delegated.");

  // The unique_ptr deletes the new chunk if the hook or push_back() throws. The hook runs before
  // the chunk is in the list, so find() does not return it yet.
  std::unique_ptr<BlockList> blockList(new BlockList(piece, block_length));
  m_slotQueued(piece.index());

  m_chunks.push_back(blockList.get());
  blockList.release();
  return end() - 1;
}

void
TransferList::erase(iterator itr) {
  if (itr == end())
    throw internal_error("TransferList::erase(...) itr == m_chunks.end().");

  delete *itr;
  m_chunks.erase(itr);
}

void
TransferList::clear() {
  // Every hook runs before the first delete, so the chunks still exist meanwhile. A hook must not
  // add or remove chunks, as that would invalidate this loop.
  for (BlockList* blockList : m_chunks)
    m_slotCanceled(blockList->index());

  for (BlockList* blockList : m_chunks)
    delete blockList;

  m_chunks.clear();
}

uint64_t
TransferList::finished_bytes() const {
  uint64_t bytes = 0;

  for (const BlockList* blockList : m_chunks)
    bytes += blockList->finished_bytes();

  return bytes;
}

void
TransferList::finished(BlockTransfer* transfer) {
  if (!transfer->is_valid())
    throw internal_error("TransferList::finished(...) got transfer with wrong state.");

  // The index is read first so that nothing is taken from the transfer after completed() has
  // handled it.
  uint32_t index = transfer->index();

  if (transfer->block()->completed(transfer))
    m_slotCompleted(index);
}

void
TransferList::hash_succeded(uint32_t index, Chunk* chunk) {
  iterator itr = find(index);

  if (itr == end())
    throw internal_error("TransferList::hash_succeded(...) Could not find index.");

  check_finished(*itr, "TransferList::hash_succeded(...) Finished blocks does not match size.");

  std::set<PeerInfo*> corrupt;

  // This must come before erase(), which deletes the blocks and transfers that lead to the peers.
  if ((*itr)->failed() != 0)
    mark_failed_peers(*itr, chunk, &corrupt);

  // The chunk leaves first: the corrupt hook may drop connections.
  erase(itr);

  for (PeerInfo* peer : corrupt)
    m_slotCorrupt(peer);
}

void
TransferList::hash_failed(uint32_t index, Chunk* chunk) {
  iterator itr = find(index);

  if (itr == end())
    throw internal_error("TransferList::hash_failed(...) Could not find index.");

  BlockList* blockList = *itr;
  check_finished(blockList, "TransferList::hash_failed(...) Finished blocks does not match size.");

  // The chunk rebuilt from the most popular versions failed too.
  if (blockList->attempt() != 0) {
    // This puts attempt() back to 0, so the next failure of this chunk goes through the recording
    // below.
    download_again(blockList);
    return;
  }

  // Found before start_over() clears the blocks it is read from. When there is a sole peer, the ||
  // skips update_failed(), so nothing is recorded.
  PeerInfo* sole = sole_contributor(blockList);

  if (sole != nullptr || !update_failed(blockList, chunk)) {
    start_over(blockList);

    if (sole != nullptr) {
      sole->set_failed_counter(PeerInfo::banned_failed_counter);
      m_slotCorrupt(sole);
    }

    return;
  }

  // Set before the retry, because download_again() inside it must be able to put it back to 0, and
  // the completed hook may bring the next hash result.
  blockList->set_attempt(1);
  retry_most_popular(blockList, chunk);
}

void
TransferList::retry_most_popular(BlockList* blockList, Chunk* chunk) {
  std::vector<int32_t> versions;
  bool changes = false;

  // All choices are made before anything is written, so a read-only chunk can be turned away
  // untouched. changes becomes true as soon as one block's favourite differs from what the chunk
  // holds.
  for (Block& block : *blockList) {
    int32_t version = block.failed_list()->most_popular();

    if (version == -1)
      throw internal_error("TransferList::retry_most_popular(...) No failed list entry found.");

    versions.push_back(version);
    changes = changes || version != block.failed_list()->current();
  }

  // A chunk mapped for reading only cannot take the versions; its blocks
  // are downloaded again instead.
  if (changes && !chunk->is_writable()) {
    download_again(blockList);
    return;
  }

  for (uint32_t i = 0; i != blockList->size(); ++i) {
    Block& block = (*blockList)[i];
    BlockFailed* failed = block.failed_list();

    // Only differing blocks are written. If version 0 was seen twice and the chunk holds version
    // 1, seen once, version 0 is copied in and becomes current.
    if (versions[i] != failed->current()) {
      chunk->from_buffer((*failed)[versions[i]].first.get(), block.piece().offset(), block.piece().length());
      failed->set_current(versions[i]);
    }
  }

  // Fires even when no block changed; if that hash fails too, hash_failed() sees attempt() at 1
  // and downloads the chunk again. Keep it last, since the hook may lead to the chunk being
  // erased.
  m_slotCompleted(blockList->index());
}

}  // namespace vandrel
