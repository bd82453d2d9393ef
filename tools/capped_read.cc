/*
 * Drains a descriptor through a 64 KiB stack block into a string, restarting reads that a signal
 * interrupts.
 */
#include "capped_read.h"

#include <cerrno>
#include <unistd.h>

namespace vandrel_cli {

const char max_read_size_text[] = "64 MiB";

bool
read_capped(int fd, uint64_t limit, std::string* bytes) {
  bytes->clear();
  char block[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    // Tested before the append, so *bytes stays within limit; input of exactly limit bytes still
    // passes.
    if (bytes->size() + size_t(n) > limit) {
      errno = EFBIG;
      return false;
    }
    bytes->append(block, size_t(n));
  }
}

}  // namespace vandrel_cli
