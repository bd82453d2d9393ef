// Feeds arbitrary bytes to an incoming handshake, as a remote peer would
// send them, and checks that whatever they are the handshake ends in order:
// it fails or succeeds, and once the peer has closed its end no handshake,
// connection or counted socket is left behind. An internal_error is not
// caught here, so that it ends the run with its stack.
//
// The library runs once per process, with one complete download of 6
// chunks whose data lies in a directory of its own under /tmp. Each input
// gets a socket pair: one end goes to the handshake manager as an incoming
// connection from 127.0.0.1, the input goes into the other end in up to
// three parts with passes of the loop between them, so that the handshake
// reads it piecemeal, and then our end is closed.
//
// The key exchange's secret depends on a private key drawn afresh for each
// handshake, so raw bytes never get past the synchronisation pattern. An
// input that starts with "\0MSE" therefore has the exchange done by the
// harness, and its bytes go where the fuzzer could not put them:
//
//   "\0MSE"
//   1 byte    where the request is cut into parts, as for a raw input
//   2 bytes   length of the padding after our key, big-endian, modulo 513
//   2 bytes   how many bytes of the payload are encrypted, big-endian
//   padding
//   payload   what follows the obfuscated hash in the initiator's stream:
//             VC, crypto_provide, the padding and its length, the initial
//             payload and its length, then the BitTorrent handshake and
//             messages, plaintext from where the count ends
//
// Any other input is written as it is, its first byte choosing the cuts.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/manager.h"
#include "net/socket_fd.h"
#include "protocol/diffie_hellman.h"
#include "protocol/handshake_encryption.h"
#include "protocol/handshake_manager.h"
#include "ulex/big_endian.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/poll_select.h"

namespace {

constexpr uint32_t piece_length = 16384;
constexpr uint32_t chunks = 6;
// The last byte of the bitfield has 2 spare bits.
constexpr uint32_t file_size = (chunks - 1) * piece_length + 1000;

constexpr char driven_magic[] = {'\0', 'M', 'S', 'E'};
constexpr size_t driven_header = sizeof(driven_magic) + 1 + 2 + 2;
constexpr uint32_t key_size = 96;
constexpr uint32_t max_pad = 512;

// Passes after each part of the input, and the most passes the handshake
// gets to end before and after our end is closed. A handshake reads all
// that has arrived in one pass, so these are generous.
constexpr int passes_per_part = 2;
constexpr int passes_open = 64;
constexpr int passes_closed = 16;

// Where the data lives, removed at exit; a plain array, so that it is
// still there when the exit handler runs.
char data_dir[] = "/tmp/vandrel-handshake-fuzz-XXXXXX";
char data_file[sizeof(data_dir) + 8];

void
check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "handshake_fuzz: %s\n", what);
  std::abort();
}

void
remove_data() {
  ::unlink(data_file);
  ::rmdir(data_dir);
}

// Byte i of the torrent is a mix of i, so that the chunks differ.
std::string
torrent_data() {
  std::string data(file_size, '\0');
  for (uint32_t i = 0; i != file_size; ++i)
    data[i] = char(uint8_t(i * 131 + (i >> 8)));
  return data;
}

std::string
sha1(const char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr) == 1, "SHA-1 failed");
  return std::string(reinterpret_cast<char*>(digest), length);
}

// A single-file torrent without trackers, so that starting it needs no
// HTTP client. Its info hash, 6450e0db0d4e72b8db1cbf1dd4a277a193d671d7, is
// in the seeds under fuzz/corpus/handshake: a change to the data or to the
// metainfo leaves them naming an unknown download.
std::string
bencoded_metainfo(const std::string& data) {
  std::string pieces;
  for (size_t offset = 0; offset < data.size(); offset += piece_length)
    pieces += sha1(data.data() + offset, std::min<size_t>(piece_length, data.size() - offset));

  return "d4:infod6:lengthi" + std::to_string(data.size()) + "e4:name4:data12:piece lengthi" +
         std::to_string(piece_length) + "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
}

struct Fixture {
  vandrel::PollSelect* poll = nullptr;
  vandrel::Download download;
};

// One pass of the client's loop, waiting at most wait_ms for the sockets.
void
run_pass(Fixture& f, int wait_ms = 0) {
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  const unsigned int highest = f.poll->fdset(&read_set, &write_set, &error_set);
  timeval timeout = {0, wait_ms * 1000};

  if (::select(int(highest) + 1, &read_set, &write_set, &error_set, &timeout) < 0) {
    check(errno == EINTR, "select failed");
    return;
  }

  f.poll->perform(&read_set, &write_set, &error_set);
  vandrel::perform();
}

// The library with its download added, checked complete and started, and
// incoming handshakes allowed either kind.
Fixture*
set_up() {
  check(::mkdtemp(data_dir) != nullptr, "mkdtemp failed");
  std::snprintf(data_file, sizeof(data_file), "%s/data", data_dir);
  std::atexit(remove_data);

  const std::string data = torrent_data();
  std::FILE* file = std::fopen(data_file, "wb");
  check(file != nullptr && std::fwrite(data.data(), 1, data.size(), file) == data.size() && std::fclose(file) == 0,
        "cannot write the torrent's data");

  Fixture* f = new Fixture;
  f->poll = vandrel::PollSelect::create(1024);
  vandrel::initialize(f->poll);

  vandrel::Object* metainfo = new vandrel::Object;
  std::istringstream in(bencoded_metainfo(data));
  in >> *metainfo;
  check(!in.fail(), "the metainfo does not read");

  f->download = vandrel::download_add(metainfo);
  f->download.file_list()->set_root_dir(data_dir);
  f->download.open();

  bool checked = false;
  sigc::connection hashed = f->download.signal_hash_done([&checked] { checked = true; });
  f->download.hash_check(false);
  for (int i = 0; i < 3000 && !checked; ++i)
    run_pass(*f, 10);
  hashed.disconnect();
  check(checked && f->download.file_list()->completed_chunks() == chunks, "the download did not check complete");

  // A local socket has no type of service to set.
  vandrel::connection_manager()->set_priority(0);
  vandrel::connection_manager()->set_encryption_options(vandrel::ConnectionManager::encryption_allow_incoming);
  // Addresses a peer hands over through peer exchange are taken, but never
  // dialled: only the input's own connection may be open.
  f->download.connection_list()->set_min_size(0);
  f->download.start();
  return f;
}

