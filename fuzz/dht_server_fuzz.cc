// Feeds arbitrary datagrams to a running DHT node, as remote nodes would
// send them, and checks that whatever they hold the node stays whole: no
// exception leaves the server (an internal_error ends the run with its
// stack), every known node sits in the one bucket whose range holds its
// id, and no bucket holds more than 8.
//
// The library runs once per process, with a DHT bound to 127.0.0.1 that
// knows a few nodes from its cache. An input is a list of datagrams, each
//
//   1 byte   bits 0-2: the sender, 127.0.0.(2 + n) port 6881 + n;
//            bit 3: ping the sender first; bit 4: start a search first
//            (while fewer than 64 transactions are in flight), for a
//            target made of the datagram's first 20 bytes
//   2 bytes  length, big-endian (what is left when it runs past the end)
//   bytes    the datagram, in which each "<T>" becomes the 2-byte id of
//            our first transaction to the sender, so that replies can
//            match what we asked
//
// with a pass of the loop after each, so that our answers go out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/select.h>

#include "core/manager.h"
#include "dht/dht_bucket.h"
#include "dht/dht_node.h"
#include "dht/dht_router.h"
#include "dht/dht_server.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/poll_select.h"

namespace {

constexpr unsigned int senders = 8;
constexpr unsigned int cached_nodes = 12;

vandrel::PollSelect* poll_select = nullptr;

void
check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "dht_server_fuzz: %s\n", what);
  std::abort();
}

ulex::socket_address
sender(unsigned int n) {
  return ulex::socket_address::make_inet(0x7f000002 + n, uint16_t(6881 + n));
}

vandrel::DhtRouter*
router() {
  return vandrel::manager->dht_manager()->router();
}

void
run_pass() {
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  unsigned int highest = poll_select->fdset(&read_set, &write_set, &error_set);
  timeval timeout = {0, 0};
  if (::select(int(highest) + 1, &read_set, &write_set, &error_set, &timeout) >= 0)
    poll_select->perform(&read_set, &write_set, &error_set);
  vandrel::perform();
}

// Nodes at the senders' addresses, with ids spread over the id space.
vandrel::Object
cache() {
  vandrel::Object nodes = vandrel::Object::create_map();
  for (unsigned int i = 0; i != cached_nodes; ++i) {
    vandrel::Object entry = vandrel::Object::create_map();
    entry.insert_key("i", int64_t(sender(i % senders).address()));
    entry.insert_key("p", int64_t(sender(i % senders).port()));
    entry.insert_key("t", int64_t(1));
    nodes.insert_key(std::string(1, char(i * 21)) + std::string(19, char(i)), entry);
  }
  vandrel::Object root = vandrel::Object::create_map();
  root.insert_key("nodes", nodes);
  return root;
}

void
start() {
  poll_select = vandrel::PollSelect::create(256);
  vandrel::initialize(poll_select);
  const ulex::socket_address local = ulex::socket_address::make_inet(0x7f000001, 0);
  vandrel::connection_manager()->set_bind_address(local.c_sockaddr());

  vandrel::DhtManager* dht = vandrel::dht_manager();
  dht->initialize(cache());
  // A port of the system's choosing is not known to the router; one of
  // these is free.
  for (uint16_t port = 30000; !dht->is_active() && port < 30100; ++port) {
    try {
      dht->start(port);
    } catch (const vandrel::resource_error&) {
    }
  }
  check(dht->is_active(), "no UDP port for the DHT");
}

// The id of our first transaction to the sender, as the 2 bytes of its
// "t"; "\0\0" when there is none.
std::string
transaction_of(const ulex::socket_address& from) {
  const uint64_t first = uint64_t(from.address()) << 32 | uint64_t(from.port()) << 16;
  const auto& transactions = router()->server()->transactions();
  const auto itr = transactions.lower_bound(first);
  if (itr == transactions.end() || (itr->first >> 16) != (first >> 16))
    return std::string(2, '\0');
  return std::string{char(itr->first >> 8), char(itr->first)};
}

std::string
with_transactions(std::string datagram, const ulex::socket_address& from) {
  const std::string id = transaction_of(from);
  for (size_t at = datagram.find("<T>"); at != std::string::npos; at = datagram.find("<T>", at + 2))
    datagram.replace(at, 3, id);
  return datagram;
}

void
check_table() {
  size_t in_buckets = 0;
  for (const auto& entry : router()->routing_table()) {
    const vandrel::DhtBucket* bucket = entry.second;
    check(bucket->size() <= vandrel::DhtBucket::num_nodes, "a bucket holds more than 8 nodes");
    for (const vandrel::DhtNode* node : *bucket)
      check(node->bucket() == bucket && bucket->is_in_range(node->id()), "a node in the wrong bucket");
    in_buckets += bucket->size();
  }
  check(in_buckets == router()->nodes().size(), "a known node in no bucket");
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (poll_select == nullptr)
    start();

  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    const std::string raw(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;

    const ulex::socket_address from = sender(control & 7);
    if (control & 8)
      router()->contact(from.c_sockaddr(), from.port());
    // Searches of our own are few; thousands in flight would only make the
    // time-out passes slow.
    if ((control & 16) && raw.size() >= 20 && router()->server()->transactions().size() < 64) {
      const vandrel::HashString target = vandrel::HashString::from_c_str(raw.data());
      router()->server()->find_node(*router()->find_bucket(target)->second, target);
    }
    // Our queries go out before an answer can match them.
    if (control & 24)
      run_pass();

    const std::string datagram = with_transactions(raw, from);
    router()->server()->process_datagram(datagram.data(), datagram.size(), from);
    run_pass();
    check_table();
  }
  return 0;
}
