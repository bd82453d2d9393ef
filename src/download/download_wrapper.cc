/*
 * Runs one download from initial hash check to completion, turning results from hashing, trackers,
 * storage and the metadata exchange into state changes and client signals. Chunks go to the hash
 * queue through check_chunk_hash(), both in the initial check and while downloading, and return in
 * receive_hash_done(), which asks the hash checker which of the two is going on. The last good
 * chunk just queues a task, so the final sync and the done signal come later from the scheduler.
 * Storage failures end in receive_storage_error(), which stops and closes the download.
 * initialize() and set_hash_queue() must precede opening, as close() needs both the checker and
 * the queue.
 */
#include "download/download_wrapper.h"

#include <cstring>
#include <openssl/sha.h>
#include <sigc++/functors/mem_fun.h>
#include <sstream>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_constructor.h"
#include "protocol/metadata_exchange.h"
#include "protocol/peer_connection_base.h"
#include "storage/chunk_list.h"
#include "storage/hash_queue.h"
#include "storage/hash_torrent.h"
#include "tracker/tracker_manager.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/connection_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/peer_info.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

static const ulex::timer have_queue_age = ulex::timer::from_seconds(600);

// compare() looks at no more than the first six characters, so a URL shorter than the prefix is
// merely unequal and does not throw.
static bool
is_dht_tracker(const Tracker* tracker) {
  return tracker->url().compare(0, 6, "dht://") == 0;
}

// The slots hold this object's address, so the wrapper must stay where it was built for as long as
// they are connected.
DownloadWrapper::DownloadWrapper() {
  m_taskDownloadDone.set_slot(ulex::mem_fn(this, &DownloadWrapper::receive_download_done));

  TrackerManager* trackers = m_main.tracker_manager();
  trackers->set_info(info());
  trackers->slot_success() = sigc::mem_fun(*this, &DownloadWrapper::receive_tracker_success);
  trackers->slot_failed() = sigc::mem_fun(*this, &DownloadWrapper::receive_tracker_failed);

  m_main.chunk_list()->slot_storage_error() = sigc::mem_fun(*this, &DownloadWrapper::receive_storage_error);
  m_main.metadata_exchange()->slot_metadata_done() = [this](std::string bytes) { receive_metadata(std::move(bytes)); };
  m_main.slot_storage_error() = sigc::mem_fun(*this, &DownloadWrapper::receive_storage_error);
}

// Stopping and closing may throw; without noexcept(false) an exception leaving the destructor
// would end the program. The order matters: the core stops before the files are closed.
DownloadWrapper::~DownloadWrapper() noexcept(false) {
  if (info()->is_active())
    m_main.stop();

  if (info()->is_open())
    close();

  // A download removed while started goes without a last announce.
  m_main.tracker_manager()->set_active(false);
  m_main.tracker_manager()->close();

  // The checker is null when initialize() never ran, as for the scratch download in
  // receive_metadata().
  if (m_hashChecker != nullptr)
    m_hashChecker->clear();
}

void
DownloadWrapper::set_bencode(std::unique_ptr<Object> object) {
  m_bencode = std::move(object);
  const bool has_info = m_bencode != nullptr && m_bencode->has_key_map("info");
  // The exchange is handed a pointer into the metainfo, so it has to be set again whenever the
  // object is replaced; without an "info" map it gets null.
  m_main.metadata_exchange()->set_info(has_info ? &m_bencode->get_key("info") : nullptr);
}

void
DownloadWrapper::initialize(const std::string& hash, const std::string& id) {
  unsigned char obfuscated[SHA_DIGEST_LENGTH];
  // In the encrypted handshake a peer names the torrent by the SHA-1 of "req2" followed by the
  // info hash, so that digest is worked out once here and kept beside the plain hash.
  std::string seed = "req2" + hash;
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), obfuscated);

  info()->set_hash(HashString::from_string(hash));
  info()->set_hash_obfuscated(HashString::from_c_str(reinterpret_cast<const char*>(obfuscated)));
  info()->set_local_id(HashString::from_string(id));

  FileList* file_list = m_main.file_list();
  info()->slot_completed() = sigc::mem_fun(*file_list, &FileList::completed_bytes);
  info()->slot_left() = sigc::mem_fun(*file_list, &FileList::left_bytes);

  // Chunks finished by transfers and chunks read by the initial check take the same way into the
  // hash queue.
  m_main.slot_hash_check_add() = sigc::mem_fun(*this, &DownloadWrapper::check_chunk_hash);

  m_hashChecker = std::make_unique<HashTorrent>(m_main.chunk_list());
  m_hashChecker->slot_check() = sigc::mem_fun(*this, &DownloadWrapper::check_chunk_hash);
  m_hashChecker->delay_checked().set_slot(ulex::mem_fn(this, &DownloadWrapper::receive_initial_hash));
}

