// Throughput of the RC4 stream that encrypted connections run all their
// data through, in place over block-sized and larger buffers, and the cost
// of one side of the handshake's key exchange.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/diffie_hellman.h"
#include "protocol/handshake_encryption.h"
#include "protocol/rc4.h"

namespace {

void
BM_Rc4Crypt(benchmark::State& state) {
  const uint8_t key[20] = {0x5a, 0x01, 0xc3};
  vandrel::Rc4 stream(key, sizeof(key));
  std::vector<uint8_t> data(state.range(0), 0x17);

  for (auto _ : state) {
    stream.crypt(data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Rc4Crypt)->Arg(16 << 10)->Arg(1 << 20);

// A private and public key, then the secret from the peer's public key.
void
BM_KeyExchange(benchmark::State& state) {
  vandrel::HandshakeEncryption peer(0);
  peer.initialize();
  unsigned char peer_key[96];
  peer.key()->store_pub_key(peer_key, sizeof(peer_key));

  for (auto _ : state) {
    vandrel::HandshakeEncryption side(0);
    side.initialize();
    benchmark::DoNotOptimize(side.key()->compute_secret(peer_key, sizeof(peer_key)));
  }
}
BENCHMARK(BM_KeyExchange);

}  // namespace

BENCHMARK_MAIN();
