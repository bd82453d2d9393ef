/*
 * Keeps an RC4 keystream in an opaque byte array, which OpenSSL's RC4 calls work on as an RC4_KEY.
 * Keying fills the array; crypt() and discard() then advance it, and both throw once wipe() has
 * left the stream without a key.
 */
#include "protocol/rc4.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/rc4.h>
#include <string>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

RC4_KEY*
rc4_key(unsigned char* state) {
  return reinterpret_cast<RC4_KEY*>(state);
}

}  // namespace

Rc4::Rc4(const uint8_t* key, size_t length) {
  if (length == 0 || length > 256)
    throw internal_error("Rc4::Rc4(...) received a key of " + std::to_string(length) + " bytes.");

  static_assert(sizeof(RC4_KEY) <= sizeof(m_state), "RC4_KEY must fit the stream's state");
  RC4_set_key(rc4_key(m_state), int(length), key);
  m_keyed = true;
}

Rc4::Rc4(Rc4&& other) noexcept : Rc4(static_cast<const Rc4&>(other)) {
  other.wipe();
}

Rc4&
Rc4::operator=(Rc4&& other) noexcept {
  // On self-assignment the wipe below would destroy the only copy of the state.
  if (this != &other) {
    *this = static_cast<const Rc4&>(other);
    other.wipe();
  }
  return *this;
}

void
Rc4::discard(size_t n) {
  check_keyed("Rc4::discard(...)");

  unsigned char scratch[1024];
  while (n != 0) {
    const size_t part = std::min(n, sizeof(scratch));
    // Only the advance of the state matters, the output is dropped. An n of 1536 takes one pass of
    // 1024 bytes and one of 512.
    RC4(rc4_key(m_state), part, scratch, scratch);
    n -= part;
  }
  OPENSSL_cleanse(scratch, sizeof(scratch));
}

void
Rc4::crypt(const uint8_t* in, uint8_t* out, size_t length) {
  check_keyed("Rc4::crypt(...)");
  RC4(rc4_key(m_state), length, in, out);
}

void
Rc4::wipe() {
  OPENSSL_cleanse(m_state, sizeof(m_state));
  m_keyed = false;
}

void
Rc4::check_keyed(const char* caller) const {
  if (!m_keyed)
    throw internal_error(std::string(caller) + " called on an unkeyed stream.");
}

}  // namespace vandrel
