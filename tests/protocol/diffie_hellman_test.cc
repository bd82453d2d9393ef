// The key exchange over the handshake's 768-bit group: both sides reach one
// secret, always of the prime's length, and public keys that would give it
// away are refused.

#include <gtest/gtest.h>

#include <memory>
#include <openssl/bn.h>
#include <vector>

#include "protocol/diffie_hellman.h"
#include "protocol/handshake_encryption.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

constexpr unsigned key_length = 96;

using Bytes = std::vector<unsigned char>;

DiffieHellman*
new_side() {
  return new DiffieHellman(HandshakeEncryption::dh_prime, sizeof(HandshakeEncryption::dh_prime),
                           HandshakeEncryption::dh_generator, sizeof(HandshakeEncryption::dh_generator));
}

Bytes
pub_key(const DiffieHellman& side, unsigned length = key_length) {
  Bytes out(length, 0xaa);
  EXPECT_TRUE(side.store_pub_key(out.data(), length));
  return out;
}

Bytes
secret_of(const DiffieHellman& side) {
  return Bytes(side.secret(), side.secret() + side.secret_length());
}

// P + delta as 96 big-endian bytes; delta small enough not to carry out.
Bytes
prime_plus(int delta) {
  Bytes out(HandshakeEncryption::dh_prime, HandshakeEncryption::dh_prime + key_length);
  out.back() = static_cast<unsigned char>(out.back() + delta);
  return out;
}

// Both sides after exchanging their public keys.
struct Pair {
  std::unique_ptr<DiffieHellman> a{new_side()};
  std::unique_ptr<DiffieHellman> b{new_side()};

  Pair() {
    EXPECT_TRUE(a->compute_secret(pub_key(*b).data(), key_length));
    EXPECT_TRUE(b->compute_secret(pub_key(*a).data(), key_length));
  }
};

}  // namespace

TEST(DiffieHellman, BothSidesComputeOneSecretOfThePrimesLength) {
  Pair pair;
  ASSERT_EQ(pair.a->secret_length(), key_length);
  EXPECT_EQ(secret_of(*pair.a), secret_of(*pair.b));
  EXPECT_NE(pub_key(*pair.a), pub_key(*pair.b));

  // Another exchange starts from fresh private keys.
  Pair other;
  EXPECT_NE(secret_of(*other.a), secret_of(*pair.a));

  pair.a->wipe();
  EXPECT_EQ(pair.a->secret(), nullptr);
  EXPECT_EQ(pair.a->secret_length(), 0u);
  EXPECT_THROW(pair.a->compute_secret(pub_key(*pair.b).data(), key_length), internal_error);
}

// One secret in 256 starts with a zero byte; it must keep its full length.
TEST(DiffieHellman, ASecretWithALeadingZeroKeepsItsLength) {
  for (int tries = 0; tries < 2000; tries++) {
    Pair pair;
    if (pair.a->secret()[0] != 0)
      continue;

    EXPECT_EQ(pair.a->secret_length(), key_length);
    EXPECT_EQ(secret_of(*pair.a), secret_of(*pair.b));
    return;
  }
  FAIL() << "no secret with a leading zero byte in 2000 exchanges";
}

TEST(DiffieHellman, PeerKeysOutsideTheOpenRangeAreRefused) {
  std::unique_ptr<DiffieHellman> side(new_side());
  Bytes zero(key_length, 0);
  Bytes one(key_length, 0);
  one.back() = 1;

  for (const Bytes& key : {zero, one, prime_plus(-1), prime_plus(0), prime_plus(1)}) {
    EXPECT_FALSE(side->compute_secret(key.data(), key_length));
    EXPECT_EQ(side->secret(), nullptr);
  }
  EXPECT_FALSE(side->compute_secret(one.data(), 0));

  // The range's ends are accepted, and a later refusal keeps the secret.
  Bytes two = one;
  two.back() = 2;
  EXPECT_TRUE(side->compute_secret(prime_plus(-2).data(), key_length));
  EXPECT_TRUE(side->compute_secret(two.data(), key_length));
  Bytes secret = secret_of(*side);
  EXPECT_FALSE(side->compute_secret(zero.data(), key_length));
  EXPECT_EQ(secret_of(*side), secret);
}

TEST(DiffieHellman, PublicKeysAreRightAligned) {
  std::unique_ptr<DiffieHellman> side(new_side());
  Bytes exact = pub_key(*side);
  Bytes wide = pub_key(*side, key_length + 32);

  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(wide.begin() + 32, wide.end()), exact);

  // Over a prime of one byte the keys take one byte.
  const unsigned char small_prime[] = {23};
  const unsigned char generator[] = {5};
  DiffieHellman small(small_prime, 1, generator, 1);
  Bytes padded = pub_key(small, 4);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 3), Bytes(3, 0));
  EXPECT_GT(padded[3], 0);
  EXPECT_LT(padded[3], 23);

  Bytes narrow(key_length - 1, 0xaa);
  EXPECT_FALSE(side->store_pub_key(narrow.data(), narrow.size()));
  EXPECT_EQ(narrow, Bytes(key_length - 1, 0));
}

TEST(DiffieHellman, UnusableParametersThrow) {
  const unsigned char prime[] = {23};
  const unsigned char one[] = {1};

  EXPECT_THROW(DiffieHellman(prime, 0, HandshakeEncryption::dh_generator, 1), internal_error);
  EXPECT_THROW(DiffieHellman(prime, 1, HandshakeEncryption::dh_generator, 0), internal_error);
  EXPECT_THROW(DiffieHellman(prime, 1, one, 1), internal_error);
  EXPECT_THROW(DiffieHellman(prime, 1, prime, 1), internal_error);
}

// The group is the safe prime it is meant to be: P and (P - 1) / 2 prime.
TEST(DiffieHellman, TheHandshakesPrimeIsASafePrime) {
  BIGNUM* p = BN_bin2bn(HandshakeEncryption::dh_prime, sizeof(HandshakeEncryption::dh_prime), nullptr);
  BIGNUM* q = BN_dup(p);
  ASSERT_TRUE(p != nullptr && q != nullptr);
  ASSERT_EQ(BN_rshift1(q, q), 1);

  EXPECT_EQ(BN_num_bits(p), 768);
  EXPECT_EQ(BN_check_prime(p, nullptr, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q, nullptr, nullptr), 1);
  BN_free(q);
  BN_free(p);
}
