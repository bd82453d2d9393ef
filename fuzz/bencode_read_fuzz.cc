// Reads arbitrary bytes as bencode and checks what the reader accepts:
//
// - a tree read without flag_unordered writes back to exactly the bytes the
//   reader consumed, since it accepts only the canonical forms;
// - any accepted tree writes to bytes that read back, ordered, to the same
//   encoding;
// - the encoding is the same through a stream, through one exact-size
//   buffer, and under SHA-1, and a buffer one byte short overflows;
// - a refused input leaves the object none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

void
check(bool ok) {
  if (!ok)
    __builtin_trap();
}

std::string
write_stream(const vandrel::Object& object) {
  std::ostringstream out;
  out << object;
  check(out.good());
  return out.str();
}

// Writes into a buffer of exactly size bytes; returns the bytes written, or
// sets overflowed when the writer reported that they do not fit.
std::string
write_fixed(const vandrel::Object& object, size_t size, bool* overflowed) {
  std::vector<char> buffer(size + 1);
  char* first = buffer.data();
  *overflowed = false;
  try {
    vandrel::object_buffer_t result = vandrel::object_write_bencode_c(
      &vandrel::object_write_to_buffer, nullptr, vandrel::object_buffer_t(first, first + size), &object);
    check(result.second >= first && result.second <= first + size);
    return std::string(first, result.second);
  } catch (const vandrel::internal_error&) {
    *overflowed = true;
    return std::string();
  }
}

std::string
sha1(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) == 1);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The number of bytes the reader consumed from a stream it left good or at
// its end.
size_t
consumed(std::istringstream& in) {
  in.clear();
  std::streamoff pos = in.tellg();
  check(pos >= 0);
  return static_cast<size_t>(pos);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::istringstream in(input);
  vandrel::Object object;
  in >> object;

  if (in.fail()) {
    check(object.type() == vandrel::Object::TYPE_NONE);
    return 0;
  }
  check(object.type() != vandrel::Object::TYPE_NONE);

  const size_t length = consumed(in);
  check(length > 0 && length <= size);

  const std::string written = write_stream(object);

  if ((object.flags() & vandrel::Object::flag_unordered) == 0) {
    check(written == input.substr(0, length));
  } else {
    // Keys come out sorted and unique, so the rewrite reads back ordered and
    // whole, and writes to itself.
    std::istringstream again_in(written);
    vandrel::Object again;
    again_in >> again;
    check(!again_in.fail());
    check((again.flags() & vandrel::Object::flag_unordered) == 0);
    check(consumed(again_in) == written.size());
    check(write_stream(again) == written);
  }

  // A copy writes the same encoding.
  check(write_stream(vandrel::Object(object)) == written);

  bool overflowed = false;
  check(write_fixed(object, written.size(), &overflowed) == written);
  check(!overflowed);
  write_fixed(object, written.size() - 1, &overflowed);
  check(overflowed);

  const std::string digest = vandrel::object_sha1(&object);
  check(digest.size() == 20);
  check(digest == sha1(written));
  return 0;
}
