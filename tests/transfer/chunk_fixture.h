#ifndef VANDREL_TESTS_TRANSFER_CHUNK_FIXTURE_H
#define VANDREL_TESTS_TRANSFER_CHUNK_FIXTURE_H

#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/peer_chunks.h"
#include "vandrel/bitfield.h"

// Sizes the bitfield to bits.size() and sets bit i where bits[i] is '1'.
inline void
set_bits(vandrel::Bitfield* bitfield, const std::string& bits) {
  bitfield->clear();
  bitfield->set_size_bits(static_cast<uint32_t>(bits.size()));
  bitfield->allocate();
  bitfield->unset_all();

  for (uint32_t i = 0; i != bits.size(); ++i)
    if (bits[i] == '1')
      bitfield->set(i);
}

// The bitfield as a string of '0' and '1'.
inline std::string
bits_of(const vandrel::Bitfield& bitfield) {
  std::string bits;
  for (uint32_t i = 0; i != bitfield.size_bits(); ++i)
    bits += bitfield.get(i) ? '1' : '0';
  return bits;
}

// A peer record whose bitfield is bits.
inline std::unique_ptr<vandrel::PeerChunks>
make_peer(const std::string& bits) {
  std::unique_ptr<vandrel::PeerChunks> pc(new vandrel::PeerChunks);
  set_bits(pc->bitfield(), bits);
  return pc;
}

// Seeds random() with the first seed whose next draws values all have
// non-zero low 6 bits, so that find() keeps its scan position for that
// many calls.
inline void
seed_steady_position(int draws) {
  for (unsigned int seed = 1;; ++seed) {
    srandom(seed);
    int i = 0;
    while (i != draws && (random() & 63) != 0)
      ++i;

    if (i == draws) {
      srandom(seed);
      return;
    }
  }
}

#endif