void
DownloadWrapper::close() {
  m_hashChecker->clear();
  // Chunks taken off the queue unhashed come back through receive_hash_done() with a null hash,
  // which releases their handles. This has to happen before the chunk list is synced and closed
  // below.
  m_hashQueue->remove(this);

  m_main.chunk_list()->sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release | ChunkList::sync_no_auto |
                                   ChunkList::sync_quiet);
  m_main.close();

  // A completion task still waiting would otherwise run for a download that is already closed.
  ulex::priority_queue_erase(&taskScheduler, &m_taskDownloadDone);
}

bool
DownloadWrapper::is_stopped() const {
  // The cast is needed because the accessor is called on a non-const core; nothing is changed
  // through it.
  const TrackerManager* trackers = const_cast<DownloadMain&>(m_main).tracker_manager();

  return !trackers->is_active() && !trackers->is_busy();
}

// Ends the initial check, called through the checker's delay_checked() task. A checker still in
// its checking state went through the chunks; one that has left it stopped at a chunk it could not
// map. Hash done is emitted either way, after the storage error in the second case.
void
DownloadWrapper::receive_initial_hash() {
  if (info()->is_active())
    throw internal_error("DownloadWrapper::receive_initial_hash() but we're in a bad state.");

  if (m_hashChecker->is_checking()) {
    m_hashChecker->confirm_checked();

    if (m_hashQueue->has(this))
      throw internal_error("DownloadWrapper::receive_initial_hash() found a chunk in the HashQueue.");

    // The selector can be filled only now that the bitfield holds the result of the check.
    // Priorities come after it, because receive_update_priorities() does nothing while the
    // selector's bitfield is empty.
    m_main.chunk_selector()->initialize(m_main.file_list()->bitfield(), m_main.chunk_statistics());
    receive_update_priorities();

    // Only read by the check, so what is on disk is what was verified.
    if (m_main.file_list()->bitfield()->is_all_set())
      m_main.file_stamps()->take(*m_main.file_list());
    else
      m_main.file_stamps()->clear();

  } else {
    // The message is built before the call is made, while the checker still has its error number;
    // close(), called inside, clears the checker.
    receive_storage_error("Hash checker was unable to map chunk: " +
                          m_main.file_list()->chunk_error(m_hashChecker->error_number()));
  }

  m_signalHashDone.emit();
}

void
DownloadWrapper::receive_hash_done(ChunkHandle handle, const char* hash) {
  if (!handle.is_valid())
    throw internal_error("DownloadWrapper::receive_hash_done(...) called on an invalid chunk.");

  if (!info()->is_open())
    throw internal_error("DownloadWrapper::receive_hash_done(...) called but the download is not open.");

  uint32_t index = handle.index();
  // A null hash never matches and is not read. The digest is compared with the 20 bytes at 20 *
  // index, so chunk 3 is checked against bytes 60 to 79 of the piece hashes.
  bool matches = hash != nullptr && std::memcmp(hash, chunk_hash(index), 20) == 0;

  if (m_hashChecker->is_checking()) {
    if (hash == nullptr) {
      m_hashChecker->receive_chunk_cleared(index);

    } else {
      // A mismatch in the initial check is no error: the chunk stays unmarked, and is still
      // counted as done so that the check moves on.
      if (matches)
        m_main.file_list()->mark_completed(index);

      m_hashChecker->receive_chunkdone();
    }

  } else if (hash != nullptr) {
    if (!m_hashChecker->is_checked())
      throw internal_error("DownloadWrapper::receive_hash_done(...) Was not expecting non-NULL hash.");

    // A chunk being hashed must already be out of the selector's bitfield; finding it set there
    // means that the bookkeeping of wanted chunks is broken.
    if (m_main.chunk_selector()->bitfield()->get(index))
      throw internal_error("DownloadWrapper::receive_hash_done(...) received a chunk that isn't set in ChunkSelector.");

    // Both read the chunk's blocks, whose mapping may fault.
    try {
      if (matches)
        receive_chunk_passed(index, handle.chunk());
      else
        receive_chunk_failed(index, handle.chunk());

    } catch (const storage_error& e) {
      receive_hash_fault(handle, e.what());
      // receive_hash_fault() has already released the handle, so falling through would release it
      // a second time.
      return;
    }
  }

  m_main.chunk_list()->release(&handle);
}

void
DownloadWrapper::receive_chunk_failed(uint32_t index, Chunk* chunk) {
  m_main.delegator()->transfer_list()->hash_failed(index, chunk);
  // Connections with nothing left to request would otherwise wait for
  // their next keep-alive to ask for the freed blocks.
  m_main.wake_requests();
  m_signalChunkFailed.emit(index);
}

