#include "protocol/diffie_hellman.h"

#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <string>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// The private exponent's size, its top bit set: well above the 160 random
// bits the exchange needs, and still cheap to exponentiate with.
constexpr int private_key_bits = 256;

struct ctx_free {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

void
check(bool ok, const char* call) {
  if (!ok)
    throw internal_error(std::string("DiffieHellman: OpenSSL's ") + call + " failed.");
}

}  // namespace

DiffieHellman::DiffieHellman(const unsigned char* prime, int prime_length, const unsigned char* generator,
                             int generator_length)
    : m_primeLength(prime_length) {
  if (prime_length <= 0 || generator_length <= 0)
    throw internal_error("DiffieHellman::DiffieHellman(...) received an empty prime or generator.");

  m_prime.reset(BN_bin2bn(prime, prime_length, nullptr));
  m_generator.reset(BN_bin2bn(generator, generator_length, nullptr));
  check(m_prime != nullptr && m_generator != nullptr, "BN_bin2bn");

  if (BN_cmp(m_generator.get(), BN_value_one()) <= 0 || BN_cmp(m_generator.get(), m_prime.get()) >= 0)
    throw internal_error("DiffieHellman::DiffieHellman(...) received a generator out of range.");

  m_private.reset(BN_secure_new());
  check(m_private != nullptr, "BN_secure_new");
  check(BN_priv_rand(m_private.get(), private_key_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "BN_priv_rand");
  // Exponentiations with the private key take the same time whatever its
  // bits.
  BN_set_flags(m_private.get(), BN_FLG_CONSTTIME);

  std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_new());
  m_public.reset(BN_new());
  check(ctx != nullptr && m_public != nullptr, "BN_new");
  check(BN_mod_exp(m_public.get(), m_generator.get(), m_private.get(), m_prime.get(), ctx.get()) == 1, "BN_mod_exp");
}

DiffieHellman::~DiffieHellman() {
  wipe();
}

bool
DiffieHellman::store_pub_key(unsigned char* out, unsigned length) const {
  std::memset(out, 0, length);

  unsigned used = BN_num_bytes(m_public.get());
  if (used > length)
    return false;

  BN_bn2bin(m_public.get(), out + (length - used));
  return true;
}

bool
DiffieHellman::compute_secret(const unsigned char* peer_key, unsigned length) {
  if (m_private == nullptr)
    throw internal_error("DiffieHellman::compute_secret(...) called after wipe().");

  if (length > INT_MAX)
    return false;

  number_ptr peer(BN_bin2bn(peer_key, int(length), nullptr));
  number_ptr highest(BN_dup(m_prime.get()));
  check(peer != nullptr && highest != nullptr, "BN_bin2bn");
  check(BN_sub_word(highest.get(), 1) == 1, "BN_sub_word");

  // 0, 1 and P - 1 would give a secret known without the private key, and
  // P or more is no residue at all.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), highest.get()) >= 0)
    return false;

  std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_secure_new());
  number_ptr shared(BN_secure_new());
  check(ctx != nullptr && shared != nullptr, "BN_secure_new");
  check(BN_mod_exp(shared.get(), peer.get(), m_private.get(), m_prime.get(), ctx.get()) == 1, "BN_mod_exp");

  // Filled before it replaces the old secret, which goes cleansed.
  std::unique_ptr<unsigned char[]> secret(new unsigned char[m_primeLength]);
  check(BN_bn2binpad(shared.get(), secret.get(), int(m_primeLength)) == int(m_primeLength), "BN_bn2binpad");

  if (m_secret != nullptr)
    OPENSSL_cleanse(m_secret.get(), m_primeLength);
  m_secret = std::move(secret);
  return true;
}

void
DiffieHellman::wipe() {
  m_private.reset();

  if (m_secret != nullptr)
    OPENSSL_cleanse(m_secret.get(), m_primeLength);
  m_secret.reset();
}

}  // namespace vandrel
