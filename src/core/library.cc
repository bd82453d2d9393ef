/*
 * Starts and stops the library, drives its timed tasks and forwards settings and queries to the
 * services of the one Manager. initialize() must come first; the calls that go through
 * initialized_manager() throw before it and after cleanup(). An event loop asks next_timeout() how
 * long it may wait and then calls perform(), which runs the tasks that are due. Both refresh
 * cachedTime, which tasks such as the throttle tick use as the present.
 */
#include "vandrel/library.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/rand.h>

#include "bandwidth/resource_manager.h"
#include "core/globals.h"
#include "core/manager.h"
#include "download/download_manager.h"
#include "protocol/handshake_manager.h"
#include "storage/file_manager.h"
#include "storage/hash_queue.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"
#include "vandrel/throttle.h"
#include "vandrel/version.h"

namespace vandrel {

// Microseconds, so one minute: the wait when no task is queued.
static const int64_t empty_scheduler_timeout = 60000000;

Manager*
initialized_manager(const char* function) {
  // Callers pass __func__, so the message names the public call that came too early or too late.
  if (manager == nullptr)
    throw internal_error("vandrel::" + std::string(function) + "() called but the library is not initialized.");

  return manager;
}

// Each process must draw its own random() sequence: peers tell two clients
// apart by ids made from it.
static void
seed_random() {
  unsigned int seed;

  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1)
    throw internal_error("Could not initialize vandrel, no random seed available.");

  srandom(seed);
}

static void
check_range(uint32_t value, uint32_t first, uint32_t last, const char* message) {
  // Both ends are allowed. The setters check the range first, so a bad value gives input_error
  // even when the library is not initialized.
  if (value < first || value > last)
    throw input_error(message);
}

unsigned int
calculate_max_open_files(unsigned int open_max) {
  if (open_max >= 8096)
    return 256;
  if (open_max >= 1024)
    return 128;
  if (open_max >= 512)
    return 64;
  if (open_max >= 128)
    return 16;
  return 4;
}

unsigned int
calculate_reserved(unsigned int open_max) {
  if (open_max >= 8096)
    return 256;
  if (open_max >= 1024)
    return 128;
  if (open_max >= 512)
    return 64;
  if (open_max >= 128)
    return 32;
  return 16;
}

void
initialize(Poll* poll) {
  if (manager != nullptr)
    throw internal_error("vandrel::initialize(...) called but the library has already been initialized");

  unsigned int open_max = poll->open_max();

  // With the minimum of 64, 4 files and 16 reserved leave 44 connections, so the subtraction below
  // cannot wrap.
  if (open_max < 64)
    throw internal_error("Could not initialize vandrel, Poll::open_max() < 64.");

  seed_random();
  // Read before the Manager is made, so that a current clock is there while its services are
  // built.
  cachedTime = ulex::timer::current();

  manager = new Manager;
  manager->set_poll(poll);

  unsigned int files = calculate_max_open_files(open_max);

  manager->file_manager()->set_max_open_files(files);
  // An open_max of 1024 gives 128 files, 128 reserved and 768 connections.
  manager->connection_manager()->set_max_size(open_max - files - calculate_reserved(open_max));
}

void
cleanup() {
  if (manager == nullptr)
    throw internal_error("vandrel::cleanup() called but the library is not initialized.");

  // Services reach each other through manager while they are torn down;
  // it goes null once they are gone, even when a destructor throws.
  try {
    delete manager;
  } catch (...) {
    manager = nullptr;
    throw;
  }

  manager = nullptr;
}

bool
is_inactive() {
  // The null test comes first, so an uninitialized library counts as inactive instead of throwing.
  return manager == nullptr || manager->download_manager()->is_all_stopped();
}

void
perform() {
  cachedTime = ulex::timer::current();

  bool ran = false;

  // The loop does not refresh cachedTime, so a task that queues itself for a later time waits for
  // another perform().
  while (!taskScheduler.empty() && taskScheduler.top()->time() <= cachedTime) {
    ulex::priority_item* item = taskScheduler.top();

    // The item leaves the queue and has its time cleared before the call, because a task such as
    // receive_tick() queues the same item again from inside it.
    taskScheduler.pop();
    item->clear_time();
    ran = true;
    item->call();
  }

  // The tasks may have taken a while, so the code that runs next gets a fresh clock.
  if (ran)
    cachedTime = ulex::timer::current();
}