void
DownloadWrapper::receive_chunk_passed(uint32_t index, Chunk* chunk) {
  // Marking comes first, since the test for the last chunk below reads the same bitfield.
  m_main.file_list()->mark_completed(index);
  m_main.delegator()->transfer_list()->hash_succeded(index, chunk);
  m_main.update_endgame();

  if (m_main.file_list()->bitfield()->is_all_set())
    finished_download();

  // For the last chunk, finished_download() has by now erased the seeders, so they are not woken
  // for this announcement.
  push_have(index);
  m_signalChunkPassed.emit(index);
}

// A fault during the initial check ends it, as a chunk that cannot be
// mapped does: the storage error, then hash done.
void
DownloadWrapper::receive_hash_fault(ChunkHandle handle, const std::string& message) {
  // Read before the storage error, because that closes the download and clears the checker.
  bool checking = m_hashChecker->is_checking();

  m_main.chunk_list()->release(&handle);
  receive_storage_error(message);

  if (checking)
    m_signalHashDone.emit();
}

// Times in the have-queue strictly decrease from front to back, so that a
// connection can tell which chunks it has announced by time alone.
void
DownloadWrapper::push_have(uint32_t index) {
  DownloadMain::have_queue_type* queue = m_main.have_queue();
  ulex::timer time = cachedTime;

  // Several chunks can pass within one cachedTime. With the clock at 100 and the front entry at
  // 100, the new one gets 101 and the next 102, so the order stays strict.
  if (!queue->empty() && queue->front().first >= cachedTime)
    time = queue->front().first + 1;

  queue->emplace_front(time, index);

  // The connections announce it at their next write.
  for (Peer* peer : *m_main.connection_list())
    if (peer->peer_info()->connection() != nullptr)
      peer->peer_info()->connection()->write_insert_poll_safe();
}

void
DownloadWrapper::check_chunk_hash(ChunkHandle handle) {
  m_hashQueue->push_back(handle, this, sigc::mem_fun(*this, &DownloadWrapper::receive_hash_done),
                         sigc::mem_fun(*this, &DownloadWrapper::receive_hash_fault));
}

void
DownloadWrapper::receive_tick(uint32_t ticks) {
  if (ticks % 120 == 0)
    m_main.peer_list()->cull_peers(3);

  // One fetching its metadata has connections but no files.
  if (!info()->is_open() && info()->has_metadata())
    return;

  DownloadMain::have_queue_type* queue = m_main.have_queue();

  // The oldest entries are at the back, so the loop can stop at the first one younger than ten
  // minutes.
  while (!queue->empty() && queue->back().first < cachedTime - have_queue_age)
    queue->pop_back();

  if (ticks % 4 == 0) {
    // When peer exchange was switched off while still running, the second branch ends it at the
    // next fourth tick.
    if (info()->is_active() && info()->is_pex_enabled())
      m_main.do_peer_exchange();
    else if (info()->is_active() && info()->is_pex_active())
      m_main.stop_peer_exchange();
    keepalive_connections();
  }

  m_main.receive_connect_peers();
}

// Every connection sends its keep-alive; those silent too long are dropped.
void
DownloadWrapper::keepalive_connections() {
  ConnectionList* list = m_main.connection_list();
  // Erasing while walking the connection list would disturb the loop, so the silent peers are
  // gathered first.
  std::vector<Peer*> silent;

  for (Peer* peer : *list) {
    PeerConnectionBase* connection = peer->peer_info()->connection();
    if (connection != nullptr && !connection->receive_keepalive())
      silent.push_back(peer);
  }

  for (Peer* peer : silent)
    list->erase(peer, 0);
}

void
DownloadWrapper::receive_update_priorities() {
  ChunkSelector* selector = m_main.chunk_selector();

  if (selector->bitfield()->empty())
    return;

  // Both sets are rebuilt from nothing. A file with priority 1 adds its chunks to the normal set
  // and one with 2 to the high set; one with priority 0 adds to neither, so its chunks are wanted
  // only if another file shares them.
  selector->high_priority().clear();
  selector->normal_priority().clear();

  for (const File* file : *m_main.file_list()) {
    if (file->priority() == 1)
      selector->normal_priority().insert(file->range_first(), file->range_second());
    else if (file->priority() == 2)
      selector->high_priority().insert(file->range_first(), file->range_second());
  }

  selector->update_priorities();
}

void
DownloadWrapper::finished_download() {
  // The task is queued instead of called because receive_hash_done() still holds the last chunk's
  // handle. A task already waiting is left alone, so completion is reported once.
  if (!m_taskDownloadDone.is_queued())
    ulex::priority_queue_insert(&taskScheduler, &m_taskDownloadDone, cachedTime);

  m_main.connection_list()->erase_seeders();
  info()->down_rate()->reset();
}

