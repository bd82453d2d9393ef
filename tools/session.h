#ifndef VANDREL_TOOLS_SESSION_H
#define VANDREL_TOOLS_SESSION_H

// What the commands that work on an existing torrent share: the library
// started on an epoll poll for the length of the command, with libcurl
// for its HTTP trackers and a resolver that keeps name lookups off the loop,
// the torrent file read and added as a download, and one pass of the main
// loop.

#include <cstdint>
#include <memory>
#include <string>

#include "vandrel/connection_manager.h"
#include "vandrel/download.h"

namespace vandrel_cli {

class AsyncResolver;
class CurlMulti;
class EpollPoll;

// The library, initialized on an EpollPoll of its own while the session
// lives, with the soft descriptor limit raised to the hard one and the
// library's socket budget taken from it (at most 16384), with a CurlMulti registered as the factory of its Http objects and
// an AsyncResolver as its resolver. Only one session may exist at a time.
class LibrarySession {
public:
  // Throws internal_error when the library is already initialized or a
  // CurlMulti exists.
  LibrarySession();
  // Cleans up, when close() did not, ignoring what that throws: the
  // session ends through an error that is being reported already.
  ~LibrarySession();

  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  // Cleans up the library, which destroys every download with its
  // trackers and their Http objects, then releases the resolver, dropping
  // the lookups still pending, libcurl and the poll; what cleanup() throws
  // reaches the caller.
  void close();

  // Waits on the poll's and curl's descriptors for at most max_wait
  // microseconds, or less when a task of the library or of curl is due
  // sooner, dispatches the events, lets curl work and signal the requests
  // that ended, and runs the due tasks.
  void run_once(int64_t max_wait);

  // The body of url, an http:// or https:// URL, fetched through the
  // session's libcurl (redirects followed, HTTPS verified) while the loop
  // runs, within a time-out and the 64 MiB cap of a torrent file. Throws
  // command_error (exit_usage) that names the URL, its query and user
  // information masked (secrets.h), with the reason (the HTTP status,
  // curl's error, the cap) when it cannot.
  std::string fetch(const std::string& url);

private:
  std::unique_ptr<CurlMulti> m_curl;          // null once closed
  EpollPoll* m_poll;                          // null once closed
  std::unique_ptr<AsyncResolver> m_resolver;  // null once closed
  vandrel::ConnectionManager::slot_resolver_type m_builtinResolver;
};

// True for an argument that is a magnet link ("magnet:", any case).
bool is_magnet_link(const std::string& argument);

// Reads the torrent file at path, or fetches it when path is an http:// or
// https:// URL (LibrarySession::fetch), and adds it as add_torrent_bytes()
// does. Throws command_error (exit_usage) when the file cannot be read or
// fetched, is a magnet link or is larger than 64 MiB, and what
// add_torrent_bytes() throws. Requires a LibrarySession.
vandrel::Download add_torrent(const std::string& path);

// Adds the torrent file's bytes, read from path, to the library, which owns
// the metainfo from then on. Throws command_error (exit_usage) naming path
// when they are not bencode, have no info dictionary or are a v2-only
// torrent, and the library's input_error when they are not a valid torrent.
vandrel::Download add_torrent_bytes(const std::string& path, const std::string& bytes);

// Places the download's data in directory: directory itself holds a single
// file, directory/NAME a torrent's directory of files. Only directory, which
// the user chose, may be a symbolic link; a link at directory/NAME would
// lead the torrent's files elsewhere, so the download is removed and
// command_error (exit_usage) names the link.
void place_download(vandrel::Download download, const std::string& directory);

// Throws command_error (exit_usage) unless directory is one that holds the
// download's data: when it is missing or not a directory, and, with a
// message that names the directory to give instead, when it is the
// torrent's own file or directory (its name is the torrent's and the data
// is not below it).
void check_data_directory(const vandrel::Download& download, const std::string& directory);

}  // namespace vandrel_cli

#endif
