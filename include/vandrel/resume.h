#ifndef VANDREL_RESUME_H
#define VANDREL_RESUME_H

// Resume data: a download's progress, file priorities, tracker settings and
// known peers written into a bencoded map and read back, so that a
// restarted client skips the check of unchanged files and keeps what it
// knew. The client owns the map and stores it where it likes; the library
// never reads or writes it on disk.
//
// The keys, all optional on loading:
//   "bitfield"  the completed chunks: the bitfield's bytes when some but not
//               all are complete, else the integer count (0 or all)
//   "files"     one map per file in file-list order: "priority" (0, 1, 2),
//               "completed" (chunks) and "mtime" (seconds, or -1 missing and
//               to be created, -2 missing and not to be created, -3
//               incomplete when only complete files were asked for)
//   "trackers"  announce URL to a map of "enabled" (0 or 1); the URLs may
//               carry private trackers' passkeys, so resume data is a secret
//   "peers"     maps of "inet" (6 bytes: IPv4 address and port), "failed"
//               and "last" (seconds of the library's clock)
//
// Every function throws bencode_error "Wrong object type." when the map is
// not a map or a value it is about to use has the wrong type; other values
// that do not fit the download are ignored.

#include "vandrel/download.h"
#include "vandrel/export.h"

namespace vandrel {

class Object;

// Writes back the download's pending chunks, then records "bitfield" and
// each file's "completed" and "mtime"; with complete_only, a file that
// exists but is incomplete gets -3, so that loading checks it again. A
// chunk whose data could not be written back is recorded as not complete.
// Writes nothing for a download that is not hash-checked.
VANDREL_EXPORT void resume_save_progress(Download download, Object& object, bool complete_only);

// Restores the completed chunks and queues for the coming check the chunks
// of every file that is not where and as the data left it (another size or
// modification time, or no "mtime"). Nothing happens unless "files" has
// one entry per file and "bitfield" fits the download; every entry is
// checked to be a map before anything changes. Call after Download::open
// and before Download::hash_check: throws input_error while checked or
// checking.
VANDREL_EXPORT void resume_load_progress(Download download, const Object& object);

// Removes "bitfield", so that the next load restores no progress.
VANDREL_EXPORT void resume_clear_progress(Download download, Object& object);

// Records each file's "priority".
VANDREL_EXPORT void resume_save_file_priorities(Download download, Object& object);
// Restores the priorities of 0 to 2 and, for files that are not active,
// the "completed" counts that fit their ranges, pairing entries and files
// until either runs out. The caller applies the priorities with
// Download::update_priorities().
VANDREL_EXPORT void resume_load_file_priorities(Download download, const Object& object);

// Replaces each tracker's entry by {"enabled": 1 or 0}.
VANDREL_EXPORT void resume_save_tracker_settings(Download download, Object& object);
// Enables every tracker that has an entry, unless its "enabled" is 0,
// which disables it; trackers without an entry stay as they are.
VANDREL_EXPORT void resume_load_tracker_settings(Download download, const Object& object);

// Replaces "peers" by the peer list's records; a record connected now is
// recorded as last connected now.
VANDREL_EXPORT void resume_save_addresses(Download download, Object& object);
// Adds the recorded peers that are IPv4 addresses of new hosts, last
// connected no later than now, with their failed counts and times; those
// with a port are offered for connecting. Unusable entries are skipped.
VANDREL_EXPORT void resume_load_addresses(Download download, const Object& object);

// Whether the download's files are where resume data expects them: the
// file list is open and its root directory exists, and a single-file
// download's file exists. The map is not read.
VANDREL_EXPORT bool resume_check_target_files(Download download, const Object& object);

}  // namespace vandrel

#endif