// The last chunk has been given back by now; once the data is written
// back, our own writes are over and the files are stamped.
void
DownloadWrapper::receive_download_done() {
  ChunkList* chunks = m_main.chunk_list();
  chunks->sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release);

  // A failed write-back has closed the download.
  if (info()->is_open() && chunks->queue_size() == 0)
    m_main.file_stamps()->take(*m_main.file_list());

  // Emitted even when the sync failed, in which case the client has had the storage error first.
  m_signalDownloadDone.emit();
}

void
DownloadWrapper::receive_metadata(std::string bytes) {
  // The download stops before the dictionary is examined, so it is stopped even when the metadata
  // turns out to be refused.
  stop_for_metadata();

  std::unique_ptr<Object> metainfo;
  try {
    metainfo = build_metainfo(bytes);
    // A torrent refused leaves this download as it was: the checks run on
    // one that is thrown away.
    DownloadWrapper scratch;
    DownloadConstructor check;
    check.set_download(&scratch);
    check.set_encoding_list(manager->encoding_list());
    check.initialize_info(*metainfo);
  } catch (const input_error& e) {
    emit_metadata_done(e.what());
    return;
  }

  DownloadConstructor constructor;
  constructor.set_download(this);
  constructor.set_encoding_list(manager->encoding_list());
  constructor.initialize_info(*metainfo);
  info()->set_has_metadata(true);

  // A private torrent asks no DHT, whatever the link allowed.
  if (info()->is_private())
    for (Tracker* tracker : *m_main.tracker_manager()->container())
      if (is_dht_tracker(tracker))
        tracker->set_enabled(false);

  // The constructor has only read the metainfo so far; ownership passes here, before the signal,
  // so that slots find bencode() already set.
  set_bencode(std::move(metainfo));
  emit_metadata_done("");
}

// A slot may remove the download: the copy keeps the signal's slots alive
// to the end of the emission.
void
DownloadWrapper::emit_metadata_done(const std::string& message) {
  signal_string signal = m_signalMetadataDone;
  signal.emit(message);
}

void
DownloadWrapper::stop_for_metadata() {
  // The addresses are gathered before stop(), while the peers are still listed. Each is given the
  // port the peer listens on, as the port of the present connection may be a temporary one; peers
  // whose listen port is 0 are left out.
  for (Peer* peer : *m_main.connection_list()) {
    const PeerInfo* peer_info = peer->peer_info();
    ulex::socket_address address = *peer_info->address();
    address.set_port(peer_info->listen_port());
    if (peer_info->listen_port() != 0)
      m_main.redial_at_start(address);
  }

  m_main.stop();
  m_main.tracker_manager()->set_active(false);
}

std::unique_ptr<Object>
DownloadWrapper::build_metainfo(const std::string& info_bytes) {
  std::unique_ptr<Object> metainfo(new Object(Object::create_map()));
  std::istringstream stream(info_bytes);
  Object& info = metainfo->insert_key("info", Object());
  stream >> info;
  if (stream.fail() || !info.is_map())
    throw bencode_error("The metadata is no bencoded dictionary.");

  Object& groups = metainfo->insert_key("announce-list", Object::create_list());
  // The list holds the trackers in group order.
  int64_t group = -1;
  for (const Tracker* tracker : *m_main.tracker_manager()->container()) {
    if (is_dht_tracker(tracker))
      continue;
    // A new inner list starts whenever the group changes. Trackers a and b in group 0, a DHT entry
    // in group 1 and c in group 2 give [[a, b], [c]], with no empty list for the DHT's group.
    if (tracker->group() != group)
      groups.as_list().push_back(Object::create_list());
    group = tracker->group();
    groups.as_list().back().as_list().push_back(Object(tracker->url()));
  }
  return metainfo;
}

// The new addresses go into the peer list before connections are attempted, so that they can be
// used at once; the client hears of it last.
void
DownloadWrapper::receive_tracker_success(AddressList* list) {
  m_main.peer_list()->insert_available(list, PeerInfo::source_tracker);
  m_main.receive_connect_peers();
  m_main.receive_tracker_success();
  m_signalTrackerSuccess.emit();
}

void
DownloadWrapper::receive_tracker_failed(const std::string& message) {
  m_signalTrackerFailed.emit(message);
}

void
DownloadWrapper::receive_storage_error(const std::string& message) {
  // Stopping precedes closing, as in the destructor, and the client is told last, when the
  // download is already closed and its trackers are inactive.
  m_main.stop();
  close();

  m_main.tracker_manager()->set_active(false);
  m_main.tracker_manager()->close();

  info()->signal_storage_error().emit(message);
}

}  // namespace vandrel
