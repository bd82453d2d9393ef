#ifndef VANDREL_PROTOCOL_DIFFIE_HELLMAN_H
#define VANDREL_PROTOCOL_DIFFIE_HELLMAN_H

#include <memory>
#include <openssl/bn.h>

namespace vandrel {

// One side of a Diffie-Hellman key exchange over a fixed prime P and
// generator G: a fresh private key x, the public key Y = G^x mod P to send,
// and the shared secret S = Y'^x mod P from the peer's public key Y'. Keys
// and secret travel as big-endian bytes. Every failure of OpenSSL throws
// internal_error.
class DiffieHellman {
public:
  // P and G from big-endian bytes (prime_length and generator_length
  // positive), a random 256-bit private key and its public key. Throws
  // internal_error for empty or unusable parameters.
  DiffieHellman(const unsigned char* prime, int prime_length, const unsigned char* generator, int generator_length);
  ~DiffieHellman();

  DiffieHellman(const DiffieHellman&) = delete;
  DiffieHellman& operator=(const DiffieHellman&) = delete;

  // Zero-fills length bytes at out and writes the public key there,
  // big-endian and right-aligned; false, with out zeroed, when it needs more
  // than length bytes.
  bool store_pub_key(unsigned char* out, unsigned length) const;

  // Computes the secret from the peer's public key of length big-endian
  // bytes. A key outside 1 < Y' < P - 1 is refused: false, and whatever
  // secret there was stays. Throws internal_error after wipe().
  bool compute_secret(const unsigned char* peer_key, unsigned length);

  // The secret as exactly the prime's length of big-endian bytes, leading
  // zeros kept; null and 0 until compute_secret() succeeds, and after
  // wipe().
  const unsigned char* secret() const { return m_secret.get(); }
  unsigned secret_length() const { return m_secret != nullptr ? m_primeLength : 0; }

  // Cleanses the private key and the secret; only store_pub_key() works
  // afterwards.
  void wipe();

private:
  // Numbers are freed with BN_clear_free, which zeroes them first.
  struct clear_free {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
  };
  using number_ptr = std::unique_ptr<BIGNUM, clear_free>;

  unsigned m_primeLength;
  number_ptr m_prime;
  number_ptr m_generator;
  number_ptr m_private;
  number_ptr m_public;
  std::unique_ptr<unsigned char[]> m_secret;
};

}  // namespace vandrel

#endif
