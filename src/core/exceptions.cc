/*
 * Turns error codes into text: system errno values through the C library, and the library's own
 * connection codes through a table.
 */
#include "vandrel/exceptions.h"

#include <cstring>

namespace vandrel {

// Indexed by the code, so the order must follow the ce_ values; a missing last entry would be a
// null pointer.
static const char* const connection_error_texts[ce_last] = {
  "unknown error",
  "not BitTorrent protocol",
  "not accepting connections",
  "duplicate peer ID",
  "unknown download",
  "download inactive",
  "seeder rejected",
  "is self",
  "invalid value received",
  "unencrypted connection rejected",
  "invalid encryption method",
  "encryption sync failed",
  "network error",
  "network unreachable",
  "network timeout",
  "invalid message order",
  "too many failed chunks",
};

const char*
connection_error::what() const noexcept {
  return std::strerror(m_errno);
}

const char*
strerror(int err) {
  if (err < 0 || err >= ce_last)
    return "Unknown error";

  return connection_error_texts[err];
}

}  // namespace vandrel
