#ifndef VANDREL_PROTOCOL_RC4_H
#define VANDREL_PROTOCOL_RC4_H

#include <cstddef>
#include <cstdint>

namespace vandrel {

// An RC4 keystream, run by OpenSSL's RC4, the fastest at hand (it is
// deprecated there but still built, and every encrypted byte of piece data
// goes through it). The same
// call encrypts and decrypts, since both XOR the data with the next bytes of
// the keystream. A copy continues from where the original stands,
// independently of it; a moved-from stream is left wiped.
class Rc4 {
public:
  // Unkeyed: crypt() and discard() throw internal_error until a keyed
  // stream is assigned.
  Rc4() = default;
  // Runs the key schedule over 1 to 256 bytes of key; throws internal_error
  // for any other length.
  Rc4(const uint8_t* key, size_t length);
  ~Rc4() { wipe(); }

  Rc4(const Rc4& other) = default;
  Rc4& operator=(const Rc4& other) = default;
  Rc4(Rc4&& other) noexcept;
  Rc4& operator=(Rc4&& other) noexcept;

  bool is_keyed() const { return m_keyed; }

  // Advances the keystream by n bytes without using them.
  void discard(size_t n);

  // XORs length bytes with the keystream, in place or from in to out; in
  // and out may be the same buffer but must not otherwise overlap.
  void crypt(uint8_t* data, size_t length) { crypt(data, data, length); }
  void crypt(const uint8_t* in, uint8_t* out, size_t length);

  // Zeroes the state, leaving the stream unkeyed.
  void wipe();

private:
  void check_keyed(const char* caller) const;

  // OpenSSL's RC4_KEY, kept opaque here so that its header stays in
  // rc4.cc.
  static constexpr size_t state_size = 1040;
  alignas(8) unsigned char m_state[state_size] = {};
  bool m_keyed = false;
};

}  // namespace vandrel

#endif