int64_t
next_timeout() {
  cachedTime = ulex::timer::current();

  if (taskScheduler.empty())
    return empty_scheduler_timeout;

  int64_t wait = (taskScheduler.top()->time() - cachedTime).usec();

  // An overdue task gives 0, not a negative wait: one due 5 ms ago yields -5000 above.
  return wait > 0 ? wait : 0;
}

uint32_t
hash_read_ahead() {
  return initialized_manager(__func__)->hash_queue()->read_ahead();
}

void
set_hash_read_ahead(uint32_t bytes) {
  check_range(bytes, 1 << 20, 64 << 20, "Hash read ahead must be between 1 and 64 MB.");
  initialized_manager(__func__)->hash_queue()->set_read_ahead(bytes);
}

uint32_t
hash_interval() {
  return initialized_manager(__func__)->hash_queue()->interval();
}

void
set_hash_interval(uint32_t usec) {
  check_range(usec, 1000, 1000000, "Hash interval must be between 1 and 1000 ms.");
  initialized_manager(__func__)->hash_queue()->set_interval(usec);
}

uint32_t
hash_max_tries() {
  return initialized_manager(__func__)->hash_queue()->max_tries();
}

void
set_hash_max_tries(uint32_t tries) {
  check_range(tries, 0, 100, "Hash max tries must be between 0 and 100.");
  initialized_manager(__func__)->hash_queue()->set_max_tries(tries);
}

// The names without a direction mean uploads; the download side has its own calls.
uint32_t
max_unchoked() {
  return initialized_manager(__func__)->resource_manager()->max_upload_unchoked();
}

void
set_max_unchoked(uint32_t count) {
  check_range(count, 0, 1 << 16, "Max unchoked must be between 0 and 2^16.");
  initialized_manager(__func__)->resource_manager()->set_max_upload_unchoked(count);
}

uint32_t
max_download_unchoked() {
  return initialized_manager(__func__)->resource_manager()->max_download_unchoked();
}

void
set_max_download_unchoked(uint32_t count) {
  check_range(count, 0, 1 << 16, "Max unchoked must be between 0 and 2^16.");
  initialized_manager(__func__)->resource_manager()->set_max_download_unchoked(count);
}

uint32_t
max_open_files() {
  return initialized_manager(__func__)->file_manager()->max_open_files();
}

void
set_max_open_files(uint32_t count) {
  // 4 is also the least that calculate_max_open_files() returns. The connection limit worked out
  // in initialize() is not recalculated here.
  check_range(count, 4, 1 << 16, "Max open files must be between 4 and 2^16.");
  initialized_manager(__func__)->file_manager()->set_max_open_files(count);
}

uint32_t
currently_unchoked() {
  return initialized_manager(__func__)->resource_manager()->currently_upload_unchoked();
}

uint32_t
download_unchoked() {
  return initialized_manager(__func__)->resource_manager()->currently_download_unchoked();
}

uint32_t
open_files() {
  return initialized_manager(__func__)->file_manager()->open_files();
}

uint32_t
total_handshakes() {
  return initialized_manager(__func__)->handshake_manager()->size();
}

const Rate*
up_rate() {
  // The bytes of slave throttles are included once a tick has collected them.
  return initialized_manager(__func__)->upload_throttle()->rate();
}

const Rate*
down_rate() {
  return initialized_manager(__func__)->download_throttle()->rate();
}

Throttle*
up_throttle_global() {
  return initialized_manager(__func__)->upload_throttle();
}

Throttle*
down_throttle_global() {
  return initialized_manager(__func__)->download_throttle();
}

ChunkManager*
chunk_manager() {
  return initialized_manager(__func__)->chunk_manager();
}

ClientList*
client_list() {
  return initialized_manager(__func__)->client_list();
}

ConnectionManager*
connection_manager() {
  return initialized_manager(__func__)->connection_manager();
}

DhtManager*
dht_manager() {
  return initialized_manager(__func__)->dht_manager();
}

EncodingList*
encoding_list() {
  return initialized_manager(__func__)->encoding_list();
}

const char*
version() {
  return VANDREL_VERSION;
}

std::string
int_to_string(int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters and the terminating zero.
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%i", value);

  return buffer;
}

}  // namespace vandrel
