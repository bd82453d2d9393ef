#include "cmd_make.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel_cli {
namespace {

using vandrel::Object;

constexpr uint64_t min_piece_size = uint64_t(16) << 10;
constexpr uint64_t max_default_piece_size = uint64_t(16) << 20;
constexpr uint64_t max_piece_size = uint64_t(128) << 20;
// The default piece size is the smallest one that keeps the piece count at
// or below this, which gives 1001 to 2000 pieces away from the size limits.
constexpr uint64_t max_default_pieces = 2000;
constexpr size_t read_block_size = size_t(4) << 20;

struct MakeOptions {
  std::string path;
  std::string output;
  std::vector<std::string> trackers;
  std::string piece_size;  // as given; empty for the default
  bool is_private = false;
  std::string name;
  std::string comment;
  bool json = false;
  bool force = false;         // replace an existing output
  bool follow_links = false;  // inside the tree; PATH itself is always followed
};

// A file to hash, in torrent order.
struct InputFile {
  std::string fs_path;       // where it is read from
  std::string torrent_path;  // '/'-joined path below the torrent's name; empty for a single file
  uint64_t length;
  dev_t device;  // identity seen by the walk, checked again when opened
  ino_t inode;
};

struct Input {
  bool is_directory;
  std::vector<InputFile> files;
  uint64_t total_size;
  std::vector<std::string> empty_directories;  // below the top, which a torrent cannot hold
  // Directories left out as loops: the path that reached one again, and
  // the path it was first entered by.
  std::vector<std::pair<std::string, std::string>> loops;
};

// A directory the walk is inside of.
struct OpenDirectory {
  dev_t device;
  ino_t inode;
  std::string fs_path;
};

// The state of the walk over PATH's tree.
struct Walk {
  bool follow_links;
  std::vector<OpenDirectory> open;  // from the top down to the directory being read
  Input* input;
};

// A decimal number of bytes, optionally followed by K or KiB, M or MiB.
uint64_t
parse_piece_size(const std::string& text) {
  const std::string error =
    "--piece-size " + text + ": must be a power of two from 16 KiB (16384) to 128 MiB (134217728)";

  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
    digits++;
  if (digits == 0 || digits > 10)
    throw_usage(error);

  uint64_t value = std::stoull(text.substr(0, digits));
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k" || suffix == "KiB")
    value <<= 10;
  else if (suffix == "M" || suffix == "m" || suffix == "MiB")
    value <<= 20;
  else if (!suffix.empty())
    throw_usage(error);

  if (value < min_piece_size || value > max_piece_size || (value & (value - 1)) != 0)
    throw_usage(error);
  return value;
}

uint64_t
default_piece_size(uint64_t total_size) {
  uint64_t size = min_piece_size;
  while (size < max_default_piece_size && total_size > size * max_default_pieces)
    size <<= 1;
  return size;
}

// SCHEME://REST with a scheme as URLs spell it.
void
check_tracker(const std::string& url) {
  const size_t end = url.find("://");
  const bool valid = end != std::string::npos && end > 0 && end + 3 < url.size() &&
                     std::isalpha(static_cast<unsigned char>(url[0])) &&
                     std::all_of(url.begin(), url.begin() + end,
                                 [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  if (!valid)
    throw_usage("--tracker " + url + ": not a URL of the form SCHEME://...");
}

// The last component of path; for "." and ".." that of the directory they
// stand for.
std::string
default_name(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);

  if (name == "." || name == "..") {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real == nullptr)
      throw_usage(errno_message(path));
    name = default_name(real.get());
  }
  if (name.empty())
    throw_usage(path + ": has no name to give the torrent; use --name");
  return name;
}

void
check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw_usage("--name '" + name + "': must be one path component, not empty, '.' or '..'");
}

