#ifndef VANDREL_LIBRARY_H
#define VANDREL_LIBRARY_H

// Starting and stopping the library, its main loop and its global settings.
//
// The client creates a Poll, passes it to initialize(), then repeats: wait
// on the poll for at most next_timeout() microseconds, let it dispatch the
// events that occurred, and call perform().
//
// Data files are memory-mapped. A file that another process cuts short
// while it is mapped would end the process with SIGBUS on the next access,
// so the library installs a SIGBUS handler at its first access to mapped
// data: its own faults become storage errors of the download, and any
// other SIGBUS goes to the action the client had installed before.

#include <cstdint>
#include <list>
#include <string>

#include "vandrel/download.h"
#include "vandrel/export.h"

namespace vandrel {

class ChunkManager;
class Object;
class ClientList;
class ConnectionManager;
class DhtManager;
struct MagnetLink;
class Poll;
class Rate;
class Throttle;

typedef std::list<std::string> EncodingList;

// Starts the library on the client's poll, which must outlive cleanup().
// Throws internal_error when already initialized or when the poll handles
// fewer than 64 descriptors.
VANDREL_EXPORT void initialize(Poll* poll);

// Destroys every download and service. Throws internal_error when the
// library is not initialized.
VANDREL_EXPORT void cleanup();

// True when the library is not initialized or every download is stopped,
// its final tracker request included.
VANDREL_EXPORT bool is_inactive();

// Runs every scheduled task that is due. Exceptions thrown by a task reach
// the caller; that task is not rescheduled.
VANDREL_EXPORT void perform();

// Microseconds the client may wait before calling perform() again: 0 when a
// task is due, 60 seconds when nothing is scheduled.
VANDREL_EXPORT int64_t next_timeout();

// How initialize() splits the poll's descriptors: data files, and the
// descriptors kept in reserve; the rest are for connections.
VANDREL_EXPORT unsigned int calculate_max_open_files(unsigned int open_max);
VANDREL_EXPORT unsigned int calculate_reserved(unsigned int open_max);

// The settings below and the services require an initialized library and
// throw internal_error otherwise.

// Bytes read ahead of the hashing position. Throws input_error outside
// 1 MiB to 64 MiB.
VANDREL_EXPORT uint32_t hash_read_ahead();
VANDREL_EXPORT void set_hash_read_ahead(uint32_t bytes);

// Microseconds between hashing slices. Throws input_error outside 1000 to
// 1000000.
VANDREL_EXPORT uint32_t hash_interval();
VANDREL_EXPORT void set_hash_interval(uint32_t usec);

// Throws input_error above 100.
VANDREL_EXPORT uint32_t hash_max_tries();
VANDREL_EXPORT void set_hash_max_tries(uint32_t tries);

// Limits on upload and download unchoked peers, 0 for none. Throw
// input_error above 65536.
VANDREL_EXPORT uint32_t max_unchoked();
VANDREL_EXPORT void set_max_unchoked(uint32_t count);
VANDREL_EXPORT uint32_t max_download_unchoked();
VANDREL_EXPORT void set_max_download_unchoked(uint32_t count);

// The weights of the four categories of peers when a download chooses
// whom to choke or unchoke; a download copies them when it is created.
// Upload unchoking puts peers that send to us slowly (below 1000 bytes a
// second) in category 0, peers we take nothing from in 1 and fast senders
// in 2: 1, 3, 9, 0 by default. The others are 1, 1, 1, 1.
VANDREL_EXPORT extern uint32_t weights_upload_choke[4];
VANDREL_EXPORT extern uint32_t weights_upload_unchoke[4];
VANDREL_EXPORT extern uint32_t weights_download_choke[4];
VANDREL_EXPORT extern uint32_t weights_download_unchoke[4];

// Open data files at once. Throws input_error outside 4 to 65536.
VANDREL_EXPORT uint32_t max_open_files();
VANDREL_EXPORT void set_max_open_files(uint32_t count);

VANDREL_EXPORT uint32_t currently_unchoked();
VANDREL_EXPORT uint32_t download_unchoked();
VANDREL_EXPORT uint32_t open_files();
VANDREL_EXPORT uint32_t total_handshakes();

VANDREL_EXPORT const Rate* up_rate();
VANDREL_EXPORT const Rate* down_rate();
VANDREL_EXPORT Throttle* up_throttle_global();
VANDREL_EXPORT Throttle* down_throttle_global();

VANDREL_EXPORT ChunkManager* chunk_manager();
VANDREL_EXPORT ClientList* client_list();
VANDREL_EXPORT ConnectionManager* connection_manager();
VANDREL_EXPORT DhtManager* dht_manager();

// Character encodings preferred for names in metainfo, most preferred
// first; empty at start.
VANDREL_EXPORT EncodingList* encoding_list();

VANDREL_EXPORT const char* version();

typedef std::list<Download> DownloadList;

// Adds the download that the metainfo describes; on success the library
// owns the object and deletes it with the download. Throws input_error for
// content that is no valid torrent or an info hash already in use, and
// bencode_error for missing keys and wrong types; the caller then keeps the
// object and nothing is registered.
VANDREL_EXPORT Download download_add(Object* metainfo);

// Adds a download known only by the link's info hash, with its name (the
// hex info hash when the link has none) and its trackers, one per group in
// the link's order; the link's peers are the caller's to add. It has no
// files until its metadata arrives: start() it without opening or checking,
// and it asks trackers, the DHT, exchanged peers and the peers it is given
// for the info dictionary. Throws input_error for an info hash already in
// use.
VANDREL_EXPORT Download download_add_magnet(const MagnetLink& link);

// Stops, closes and deletes the download.
VANDREL_EXPORT void download_remove(Download d);

// The download with the 20-byte info hash, or a handle to no download
// (ptr() null).
VANDREL_EXPORT Download download_find(const std::string& hash);

// Appends a handle per download, in the order they were added.
VANDREL_EXPORT void download_list(DownloadList& list);

// The download's share of unchoke slots, 0 to 1024; new downloads get 1.
// Throw internal_error for a download that is not registered or, setting,
// a priority above 1024.
VANDREL_EXPORT uint32_t download_priority(Download d);
VANDREL_EXPORT void download_set_priority(Download d, uint32_t priority);

VANDREL_EXPORT std::string int_to_string(int value);

}  // namespace vandrel

#endif
