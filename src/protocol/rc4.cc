#include "protocol/rc4.h"

#include <openssl/crypto.h>
#include <string>

#include "vandrel/exceptions.h"

namespace vandrel {

Rc4::Rc4(const uint8_t* key, size_t length) {
  if (length == 0 || length > 256)
    throw internal_error("Rc4::Rc4(...) received a key of " + std::to_string(length) + " bytes.");

  for (unsigned i = 0; i < 256; i++)
    m_state[i] = uint8_t(i);

  uint8_t j = 0;
  for (unsigned i = 0; i < 256; i++) {
    uint8_t si = m_state[i];
    j += si + key[i % length];
    m_state[i] = m_state[j];
    m_state[j] = si;
  }

  m_keyed = true;
}

Rc4::Rc4(Rc4&& other) noexcept : Rc4(static_cast<const Rc4&>(other)) {
  other.wipe();
}

Rc4&
Rc4::operator=(Rc4&& other) noexcept {
  if (this != &other) {
    *this = static_cast<const Rc4&>(other);
    other.wipe();
  }
  return *this;
}

void
Rc4::discard(size_t n) {
  check_keyed("Rc4::discard(...)");

  // The indices are kept in locals so that they stay in registers.
  uint8_t* s = m_state;
  uint8_t i = m_i;
  uint8_t j = m_j;

  while (n-- != 0) {
    i++;
    uint8_t si = s[i];
    j += si;
    s[i] = s[j];
    s[j] = si;
  }

  m_i = i;
  m_j = j;
}

void
Rc4::crypt(const uint8_t* in, uint8_t* out, size_t length) {
  check_keyed("Rc4::crypt(...)");

  uint8_t* s = m_state;
  uint8_t i = m_i;
  uint8_t j = m_j;

  for (size_t k = 0; k < length; k++) {
    i++;
    uint8_t si = s[i];
    j += si;
    uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    out[k] = in[k] ^ s[uint8_t(si + sj)];
  }

  m_i = i;
  m_j = j;
}

void
Rc4::wipe() {
  OPENSSL_cleanse(m_state, sizeof(m_state));
  m_i = 0;
  m_j = 0;
  m_keyed = false;
}

void
Rc4::check_keyed(const char* caller) const {
  if (!m_keyed)
    throw internal_error(std::string(caller) + " called on an unkeyed stream.");
}

}  // namespace vandrel