vandrel::HandshakeManager*
handshakes() {
  return vandrel::manager->handshake_manager();
}

// What the library has sent to our end, appended to received when given.
void
drain(int fd, std::string* received = nullptr) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
    if (received != nullptr)
      received->append(buffer, size_t(n));
}

void
run_passes(Fixture& f, int fd, int passes, std::string* received = nullptr) {
  for (int i = 0; i != passes; ++i) {
    run_pass(f);
    drain(fd, received);
  }
}

// Writes the bytes to our end, running the loop while the socket is full;
// false once they cannot all go, the handshake's end being closed.
bool
send_part(Fixture& f, int fd, const uint8_t* bytes, size_t size) {
  for (int stalls = 0; size != 0 && stalls != passes_open;) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);

    if (n > 0) {
      bytes += n;
      size -= size_t(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    } else {
      run_passes(f, fd, 1);
      stalls++;
    }
  }
  return size == 0;
}

// In up to three parts: the low nibble of control places the first cut,
// the high nibble the second within what is left. Each part is read
// before the next one goes.
void
send_split(Fixture& f, int fd, const uint8_t* bytes, size_t size, uint8_t control) {
  const size_t first = size * (control & 0x0f) / 16;
  const size_t second = first + (size - first) * (control >> 4) / 16;
  const size_t cuts[] = {0, first, second, size};

  for (int i = 0; i != 3; ++i) {
    if (cuts[i + 1] == cuts[i])
      continue;
    if (!send_part(f, fd, bytes + cuts[i], cuts[i + 1] - cuts[i]))
      return;
    run_passes(f, fd, passes_per_part);
  }
}

bool
is_driven(const uint8_t* data, size_t size) {
  return size >= driven_header && std::memcmp(data, driven_magic, sizeof(driven_magic)) == 0;
}

// We are the initiator of the key exchange: our key and padding, then once
// the handshake's key is back req1, the obfuscated hash and the payload
// under our stream.
void
send_driven(Fixture& f, int fd, const uint8_t* data, size_t size) {
  const uint8_t control = data[sizeof(driven_magic)];
  const size_t pad =
    std::min<size_t>(ulex::get_be16(data + sizeof(driven_magic) + 1) % (max_pad + 1), size - driven_header);
  const size_t encrypted = ulex::get_be16(data + sizeof(driven_magic) + 3);
  data += driven_header;
  size -= driven_header;

  vandrel::HandshakeEncryption side(0);
  side.initialize();

  std::string opening(key_size, '\0');
  side.key()->store_pub_key(reinterpret_cast<unsigned char*>(&opening[0]), key_size);
  opening.append(reinterpret_cast<const char*>(data), pad);
  data += pad;
  size -= pad;

  if (!send_part(f, fd, reinterpret_cast<const uint8_t*>(opening.data()), opening.size()))
    return;

  // The handshake answers our key with its own before anything else.
  std::string received;
  for (int i = 0; i != passes_open && received.size() < key_size && handshakes()->size() != 0; ++i)
    run_passes(f, fd, 1, &received);
  if (received.size() < key_size)
    return;
  check(side.key()->compute_secret(reinterpret_cast<const unsigned char*>(received.data()), key_size),
        "the handshake's key is out of range");

  side.hash_req1_to_sync();
  std::string request(reinterpret_cast<const char*>(side.sync()), side.sync_length());

  std::string skey = f.download.info_hash_obfuscated().str();
  side.deobfuscate_hash(&skey[0]);
  request += skey;

  side.initialize_encrypt(f.download.info_hash().data(), false);
  std::string payload(reinterpret_cast<const char*>(data), size);
  side.info()->encrypt(&payload[0], std::min(encrypted, payload.size()));
  request += payload;

  send_split(f, fd, reinterpret_cast<const uint8_t*>(request.data()), request.size(), control);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = set_up();

  if (size > (1u << 16))
    return 0;

  vandrel::ConnectionManager* connections = vandrel::connection_manager();
  vandrel::ConnectionList* connection_list = f->download.connection_list();

  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0, "socketpair failed");
  handshakes()->add_incoming(vandrel::SocketFd(pair[0]),
                             ulex::socket_address::make_inet(INADDR_LOOPBACK, uint16_t(6881)));
  check(handshakes()->size() == 1, "the incoming socket was turned away");

  if (is_driven(data, size))
    send_driven(*f, pair[1], data, size);
  else
    send_split(*f, pair[1], data, size, size != 0 ? data[0] : 0);

  for (int i = 0; i != passes_open && handshakes()->size() != 0; ++i)
    run_passes(*f, pair[1], 1);

  // The end of the stream ends whatever still waits for bytes.
  ::close(pair[1]);
  for (int i = 0; i != passes_closed && (handshakes()->size() != 0 || connection_list->size() != 0); ++i)
    run_pass(*f);

  check(handshakes()->size() == 0, "a handshake outlived the end of its peer's stream");
  connection_list->erase_remaining(connection_list->begin(), 0);
  check(connections->size() == 0, "a socket is still counted after its handshake or connection ended");
  return 0;
}
