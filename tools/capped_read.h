#ifndef VANDREL_TOOLS_CAPPED_READ_H
#define VANDREL_TOOLS_CAPPED_READ_H

// Reading a whole file that the client parses in memory (a torrent file,
// a state file) with a cap, so that a huge or endless file costs no more
// than the cap, whatever size it claims.

#include <cstdint>
#include <string>

namespace vandrel_cli {

// The largest file the client reads whole; real torrent files are far
// smaller, even with a piece hash for each of millions of pieces, and
// state files smaller still.
constexpr uint64_t max_read_size = uint64_t(64) << 20;
// max_read_size as the messages give it.
extern const char max_read_size_text[];

// Reads fd to its end into *bytes, a block at a time, growing *bytes only
// as bytes arrive. False with errno EFBIG once more than limit bytes came,
// or with the read's errno when a read fails; *bytes holds what came.
bool read_capped(int fd, uint64_t limit, std::string* bytes);

}  // namespace vandrel_cli

#endif