std::string
join(const std::string& dir, const std::string& name) {
  if (dir.empty())
    return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void walk_directory(const std::string& fs_dir, const std::string& torrent_dir, const struct stat& st, Walk* walk);

// Replaces *st, the status of the symbolic link at fs_path, with that of
// what it leads to; throws command_error naming the link and its target
// when nothing can be reached through it.
void
follow_link(const std::string& fs_path, struct stat* st) {
  if (::stat(fs_path.c_str(), st) == 0)
    return;
  const int error = errno;
  std::vector<char> target(PATH_MAX);
  const ssize_t length = std::max<ssize_t>(::readlink(fs_path.c_str(), target.data(), target.size()), 0);
  errno = error;
  throw_usage(
    errno_message(fs_path + ": symbolic link to '" + std::string(target.data(), length) + "' cannot be followed"));
}

void
add_entry(const std::string& fs_path, const std::string& torrent_path, Walk* walk) {
  struct stat st;
  if (::lstat(fs_path.c_str(), &st) != 0)
    throw_usage(errno_message(fs_path));

  if (S_ISLNK(st.st_mode)) {
    if (!walk->follow_links)
      throw_usage(fs_path + ": is a symbolic link; links inside the tree are followed only with --follow-links");
    follow_link(fs_path, &st);
  }

  if (S_ISDIR(st.st_mode))
    walk_directory(fs_path, torrent_path, st, walk);
  else if (S_ISREG(st.st_mode))
    walk->input->files.push_back(
      InputFile{fs_path, torrent_path, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
  else
    throw_usage(fs_path + ": not a regular file or directory");
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory at fs_dir but "." and "..", sorted, so that
// errors and warnings name the same entry on every run.
std::vector<std::string>
read_names(const std::string& fs_dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(fs_dir.c_str()));
  if (dir == nullptr)
    throw_usage(errno_message(fs_dir));

  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  if (errno != 0)
    throw_usage(errno_message(fs_dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the tree below fs_dir, whose status is st, unless fs_dir is one of
// the directories it lies in, reached again through a link: walking that
// one would never end, so it is left out and listed in the input's loops.
void
walk_directory(const std::string& fs_dir, const std::string& torrent_dir, const struct stat& st, Walk* walk) {
  const auto same = [&st](const OpenDirectory& dir) { return dir.device == st.st_dev && dir.inode == st.st_ino; };
  const auto loop = std::find_if(walk->open.begin(), walk->open.end(), same);
  if (loop != walk->open.end()) {
    walk->input->loops.emplace_back(fs_dir, loop->fs_path);
    return;
  }

  const std::vector<std::string> names = read_names(fs_dir);
  // The top directory holding nothing is an error the caller reports.
  if (names.empty() && !torrent_dir.empty())
    walk->input->empty_directories.push_back(fs_dir);

  walk->open.push_back(OpenDirectory{st.st_dev, st.st_ino, fs_dir});
  for (const std::string& name : names)
    add_entry(join(fs_dir, name), join(torrent_dir, name), walk);
  walk->open.pop_back();
}

// PATH as a single file, or the files of the tree below it in torrent order.
Input
collect_input(const std::string& path, bool follow_links) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw_usage(errno_message(path));

  Input input{S_ISDIR(st.st_mode), {}, 0, {}, {}};
  if (input.is_directory) {
    Walk walk{follow_links, {}, &input};
    walk_directory(path, "", st, &walk);
    if (input.files.empty())
      throw_usage(path + ": the directory holds no files");
    std::sort(input.files.begin(), input.files.end(),
              [](const InputFile& a, const InputFile& b) { return a.torrent_path < b.torrent_path; });
  } else if (S_ISREG(st.st_mode)) {
    input.files.push_back(InputFile{path, "", static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
  } else {
    throw_usage(path + ": not a regular file or directory");
  }

  for (const InputFile& file : input.files)
    input.total_size += file.length;
  if (input.total_size == 0)
    throw_usage(path + ": nothing to share, the torrent would hold no data");
  return input;
}

// SHA-1 of each piece of a byte stream that arrives in blocks of any size.
class PieceHasher {
public:
  explicit PieceHasher(uint64_t piece_size) : m_piece_size(piece_size) { SHA1_Init(&m_ctx); }

  void update(const char* data, size_t length) {
    while (length > 0) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(length, m_piece_size - m_filled));
      SHA1_Update(&m_ctx, data, part);
      data += part;
      length -= part;
      m_filled += part;
      if (m_filled == m_piece_size)
        end_piece();
    }
  }

  // The digests of every piece, the last one possibly short.
  std::string finish() {
    if (m_filled > 0)
      end_piece();
    return std::move(m_digests);
  }

private:
  void end_piece() {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &m_ctx);
    m_digests.append(reinterpret_cast<const char*>(digest), sizeof(digest));
    SHA1_Init(&m_ctx);
    m_filled = 0;
  }

  uint64_t m_piece_size;
  uint64_t m_filled = 0;  // bytes of the current piece hashed so far
  SHA_CTX m_ctx;
  std::string m_digests;
};

// Closes the descriptor it holds, if any, when destroyed.
class ScopedFd {
public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return m_fd; }

private:
  int m_fd;
};

void
hash_file(const InputFile& file, PieceHasher* hasher, std::vector<char>* buffer) {
  const std::string changed = file.fs_path + ": changed while being read";

  // O_NONBLOCK keeps open() from waiting on a FIFO put in the file's place;
  // the identity check below then refuses it.
  const ScopedFd fd(::open(file.fs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    throw_usage(errno_message(file.fs_path));

  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    throw_usage(errno_message(file.fs_path));
  if (st.st_dev != file.device || st.st_ino != file.inode)
    throw_usage(changed);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  uint64_t done = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer->data(), buffer->size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw_usage(errno_message(file.fs_path));
    if (got == 0)
      break;
    done += static_cast<uint64_t>(got);
    if (done > file.length)
      throw_usage(changed);
    hasher->update(buffer->data(), static_cast<size_t>(got));
  }
  if (done != file.length)
    throw_usage(changed);
}

// The concatenated piece digests of the files read one after the other.
std::string
hash_pieces(const std::vector<InputFile>& files, uint64_t piece_size) {
  PieceHasher hasher(piece_size);
  std::vector<char> buffer(read_block_size);
  for (const InputFile& file : files)
    hash_file(file, &hasher, &buffer);
  return hasher.finish();
}

Object
path_list(const std::string& torrent_path) {
  Object list = Object::create_list();
  size_t start = 0;
  for (size_t end; (end = torrent_path.find('/', start)) != std::string::npos; start = end + 1)
    list.as_list().push_back(Object(torrent_path.substr(start, end - start)));
  list.as_list().push_back(Object(torrent_path.substr(start)));
  return list;
}

Object
build_info(const Input& input, const std::string& name, uint64_t piece_size, const std::string& pieces,
           bool is_private) {
  Object info = Object::create_map();
  if (input.is_directory) {
    Object files = Object::create_list();
    for (const InputFile& file : input.files) {
      Object entry = Object::create_map();
      entry.insert_key("length", Object(static_cast<int64_t>(file.length)));
      entry.insert_key("path", path_list(file.torrent_path));
      files.as_list().push_back(std::move(entry));
    }
    info.insert_key("files", files);
  } else {
    info.insert_key("length", Object(static_cast<int64_t>(input.total_size)));
  }
  info.insert_key("name", Object(name));
  info.insert_key("piece length", Object(static_cast<int64_t>(piece_size)));
  info.insert_key("pieces", Object(pieces));
  if (is_private)
    info.insert_key("private", Object(int64_t(1)));
  return info;
}

Object
build_metainfo(const MakeOptions& options, const Object& info) {
  Object metainfo = Object::create_map();
  if (!options.trackers.empty())
    metainfo.insert_key("announce", Object(options.trackers.front()));
  if (options.trackers.size() > 1) {
    Object groups = Object::create_list();
    for (const std::string& url : options.trackers) {
      Object group = Object::create_list();
      group.as_list().push_back(Object(url));
      groups.as_list().push_back(std::move(group));
    }
    metainfo.insert_key("announce-list", groups);
  }
  if (!options.comment.empty())
    metainfo.insert_key("comment", Object(options.comment));
  metainfo.insert_key("created by", Object(std::string("vandrel ") + vandrel::version()));
  metainfo.insert_key("creation date", Object(static_cast<int64_t>(std::time(nullptr))));
  metainfo.insert_key("info", info);
  return metainfo;
}

// Refuses an output that is a directory or would replace one of the inputs,
// and one that exists unless it may be replaced.
void
check_output(const std::string& output, const Input& input, bool force) {
  struct stat st;
  if (::stat(output.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode))
    throw_usage("cannot write " + output + ": Is a directory");
  for (const InputFile& file : input.files)
    if (file.device == st.st_dev && file.inode == st.st_ino)
      throw_usage("cannot write " + output + ": it is one of the files to share");
  if (!force)
    throw_usage("cannot write " + output + ": the file exists; use --force to replace it");
}

// A temporary file beside the output, renamed over it by commit(), so that
// a failed run leaves no partial torrent; removed unless committed.
class OutputFile {
public:
  explicit OutputFile(const std::string& path) : m_path(path), m_temp_path(path + ".XXXXXX") {
    m_fd = ::mkstemp(&m_temp_path[0]);
    if (m_fd < 0) {
      m_temp_path.clear();
      throw_usage(errno_message("cannot write " + m_path));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(m_fd, 0666 & ~mask);
  }

  ~OutputFile() {
    if (m_fd >= 0)
      ::close(m_fd);
    if (!m_temp_path.empty())
      ::unlink(m_temp_path.c_str());
  }

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void commit(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t wrote = ::write(m_fd, data.data() + done, data.size() - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote < 0)
        throw_usage(errno_message("cannot write " + m_path));
      done += static_cast<size_t>(wrote);
    }
    const int result = ::close(m_fd);
    m_fd = -1;
    if (result != 0 || ::rename(m_temp_path.c_str(), m_path.c_str()) != 0)
      throw_usage(errno_message("cannot write " + m_path));
    m_temp_path.clear();
  }

private:
  std::string m_path;
  std::string m_temp_path;  // empty once renamed or never created
  int m_fd;
};

void
print_summary(const MakeOptions& options, const Input& input, const std::string& name, const std::string& info_hash,
              uint64_t piece_size, size_t piece_count) {
  const std::string hex_hash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()));
  if (!options.json) {
    std::cout << options.output << ": info hash " << hex_hash << ", " << input.files.size() << " file(s), "
              << input.total_size << " bytes in " << piece_count << " pieces of " << piece_size << " bytes"
              << std::endl;
    return;
  }

  nlohmann::json files = nlohmann::json::array();
  for (const InputFile& file : input.files)
    files.push_back({{"path", input.is_directory ? file.torrent_path : name}, {"length", file.length}});

  const nlohmann::json summary = {
    {"torrent", options.output},
    {"name", name},
    {"info_hash", hex_hash},
    {"piece_length", piece_size},
    {"piece_count", piece_count},
    {"total_size", input.total_size},
    {"private", options.is_private},
    {"trackers", options.trackers},
    {"files", files},
  };
  // File names need not be UTF-8; replace what is not rather than fail.
  std::cout << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int
run_make(const MakeOptions& options, bool name_given) {
  for (const std::string& url : options.trackers)
    check_tracker(url);
  const uint64_t chosen_piece_size = options.piece_size.empty() ? 0 : parse_piece_size(options.piece_size);
  const std::string name = name_given ? options.name : default_name(options.path);
  check_name(name);

  const Input input = collect_input(options.path, options.follow_links);
  const uint64_t piece_size = chosen_piece_size != 0 ? chosen_piece_size : default_piece_size(input.total_size);

  check_output(options.output, input, options.force);
  OutputFile output(options.output);

  const std::string pieces = hash_pieces(input.files, piece_size);
  const Object info = build_info(input, name, piece_size, pieces, options.is_private);

  std::ostringstream encoded;
  encoded << build_metainfo(options, info);
  output.commit(encoded.str());

  for (const std::string& dir : input.empty_directories)
    print_error("warning: " + dir + ": empty directory left out; a torrent holds files only");
  for (const auto& loop : input.loops)
    print_error("warning: " + loop.first + ": leads back to " + loop.second +
                ", which holds it; left out, as a torrent cannot hold a loop");
  if (options.trackers.empty())
    print_error("warning: no --tracker given; the torrent can be found only through the DHT or peers given "
                "by address");

  print_summary(options, input, name, vandrel::object_sha1(&info), piece_size, pieces.size() / SHA_DIGEST_LENGTH);
  return exit_ok;
}

}  // namespace

Command
add_make_command(CLI::App& app) {
  auto options = std::make_shared<MakeOptions>();
  CLI::App* sub = app.add_subcommand("make", "Create a torrent file for a file or a directory tree");

  sub->add_option("PATH", options->path, "File or directory to share")->required();
  sub->add_option("-o,--output", options->output, "Torrent file to write")->required()->type_name("OUT");
  sub->add_option("-t,--tracker", options->trackers, "Announce URL; repeat for more trackers, one tier each")
    ->type_name("URL")
    ->allow_extra_args(false);
  sub
    ->add_option("--piece-size", options->piece_size,
                 "Piece size in bytes, a power of two from 16K to 128M (K and M suffixes allowed); "
                 "by default chosen from the total size")
    ->type_name("N");
  sub->add_flag("--private", options->is_private, "Mark the torrent private");
  CLI::Option* name =
    sub->add_option("--name", options->name, "Torrent name; by default the last component of PATH")->type_name("NAME");
  sub->add_option("--comment", options->comment, "Comment stored in the torrent")->type_name("TEXT");
  sub->add_flag("--json", options->json, "Print a JSON summary instead of one line");
  sub->add_flag("-f,--force", options->force, "Replace OUT when it exists");
  sub->add_flag("--follow-links", options->follow_links,
                "Follow symbolic links inside PATH: a link to a file adds that file's data under the link's "
                "name, a link to a directory adds its tree");

  return Command{sub, [options, name] { return run_make(*options, name->count() > 0); }};
}

}  // namespace vandrel_cli
