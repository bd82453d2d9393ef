/*
 * Gives the client its handle on a download: calls are checked here against the present state and
 * then passed to the DownloadMain, DownloadInfo or hash checker reached through m_ptr. The handle
 * keeps no state of its own, so each query reads the shared objects afresh. With metadata the
 * order is open(), hash_check(), start(), then stop() and close(); start() throws if an earlier
 * step was left out. Saved progress goes in through set_bitfield() and update_range() before
 * hash_check(), which reads only the ranges left in the checker. m_ptr must be set before use;
 * name() alone tests it.
 */
#include "vandrel/download.h"

#include <algorithm>
#include <netinet/in.h>

#include "bandwidth/choke_manager.h"
#include "download/download_wrapper.h"
#include "storage/chunk_list.h"
#include "storage/hash_queue.h"
#include "storage/hash_torrent.h"
#include "tracker/tracker_manager.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/connection_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/throttle.h"

namespace vandrel {

// Opening twice is harmless, since the second call returns at once. The whole span of chunks is
// queued for hashing here; set_bitfield() later empties that queue when saved progress makes the
// reading needless.
void
Download::open(int flags) {
  DownloadMain* main = m_ptr->main();

  if (main->info()->is_open())
    return;

  main->open(FileList::open_no_create);

  FileList* files = main->file_list();
  m_ptr->hash_checker()->ranges().insert(0, files->size_chunks());

  int file_flags = File::flag_create_pending | File::flag_resize_pending;

  if (flags & open_preallocate)
    file_flags |= File::flag_preallocate;

  for (File* file : *files)
    file->set_flags(file_flags);
}

// An active download is stopped first, with its stop announce, because DownloadMain::close()
// throws while the download is active. The flags argument is not used.
void
Download::close(int) {
  if (is_active())
    stop(0);

  m_ptr->close();
}

// Without metadata there are no files, so the hash and open checks and everything else that
// touches files are passed over. With metadata, both checks come before the test for an active
// download and throw even then.
void
Download::start(int flags) {
  DownloadMain* main = m_ptr->main();
  const bool files = has_metadata();

  if (files && !is_hash_checked())
    throw internal_error("Tried to start an unchecked download.");

  if (files && !is_open())
    throw internal_error("Tried to start a closed download.");

  if (is_active())
    return;

  // DownloadMain::open() ran with open_no_create; here the files are opened again without that
  // flag, before peers can deliver data.
  if (files)
    main->file_list()->open(0);

  // Initial seeding needs every chunk, and start_initial_seeding() returns false otherwise; the
  // download then becomes an ordinary seed. This has to be settled before main->start(), which
  // begins dialling peers, as the connection type decides what kind of connection is made for
  // them.
  if (files && connection_type() == CONNECTION_INITIAL_SEED && !main->start_initial_seeding())
    set_connection_type(CONNECTION_SEED);

  main->start();
  main->tracker_manager()->set_active(true);

  // The baselines take the present totals, so amounts measured against them begin at zero with
  // this start. With start_keep_counters the earlier baselines stay and the counting goes on.
  if (!(flags & start_keep_counters)) {
    main->info()->set_uploaded_baseline(main->info()->up_rate()->total());
    main->info()->set_completed_baseline(main->info()->slot_completed()());
  }

  // The deferred announce is the start's own, so it carries STARTED.
  if (flags & start_defer_announce) {
    main->tracker_manager()->container()->set_state(DownloadInfo::STARTED);
    main->tracker_manager()->send_later();
  } else {
    main->tracker_manager()->send_start();
  }
}

// Stopping a download that is not active does nothing, so no second stop announce goes out. The
// connections and tasks are taken down before the trackers are told.
void
Download::stop(int flags) {
  DownloadMain* main = m_ptr->main();

  if (!is_active())
    return;

  main->stop();
  main->tracker_manager()->set_active(false);

  if (!(flags & stop_no_announce))
    main->tracker_manager()->send_stop();
}

// The three checks want a download that is open, not active and not yet checked. The return value
// is that of the checker's start().
bool
Download::hash_check(bool try_quick) {
  if (is_hash_checking())
    throw internal_error("Download::hash_check(...) called but the hash is already being checked.");

  if (!is_open() || is_active())
    throw internal_error("Download::hash_check(...) called on a closed or active download.");

  if (is_hash_checked())
    throw internal_error("Download::hash_check(...) called but already hash checked.");

  FileList* files = m_ptr->main()->file_list();
  Bitfield* bitfield = files->mutable_bitfield();

  // An empty bitfield means no saved progress was set, so nothing is known and all chunks are
  // queued. With one set by set_bitfield(), the ranges stay as they are: if update_range() asked
  // for a recheck of 10 to 20, only chunks 10 to 19 are hashed and the other bits are believed.
  if (bitfield->empty()) {
    bitfield->allocate();
    bitfield->unset_all();
    m_ptr->hash_checker()->ranges().clear();
    m_ptr->hash_checker()->ranges().insert(0, files->size_chunks());
  }

  files->update_completed();
  return m_ptr->hash_checker()->start(try_quick);
}

// Chunks before the checker's position are done and leave the ranges, so a later hash_check()
// resumes from there. The position must be read before clear() and the hash queue emptied of this
// download's entry, or a result could reach a checker that was reset.
void
Download::hash_stop() {
  HashTorrent* checker = m_ptr->hash_checker();

  if (!checker->is_checking())
    return;

  checker->ranges().erase(0, checker->position());
  m_ptr->hash_queue()->remove(m_ptr);
  checker->clear();
}

// The answers below come from flags in DownloadInfo, which DownloadMain and the constructor code
// write, while the two about hashing are asked of the checker itself.
bool
Download::has_metadata() const {
  return m_ptr->info()->has_metadata();
}
bool
Download::is_open() const {
  return m_ptr->info()->is_open();
}
bool
Download::is_active() const {
  return m_ptr->info()->is_active();
}
bool
Download::is_hash_checking() const {
  return m_ptr->hash_checker()->is_checking();
}
bool
Download::is_hash_checked() const {
  return m_ptr->hash_checker()->is_checked();
}
bool
Download::is_private() const {
  return m_ptr->info()->is_private();
}
bool
Download::is_pex_enabled() const {
  return m_ptr->info()->is_pex_enabled();
}
bool
Download::is_pex_active() const {
  return m_ptr->info()->is_pex_active();
}
bool
Download::accepting_new_peers() const {
  return m_ptr->info()->is_accepting_new_peers();
}

const HashString&
Download::info_hash() const {
  return m_ptr->info()->hash();
}
const HashString&
Download::info_hash_obfuscated() const {
  return m_ptr->info()->hash_obfuscated();
}
const HashString&
Download::local_id() const {
  return m_ptr->info()->local_id();
}

const std::string&
Download::name() const {
  if (m_ptr == nullptr)
    throw internal_error("Download::name() m_ptr == NULL.");

  return m_ptr->info()->name();
}

Object*
Download::bencode() {
  return m_ptr->bencode();
}
const Object*
Download::bencode() const {
  return m_ptr->bencode();
}
FileList*
Download::file_list() const {
  return m_ptr->main()->file_list();
}
TrackerList*
Download::tracker_list() const {
  return m_ptr->main()->tracker_manager()->container();
}
PeerList*
Download::peer_list() {
  return m_ptr->main()->peer_list();
}
const PeerList*
Download::peer_list() const {
  return m_ptr->main()->peer_list();
}
const TransferList*
Download::transfer_list() const {
  return m_ptr->main()->delegator()->transfer_list();
}
ConnectionList*
Download::connection_list() {
  return m_ptr->main()->connection_list();
}
const ConnectionList*
Download::connection_list() const {
  return m_ptr->main()->connection_list();
}

// Returns 0 both without a metainfo object and when the key is missing or not a number, so 0
// stands for an unknown date.
uint32_t
Download::creation_date() const {
  const Object* metainfo = m_ptr->bencode();

  if (metainfo == nullptr || !metainfo->has_key_value("creation date"))
    return 0;

  return static_cast<uint32_t>(metainfo->get_key_value("creation date"));
}

const Rate*
Download::up_rate() const {
  return m_ptr->info()->up_rate();
}
const Rate*
Download::down_rate() const {
  return m_ptr->info()->down_rate();
}
const Rate*
Download::skip_rate() const {
  return m_ptr->info()->skip_rate();
}
// The mutable variants return the same Rate objects as the const ones above, so a change made
// through them shows in both.
Rate*
Download::mutable_up_rate() {
  return m_ptr->info()->up_rate();
}
Rate*
Download::mutable_down_rate() {
  return m_ptr->info()->down_rate();
}
Rate*
Download::mutable_skip_rate() {
  return m_ptr->info()->skip_rate();
}

// Adds the bytes of completed chunks to the finished bytes of transfers still under way, so
// progress moves between chunk completions too.
uint64_t
Download::bytes_done() const {
  DownloadMain* main = m_ptr->main();

  return main->file_list()->completed_bytes() + main->delegator()->transfer_list()->finished_bytes();
}

// This is the checker's position, the same value up to which hash_stop() drops the ranges; the
// checker's own count of hashed chunks is returned by chunks_checked().
uint32_t
Download::chunks_hashed() const {
  return m_ptr->hash_checker()->position();
}
uint32_t
Download::chunks_checked() const {
  return m_ptr->hash_checker()->chunks_hashed();
}
const uint8_t*
Download::chunks_seen() const {
  return m_ptr->main()->chunk_statistics()->data();
}
uint32_t
Download::peers_complete() const {
  return m_ptr->main()->chunk_statistics()->complete();
}
uint32_t
Download::peers_accounted() const {
  return m_ptr->main()->chunk_statistics()->accounted();
}
uint32_t
Download::peers_currently_unchoked() const {
  return m_ptr->main()->upload_choke_manager()->size_unchoked();
}
uint32_t
Download::size_pex() const {
  return m_ptr->info()->size_pex();
}
uint32_t
Download::max_size_pex() const {
  return m_ptr->info()->max_size_pex();
}
uint32_t
Download::uploads_max() const {
  return m_ptr->main()->upload_choke_manager()->max_unchoked();
}

// Peers that want data are either unchoked or waiting in the queue: with 4 unchoked and 3 queued
// the answer is 7.
uint32_t
Download::peers_currently_interested() const {
  const ChokeManager* choke = m_ptr->main()->upload_choke_manager();

  return choke->size_unchoked() + choke->size_queued();
}

Download::ConnectionType
Download::connection_type() const {
  return static_cast<ConnectionType>(m_ptr->connection_type());
}

void
Download::set_connection_type(ConnectionType type) {
  if (type != CONNECTION_LEECH && type != CONNECTION_SEED && type != CONNECTION_INITIAL_SEED)
    throw input_error("vandrel::Download::set_connection_type(...) received an unknown type.");

  // While active, the switch needs the InitialSeeding object that start() creates before
  // activation; without it the new connections would have nothing to work with. A stopped download
  // may take the type freely, as start() does the rest.
  if (type == CONNECTION_INITIAL_SEED && is_active() && m_ptr->main()->initial_seeding() == nullptr)
    throw input_error("Can't switch to initial seeding: download is active.");

  m_ptr->set_connection_type(type);
}

// Only a stopped download takes a new throttle, because DownloadMain::throttles() hands out the
// list pointers and those already handed out would not change. The throttle must not be null.
void
Download::set_upload_throttle(Throttle* throttle) {
  if (is_active())
    throw internal_error("Download::set_upload_throttle() called on active download.");

  m_ptr->main()->set_upload_throttle(throttle->throttle_list());
}

void
Download::set_download_throttle(Throttle* throttle) {
  if (is_active())
    throw internal_error("Download::set_download_throttle() called on active download.");

  m_ptr->main()->set_download_throttle(throttle->throttle_list());
}

// Zero means no limit and is stored as the largest 32-bit value, 4294967295. Values from 1 to
// 65536 are taken as they are, and balance() applies the new limit at once to the peers already
// connected.
void
Download::set_uploads_max(uint32_t count) {
  if (count > (1 << 16))
    throw input_error("Max uploads must be between 0 and 2^16.");

  ChokeManager* choke = m_ptr->main()->upload_choke_manager();
  choke->set_max_unchoked(count == 0 ? ~uint32_t() : count);
  choke->balance();
}

// A private download keeps peer exchange off whatever the caller asks for, and gives no error.
void
Download::set_pex_enabled(bool enabled) {
  m_ptr->info()->set_pex_enabled(enabled && !is_private());
}

void
Download::set_chunks_done(uint32_t chunks) {
  if (is_open())
    throw input_error("Download::set_chunks_done(...) Download is open.");

  m_ptr->main()->file_list()->mutable_bitfield()->set_size_set(chunks);
}

void
Download::set_bitfield(bool all_set) {
  if (is_hash_checked() || is_hash_checking())
    throw input_error("Download::set_bitfield(...) Download in invalid state.");

  Bitfield* bitfield = m_ptr->main()->file_list()->mutable_bitfield();
  bitfield->allocate();

  if (all_set)
    bitfield->set_all();
  else
    bitfield->unset_all();

  // With the ranges empty, hash_check() has nothing to read and takes the bits as set here. It
  // does not refill them, because the bitfield is no longer empty.
  m_ptr->hash_checker()->ranges().clear();
}

void
Download::set_bitfield(const uint8_t* first, const uint8_t* last) {
  if (is_hash_checked() || is_hash_checking())
    throw input_error("Download::set_bitfield(...) Download in invalid state.");

  Bitfield* bitfield = m_ptr->main()->file_list()->mutable_bitfield();

  // The length is compared before anything is allocated or copied; the size is known even without
  // storage, since DownloadMain::close() keeps it. For 100 chunks exactly 13 bytes are wanted.
  if (static_cast<size_t>(last - first) != bitfield->size_bytes())
    throw input_error("Download::set_bitfield(...) Invalid length.");

  bitfield->allocate();
  std::copy(first, last, bitfield->begin());
  // The copy writes the raw bytes behind the bitfield's back, so update() must follow to bring its
  // own bookkeeping in line with them.
  bitfield->update();

  m_ptr->hash_checker()->ranges().clear();
}

// Works on the half-open range from first up to but not including last, so last may equal the
// number of chunks. Both flags clear the bits; range_recheck also queues the chunks for hashing,
// so that hash_check() can set them again. A bitfield must have been set before.
void
Download::update_range(int flags, uint32_t first, uint32_t last) {
  Bitfield* bitfield = m_ptr->main()->file_list()->mutable_bitfield();

  if (is_hash_checked() || is_hash_checking() || bitfield->empty())
    throw input_error("Download::clear_range(...) Download in invalid state.");

  // The bits are written without further checks, so the range must lie
  // within the chunks.
  if (first > last || last > bitfield->size_bits())
    throw input_error("Download::update_range(...) Range is outside the chunks.");

  if (flags & range_recheck)
    m_ptr->hash_checker()->ranges().insert(first, last);

  if (flags & (range_recheck | range_clear))
    bitfield->unset_range(first, last);
}

// Private downloads drop the address silently, as their peers come from their trackers. The port
// is passed apart and replaces the one inside the address.
void
Download::add_peer(const sockaddr* address, int port) {
  if (is_private())
    return;

  // Only IPv4 endpoints can be kept and compared.
  if (address->sa_family != AF_INET)
    throw input_error("Download::add_peer(...) received an address that is not IPv4.");

  ulex::socket_address sa = ulex::socket_address::from_sockaddr(address);
  sa.set_port(port);

  m_ptr->main()->add_peer(sa);
}

void
Download::update_priorities() {
  m_ptr->receive_update_priorities();
}

void
Download::sync_chunks() {
  m_ptr->main()->chunk_list()->sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release);
}

