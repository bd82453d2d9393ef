/*
 * Implements the public calls that add, remove, find, list and prioritize downloads. Both ways of
 * adding build a wrapper, refuse an info hash already registered, initialize it with a fresh peer
 * id, and only then hand it to the manager, which owns it from that point. A torrent brings its
 * metadata along, while a magnet link starts without it and supplies just a hash, a name and
 * trackers. Priorities live in the resource manager, where a download is looked up by its main
 * object. The calls go through initialized_manager(), which throws before the library is set up.
 */
#include <memory>
#include <openssl/rand.h>
#include <sigc++/functors/ptr_fun.h>

#include "bandwidth/resource_manager.h"
#include "core/manager.h"
#include "download/download_constructor.h"
#include "download/download_manager.h"
#include "download/download_wrapper.h"
#include "protocol/peer_connection_factory.h"
#include "vandrel/connection_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/magnet.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/version.h"

namespace vandrel {

// A value of 36 would give the character after 'Z' in version_digit().
static_assert(VANDREL_VERSION_MAJOR < 36 && VANDREL_VERSION_MINOR < 36 && VANDREL_VERSION_PATCH < 36,
              "each part of the version is one digit of the peer id");

// One base-36 digit of the version in the peer id: 0-9, then A-Z.
static char
version_digit(int n) {
  return static_cast<char>(n < 10 ? '0' + n : 'A' + (n - 10));
}

// "-vd", the major, minor and patch version a digit each, "0-" ("-vd0C60-"
// for 0.12.6), and 12 random bytes. Peers take two equal ids for one client,
// so the bytes come from a source no other instance shares.
static std::string
generate_peer_id() {
  std::string id = {'-',
                    'v',
                    'd',
                    version_digit(VANDREL_VERSION_MAJOR),
                    version_digit(VANDREL_VERSION_MINOR),
                    version_digit(VANDREL_VERSION_PATCH),
                    '0',
                    '-'};
  unsigned char random[12];

  if (RAND_bytes(random, sizeof(random)) != 1)
    throw internal_error("vandrel::download_add(...) no random bytes for the peer id.");

  // The length is passed explicitly because the random bytes may contain zeros. With the 8-byte
  // prefix this makes the 20 bytes of a BitTorrent peer id.
  return id.append(reinterpret_cast<char*>(random), sizeof(random));
}

Download
download_add(Object* metainfo) {
  Manager* m = initialized_manager(__func__);
  // Until release(), a throw destroys the half-built wrapper. The metainfo is taken over only by
  // set_bencode() at the end, so after an earlier failure it still belongs to the caller.
  std::unique_ptr<DownloadWrapper> d(new DownloadWrapper);

  DownloadConstructor constructor;
  constructor.set_download(d.get());
  constructor.set_encoding_list(m->encoding_list());
  constructor.initialize(*metainfo);

  // The hash covers just the "info" dictionary, so two torrents that differ only in their trackers
  // count as the same download.
  std::string hash = object_sha1(&metainfo->get_key("info"));

  if (m->download_manager()->find(hash) != m->download_manager()->end())
    throw input_error("Info hash already used by another torrent.");

  d->set_hash_queue(m->hash_queue());
  d->initialize(hash, generate_peer_id());
  d->main()->connection_list()->slot_new_connection(sigc::ptr_fun(&createPeerConnectionDefault));

  // From here on the registry owns the download.
  DownloadWrapper* wrapper = d.release();
  m->initialize_download(wrapper);
  wrapper->set_bencode(std::unique_ptr<Object>(metainfo));

  return Download(wrapper);
}

// A tracker's "left" while the size is unknown: not 0, which would make us
// a seed that is given no seeds.
static constexpr uint64_t unknown_left = 1;

Download
download_add_magnet(const MagnetLink& link) {
  Manager* m = initialized_manager(__func__);
  const std::string hash = link.info_hash.str();

  if (m->download_manager()->find(hash) != m->download_manager()->end())
    throw input_error("Info hash already used by another torrent.");

  std::unique_ptr<DownloadWrapper> d(new DownloadWrapper);
  d->info()->set_has_metadata(false);
  // Without a name in the link, the hash in hex stands in for it.
  d->info()->set_name(link.name.empty() ? hash_string_to_hex(link.info_hash) : link.name);

  // Builds the "announce-list" a torrent would carry, a list of lists, so that parse_tracker() can
  // read it. Each URL gets a group of its own: two trackers give [[a], [b]].
  Object trackers = Object::create_map();
  Object& groups = trackers.insert_key("announce-list", Object::create_list());
  for (const std::string& url : link.trackers)
    groups.as_list().emplace_back(Object::create_list()).as_list().push_back(Object(url));
  DownloadConstructor constructor;
  constructor.set_download(d.get());
  constructor.parse_tracker(trackers);

  d->set_hash_queue(m->hash_queue());
  d->initialize(hash, generate_peer_id());
  DownloadMain* main = d->main();
  // The metadata flag is read on every call, so the answer changes from 1 to the real byte count
  // once the metadata is there, with no need to replace the slot. The lambda does not own main.
  main->info()->slot_left() = [main] {
    return main->info()->has_metadata() ? main->file_list()->left_bytes() : unknown_left;
  };
  main->connection_list()->slot_new_connection(sigc::ptr_fun(&createPeerConnectionDefault));

  DownloadWrapper* wrapper = d.release();
  m->initialize_download(wrapper);
  return Download(wrapper);
}

void
download_remove(Download d) {
  initialized_manager(__func__)->cleanup_download(d.ptr());
}

Download
download_find(const std::string& hash) {
  DownloadManager* downloads = initialized_manager(__func__)->download_manager();
  auto itr = downloads->find(hash);

  // An unknown hash gives a Download around a null pointer instead of an exception, so the caller
  // has to check the result.
  return Download(itr != downloads->end() ? *itr : nullptr);
}

void
download_list(DownloadList& list) {
  // Appends to the list without clearing it; entries the caller already had stay.
  for (DownloadWrapper* d : *initialized_manager(__func__)->download_manager())
    list.push_back(Download(d));
}

uint32_t
download_priority(Download d) {
  ResourceManager* resources = initialized_manager(__func__)->resource_manager();
  // The resource manager stores DownloadMain pointers, so the search uses main() and not the
  // wrapper.
  auto itr = resources->find(d.ptr()->main());

  if (itr == resources->end())
    throw internal_error("vandrel::download_priority(...) could not find the download in the resource manager.");

  return itr->first;
}

void
download_set_priority(Download d, uint32_t priority) {
  ResourceManager* resources = initialized_manager(__func__)->resource_manager();
  auto itr = resources->find(d.ptr()->main());

  if (itr == resources->end())
    throw internal_error("vandrel::download_set_priority(...) could not find the download in the resource manager.");

  // The range is checked before the cast to 16 bits, which would turn 65537 into 1.
  if (priority > 1024)
    throw internal_error("vandrel::download_set_priority(...) received an invalid priority.");

  // The entry may move to keep the priorities in order, so itr must not be used after this call.
  resources->set_priority(itr, static_cast<uint16_t>(priority));
}

}  // namespace vandrel
