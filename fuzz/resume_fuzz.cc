// Gives arbitrary resume data to a download, as a damaged or forged resume
// file would, and checks that the loaders raise nothing but
// bencode_error, that the download stays within its bounds (file counts
// and priorities in range, a bitfield of its size, the check ending), and
// that the savers then write data that loads back to the same progress
// without a chunk hashed.
//
// The library runs once per process over a torrent of three files and ten
// chunks in a directory of its own; each input is read as bencode and, when
// it is, given to a fresh download of that torrent after its open.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/sha.h>
#include <sstream>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vandrel/bitfield.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/poll_select.h"
#include "vandrel/resume.h"

namespace {

constexpr uint32_t chunk = 16384;
constexpr uint64_t sizes[] = {4 * chunk, 3 * chunk, 3 * chunk - 1000};

vandrel::PollSelect* poll_select = nullptr;
std::string root;
vandrel::Object metainfo;

void
check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "resume_fuzz: %s\n", what);
  std::abort();
}

// One pass of the loop, waiting for at most 10 ms or the library's next
// task.
void
run_pass() {
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  unsigned int highest = poll_select->fdset(&read_set, &write_set, &error_set);
  const int64_t wait = std::min<int64_t>(vandrel::next_timeout(), 10000);
  timeval timeout = {0, static_cast<suseconds_t>(wait)};
  if (::select(int(highest) + 1, &read_set, &write_set, &error_set, &timeout) >= 0)
    poll_select->perform(&read_set, &write_set, &error_set);
  vandrel::perform();
}

// The files, zero bytes but for one in the third chunk, and a metainfo
// whose hashes are those of zero bytes: every chunk but the third is
// complete.
void
start() {
  char name[] = "/tmp/vandrel-resume-fuzz-XXXXXX";
  check(::mkdtemp(name) != nullptr, "no directory for the files");
  root = name;

  vandrel::Object files = vandrel::Object::create_list();
  const char* names[] = {"a", "b", "c"};
  uint64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    std::string bytes(sizes[i], '\0');
    if (i == 0)
      bytes[2 * chunk] = 1;
    ::mkdir((root + "/t").c_str(), 0700);
    std::ofstream(root + "/t/" + names[i], std::ios::binary) << bytes;
    vandrel::Object file = vandrel::Object::create_map();
    file.insert_key("length", int64_t(sizes[i]));
    vandrel::Object path = vandrel::Object::create_list();
    path.as_list().push_back(std::string(names[i]));
    file.insert_key("path", path);
    files.as_list().push_back(file);
    total += sizes[i];
  }

  std::string pieces;
  const uint32_t count = uint32_t((total + chunk - 1) / chunk);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string zeros(i + 1 == count ? total - uint64_t(i) * chunk : chunk, '\0');
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size(), digest);
    pieces.append(reinterpret_cast<const char*>(digest), sizeof(digest));
  }

  vandrel::Object info = vandrel::Object::create_map();
  info.insert_key("files", files);
  info.insert_key("name", std::string("t"));
  info.insert_key("piece length", int64_t(chunk));
  info.insert_key("pieces", pieces);
  metainfo = vandrel::Object::create_map();
  metainfo.insert_key("info", info);
  metainfo.insert_key("announce", std::string("udp://127.0.0.1:1/announce"));

  poll_select = vandrel::PollSelect::create(256);
  vandrel::initialize(poll_select);
  std::atexit([] { std::filesystem::remove_all(root); });
}

void
check_bounds(vandrel::Download d) {
  const vandrel::FileList* files = d.file_list();
  for (const vandrel::File* file : *files) {
    check(file->priority() <= 2, "a priority above 2");
    check(file->completed_chunks() <= file->size_chunks(), "more chunks completed than the file has");
  }
  check(files->bitfield()->empty() || files->bitfield()->size_bits() == files->size_chunks(),
        "a bitfield of another size");
}

// Runs the check to its end; the number of chunks it hashed.
uint32_t
run_check(vandrel::Download d) {
  const uint32_t before = d.chunks_checked();
  bool done = false;
  sigc::connection connection = d.signal_hash_done([&done] { done = true; });
  d.hash_check(false);
  // Hashing goes in paced slices; ten seconds is far more than ten chunks
  // need.
  for (int pass = 0; pass < 1000 && !done; ++pass)
    run_pass();
  connection.disconnect();
  check(done, "the check did not end");
  check(d.chunks_checked() - before <= d.file_list()->size_chunks(), "more chunks hashed than the torrent has");
  return d.chunks_checked() - before;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (poll_select == nullptr)
    start();

  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  vandrel::Object resume;
  input >> resume;
  if (input.fail())
    return 0;

  vandrel::Download d = vandrel::download_add(new vandrel::Object(metainfo));
  d.file_list()->set_root_dir(root + "/t");
  d.open();

  const auto load = [&](void (*loader)(vandrel::Download, const vandrel::Object&)) {
    try {
      loader(d, resume);
    } catch (const vandrel::bencode_error&) {
    }
  };
  load(vandrel::resume_load_progress);
  load(vandrel::resume_load_file_priorities);
  load(vandrel::resume_load_tracker_settings);
  load(vandrel::resume_load_addresses);
  check_bounds(d);
  run_check(d);

  if (resume.is_map()) {
    vandrel::resume_save_progress(d, resume, false);
    vandrel::resume_save_file_priorities(d, resume);
    vandrel::resume_save_tracker_settings(d, resume);
    vandrel::resume_save_addresses(d, resume);
    const uint32_t complete = d.file_list()->completed_chunks();
    d.close();

    // What was saved loads back to the same progress, hashing nothing
    // unless the list held entries past the last file, which the savers
    // keep and make the loader refuse the list.
    d.open();
    vandrel::resume_load_progress(d, resume);
    const uint32_t hashed = run_check(d);
    check(hashed == 0 || resume.get_key_list("files").size() != d.file_list()->size(),
          "saved progress of unchanged files is checked again");
    check(d.file_list()->completed_chunks() == complete, "saved progress loads back otherwise");
  }

  d.close();
  vandrel::download_remove(d);
  return 0;
}
