/*
 * Saves and restores a download's progress, file priorities, tracker settings and peer addresses
 * in a bencode map. The progress and priority functions share the "files" list, one map per file
 * in file order, and each leaves the other's keys in place. Loading progress sets the saved
 * bitfield first and then goes through the files, clearing and rechecking the chunks of those
 * whose size or modification time no longer agrees. Each public function throws when the object is
 * not a map; most other misfits are ignored, leaving the download as it was.
 */
#include "vandrel/resume.h"

#include <string>
#include <sys/stat.h>

#include "core/globals.h"
#include "download/download_wrapper.h"
#include "net/socket_address_compact.h"
#include "net/socket_address_key.h"
#include "storage/chunk_list.h"
#include "ulex/socket_address.h"
#include "vandrel/bitfield.h"
#include "vandrel/exceptions.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/object.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"

namespace vandrel {
namespace {

// These stand in the "mtime" field in place of a modification time, which is why they are
// negative.
constexpr int64_t mtime_create_pending = -1;  // missing, to be created
constexpr int64_t mtime_missing = -2;         // missing, not to be created
constexpr int64_t mtime_incomplete = -3;      // existing, incomplete, complete files asked for

void
require_map(const Object& object) {
  object.check_throw(Object::TYPE_MAP);
}

bool
stat_file(const FileList* files, const File* file, struct stat* st) {
  return ::stat((files->root_dir() + file->path()->as_string()).c_str(), st) == 0;
}

// The "files" list with one map per file at the front, reusing what is
// there: another type becomes an empty list, missing entries and entries
// that are not maps become empty maps, entries past the last file stay.
Object::list_type&
files_entries(Object& object, const FileList* files) {
  Object empty = Object::create_list();
  Object::list_type& entries = object.insert_preserve_type("files", empty).first->second.as_list();

  Object::list_type::iterator entry = entries.begin();
  for (size_t i = 0; i < files->size(); ++i, ++entry) {
    // insert() may invalidate the iterator, so the loop goes on from the one it returns.
    if (entry == entries.end())
      entry = entries.insert(entry, Object::create_map());
    else if (!entry->is_map())
      *entry = Object::create_map();
  }
  return entries;
}

// The bitfield to record: the file list's, less the chunks whose data is
// still waiting to be written back (a failed sync leaves them queued).
void
recorded_bitfield(DownloadWrapper* wrapper, Bitfield* bitfield) {
  // Chunks still queued are not known to be on disk, so recording them as done would make the next
  // load trust data that may never have been written.
  bitfield->copy(*wrapper->main()->file_list()->bitfield());
  for (const ChunkListNode* node : wrapper->main()->chunk_list()->queue())
    if (bitfield->get(node->index()))
      bitfield->unset(node->index());
}

uint32_t
count_set(const Bitfield& bitfield, const File* file) {
  // The range is half open. A chunk shared by two neighbouring files is counted for both.
  uint32_t count = 0;
  for (uint32_t i = file->range_first(); i < file->range_second(); ++i)
    count += bitfield.get(i);
  return count;
}

Object
bitfield_object(const Bitfield& bitfield) {
  // A uniform bitfield is stored as its number of set chunks: 0 for none, or 10 for a full
  // download of 10 chunks. Anything between is stored as the raw bytes, so the value's type tells
  // load_bitfield() which form it has.
  if (bitfield.is_all_set() || bitfield.is_all_unset())
    return Object(static_cast<int64_t>(bitfield.size_set()));
  return Object(std::string(reinterpret_cast<const char*>(bitfield.begin()), bitfield.size_bytes()));
}

int64_t
file_mtime(const FileList* files, const File* file, uint32_t completed, bool complete_only) {
  struct stat st;
  if (!stat_file(files, file, &st))
    return file->has_flags(File::flag_create_pending) ? mtime_create_pending : mtime_missing;
  // When only complete files are to be trusted, the marker takes the place of the time. It does
  // not equal an ordinary modification time, so load_file_progress() has the file checked again.
  if (complete_only && completed != file->size_chunks())
    return mtime_incomplete;
  return st.st_mtime;
}

// Restores the bitfield from "bitfield"; false when there is none that
// fits the download.
bool
load_bitfield(Download download, const Object& object, const FileList* files) {
  if (object.has_key_string("bitfield")) {
    const std::string& bytes = object.get_key_string("bitfield");
    // A string of another length belongs to a different number of chunks and cannot be applied.
    if (bytes.size() != files->bitfield()->size_bytes())
      return false;
    const uint8_t* first = reinterpret_cast<const uint8_t*>(bytes.data());
    download.set_bitfield(first, first + bytes.size());
    return true;
  }

  if (!object.has_key_value("bitfield"))
    return false;
  const int64_t count = object.get_key_value("bitfield");
  // Only the two uniform counts are valid as a number; a partial count would not say which chunks
  // are set.
  if (count != 0 && count != files->size_chunks())
    return false;
  download.set_bitfield(count != 0);
  return true;
}

// Decides from a file's entry whether its chunks can be trusted, and
// queues them for the check when not.
void
load_file_progress(Download download, const FileList* files, File* file, const Object& entry) {
  const int both = File::flag_create_pending | File::flag_resize_pending;
  const uint32_t first = file->range_first();
  const uint32_t last = file->range_second();

  // Nothing is known of this file, so it is to be created and resized as for a new download, and
  // its chunks are cleared and rechecked.
  if (!entry.has_key_value("mtime")) {
    file->set_flags(both);
    return download.update_range(Download::range_recheck | Download::range_clear, first, last);
  }

  const int64_t mtime = entry.get_key_value("mtime");
  struct stat st;
  const bool exists = stat_file(files, file, &st);
  // Flags from before are dropped, so that those left at the end follow from the entry and the
  // disk alone.
  file->unset_flags(both);

  if (mtime == mtime_create_pending || mtime == mtime_missing) {
    if (mtime == mtime_create_pending)
      file->set_flags(both);
    // The file was missing at the save. If it has appeared since, its contents are unknown and get
    // checked; if it is still missing there is nothing to read, so its chunks are just cleared.
    return download.update_range(exists ? Download::range_recheck | Download::range_clear : Download::range_clear,
                                 first, last);
  }

  const bool same_size = exists && static_cast<uint64_t>(st.st_size) == file->size_bytes();
  // The one case in which the chunks keep their saved bits. With a saved time of 500, a file of
  // the right size now at 507 is rechecked but not resized, while one of another size is also
  // marked for resizing.
  if (same_size && st.st_mtime == mtime)
    return;
  if (!same_size)
    file->set_flags(File::flag_resize_pending);
  // A file removed since the save is made again, as one never seen would be.
  if (!exists)
    file->set_flags(File::flag_create_pending);
  download.update_range(Download::range_recheck | Download::range_clear, first, last);
}

}  // namespace

void
resume_save_progress(Download download, Object& object, bool complete_only) {
  require_map(object);
  if (!download.is_hash_checked())
    return;

  download.sync_chunks();
  // Asked again because a failed sync may close the download, which clears its hash checker. The
  // object then keeps what it held before.
  if (!download.is_hash_checked())
    return;

  const FileList* files = download.file_list();
  Bitfield bitfield;
  // Taken after the sync, as are the modification times below, so that both describe the files
  // with the download's own writes included.
  recorded_bitfield(download.ptr(), &bitfield);
  object.insert_key("bitfield", bitfield_object(bitfield));

  Object::list_type::iterator entry = files_entries(object, files).begin();
  for (const File* file : *files) {
    const uint32_t completed = count_set(bitfield, file);
    entry->insert_key("completed", static_cast<int64_t>(completed));
    // A padding file has nothing on disk to stat, and resume_load_progress() does not look for a
    // time in its entry.
    if (!file->is_padding())
      entry->insert_key("mtime", file_mtime(files, file, completed, complete_only));
    ++entry;
  }
}

void
resume_load_progress(Download download, const Object& object) {
  require_map(object);
  FileList* files = download.file_list();

  if (!object.has_key_list("files"))
    return;
  const Object::list_type& entries = object.get_key_list("files");
  // Entries are matched to files by position alone, so a list of another length cannot be trusted
  // to line up.
  if (entries.size() != files->size())
    return;
  // A bad entry found half-way would leave the files before it trusted and
  // the chunks of those after it set without a look at their files.
  for (const Object& entry : entries)
    require_map(entry);

  // This must come before the files are looked at, because the range updates for doubtful files
  // clear bits that are set here.
  if (!load_bitfield(download, object, files))
    return;

  // A padding file has no file on disk to doubt: its chunks are as
  // trustworthy as the files that share them.
  Object::list_type::const_iterator entry = entries.begin();
  // The iterator moves on in the condition's initializer, so a padding file uses up its entry too
  // and the later files stay in step.
  for (File* file : *files)
    if (const Object& file_entry = *entry++; !file->is_padding())
      load_file_progress(download, files, file, file_entry);
}

void
resume_clear_progress(Download, Object& object) {
  require_map(object);
  // Removing this one key is enough: without it load_bitfield() fails and resume_load_progress()
  // stops before it reads the files' entries, which can stay with their priorities.
  object.erase_key("bitfield");
}

void
resume_save_file_priorities(Download download, Object& object) {
  require_map(object);
  const FileList* files = download.file_list();

  Object::list_type::iterator entry = files_entries(object, files).begin();
  for (const File* file : *files)
    (entry++)->insert_key("priority", static_cast<int64_t>(file->priority()));
}

void
resume_load_file_priorities(Download download, const Object& object) {
  require_map(object);
  if (!object.has_key_list("files"))
    return;

  const Object::list_type& entries = object.get_key_list("files");
  Object::list_type::const_iterator entry = entries.begin();
  FileList* files = download.file_list();

  // Stops at the shorter of the two lists, so files without an entry keep their present priority.
  for (FileList::iterator file = files->begin(); file != files->end() && entry != entries.end(); ++file, ++entry) {
    require_map(*entry);

    if (entry->has_key_value("priority")) {
      const int64_t priority = entry->get_key_value("priority");
      // Values outside 0 to 2 are ignored, since receive_update_priorities() knows just these
      // three.
      if (priority >= 0 && priority <= 2)
        (*file)->set_priority(static_cast<uint32_t>(priority));
    }

    // The saved count is a starting figure for a file that is not active; an active one keeps the
    // count it has.
    if (entry->has_key_value("completed") && !(*file)->has_flags(File::flag_active)) {
      const uint32_t completed = static_cast<uint32_t>(entry->get_key_value("completed"));
      if (completed <= (*file)->size_chunks())
        (*file)->set_completed_chunks(completed);
    }
  }
}

void
resume_save_tracker_settings(Download download, Object& object) {
  require_map(object);
  Object empty = Object::create_map();
  // An existing map is kept, so entries of trackers no longer in the list survive, while those of
  // present trackers are replaced.
  Object& trackers = object.insert_preserve_type("trackers", empty).first->second;

  for (const Tracker* tracker : *download.tracker_list()) {
    Object entry = Object::create_map();
    entry.insert_key("enabled", static_cast<int64_t>(tracker->is_enabled() ? 1 : 0));
    trackers.insert_key(tracker->url(), entry);
  }
}

void
resume_load_tracker_settings(Download download, const Object& object) {
  require_map(object);
  if (!object.has_key_map("trackers"))
    return;
  const Object& trackers = object.get_key("trackers");

  for (Tracker* tracker : *download.tracker_list()) {
    if (!trackers.has_key_map(tracker->url()))
      continue;
    const Object& entry = trackers.get_key(tracker->url());
    // Trackers without an entry are skipped above and stay as they are; an entry lacking "enabled"
    // switches its tracker on.
    tracker->set_enabled(!entry.has_key_value("enabled") || entry.get_key_value("enabled") != 0);
  }
}

void
resume_save_addresses(Download download, Object& object) {
  require_map(object);
  // The list is replaced as a whole, so peers from an earlier save do not pile up.
  Object::list_type& peers = object.insert_key("peers", Object::create_list()).as_list();

  for (const auto& record : *download.peer_list()) {
    const PeerInfo* info = record.second;
    const ulex::socket_address address = ulex::socket_address::from_sockaddr(info->socket_address());
    Object& peer = *peers.insert(peers.end(), Object::create_map());

    if (address.family() == AF_INET) {
      // The listen port is stored, not the port of the connection, so that the peer can be dialled
      // later. Peers that are not IPv4 get no "inet" key, and resume_load_addresses() passes over
      // them.
      const SocketAddressCompact inet(address.address(), info->listen_port());
      peer.insert_key("inet", std::string(inet.data(), SocketAddressCompact::size_bytes));
    }
    peer.insert_key("failed", static_cast<int64_t>(info->failed_counter()));
    // A peer connected at this moment counts as last seen now.
    peer.insert_key("last",
                    static_cast<int64_t>(info->is_connected() ? cachedTime.seconds() : info->last_connection()));
  }
}

void
resume_load_addresses(Download download, const Object& object) {
  require_map(object);
  if (!object.has_key_list("peers"))
    return;

  PeerList* peers = download.peer_list();
  for (const Object& peer : object.get_key_list("peers")) {
    // One bad entry is skipped without giving up the others. A last connection later than the
    // present is refused too, as can happen when the clock was set back.
    if (!peer.is_map() || !peer.has_key_string("inet") ||
        peer.get_key_string("inet").size() != SocketAddressCompact::size_bytes ||
        !peer.has_key_value("failed") || !peer.has_key_value("last") ||
        peer.get_key_value("last") < 0 || peer.get_key_value("last") > cachedTime.seconds())
      continue;

    const ulex::socket_address address =
      SocketAddressCompact::from_bytes(peer.get_key_string("inet").data()).to_socket_address();
    // An address with port 0 cannot be dialled, so it is remembered without being marked
    // available.
    PeerInfo* info =
      peers->insert_address(address.c_sockaddr(), address.port() != 0 ? PeerList::address_available : 0);
    if (info == nullptr)
      continue;
    info->set_failed_counter(static_cast<uint32_t>(peer.get_key_value("failed")));
    info->set_last_connection(static_cast<uint32_t>(peer.get_key_value("last")));
  }
}

bool
resume_check_target_files(Download download, const Object& object) {
  require_map(object);
  const FileList* files = download.file_list();

  if (!files->is_open() || !files->is_root_dir_created())
    return false;
  // Several files live in a directory of their own, so its existence is enough. A single file may
  // share its directory with unrelated ones, so the file itself has to exist.
  if (files->is_multi_file() || files->size() == 0)
    return true;
  return files->front()->is_created();
}

}  // namespace vandrel