// Each function here returns the sigc connection, with which the caller can disconnect its slot
// again. Some signals belong to the wrapper and others to DownloadInfo.
sigc::connection
Download::signal_download_done(const slot_void& s) {
  return m_ptr->signal_download_done().connect(s);
}
sigc::connection
Download::signal_hash_done(const slot_void& s) {
  return m_ptr->signal_hash_done().connect(s);
}
sigc::connection
Download::signal_chunk_passed(const slot_chunk& s) {
  return m_ptr->signal_chunk_passed().connect(s);
}
sigc::connection
Download::signal_chunk_failed(const slot_chunk& s) {
  return m_ptr->signal_chunk_failed().connect(s);
}
sigc::connection
Download::signal_tracker_succeded(const slot_void& s) {
  return m_ptr->signal_tracker_success().connect(s);
}
sigc::connection
Download::signal_tracker_failed(const slot_string& s) {
  return m_ptr->signal_tracker_failed().connect(s);
}
sigc::connection
Download::signal_storage_error(const slot_string& s) {
  return m_ptr->info()->signal_storage_error().connect(s);
}
sigc::connection
Download::signal_metadata_done(const slot_string& s) {
  return m_ptr->signal_metadata_done().connect(s);
}
sigc::connection
Download::signal_network_log(const slot_string& s) {
  return m_ptr->info()->signal_network_log().connect(s);
}
sigc::connection
Download::signal_tracker_dump(const slot_dump& s) {
  return m_ptr->info()->signal_tracker_dump().connect(s);
}

}  // namespace vandrel
