#ifndef VANDREL_OBJECT_STREAM_H
#define VANDREL_OBJECT_STREAM_H

// Reading and writing Objects as bencode.

#include <iosfwd>
#include <string>
#include <utility>

#include "vandrel/export.h"
#include "vandrel/object.h"

namespace vandrel {

// Reads one bencoded value; depth is 0 for a top-level call. On success the
// stream stands just after the value. Malformed input (including integers
// and lengths not in their one canonical form, and lists and maps nested
// 1024 deep) sets the stream's failbit and leaves the object none; nothing
// is thrown. A map whose keys are not strictly ascending, and every list or
// map holding one, gets Object::flag_unordered.
VANDREL_EXPORT void object_read_bencode(std::istream* input, Object* object, uint32_t depth = 0);

// Reads a length-prefixed string; false when malformed or cut short. The
// string grows only as its bytes arrive, whatever length is declared.
VANDREL_EXPORT bool object_read_string(std::istream* input, std::string& str);

// Reads a top-level value in the "C" locale; test the stream afterwards.
VANDREL_EXPORT std::istream& operator>>(std::istream& input, Object& object);

// The writer fills caller-supplied buffers and hands each full one to a
// callback, which returns the next buffer to fill; an empty buffer (first
// == second) means no more room, and what remains is dropped.
typedef std::pair<char*, char*> object_buffer_t;
typedef object_buffer_t (*object_write_t)(void* data, object_buffer_t buffer);

struct object_write_data_t {
  object_write_t writeFunc;
  void* data;
  object_buffer_t buffer;
  char* pos;
};

// Writes the object through the callback, starting in buffer. Returns the
// callback's result for the last bytes; with a callback that hands buffers
// back unchanged, its second member is where the written data ends.
// Throws bencode_error "Wrong object type." for an inconsistent tree.
VANDREL_EXPORT object_buffer_t object_write_bencode_c(object_write_t writeFunc, void* data, object_buffer_t buffer,
                                                      const Object* object);

VANDREL_EXPORT void object_write_bencode_c_object(object_write_data_t* output, const Object* object);
VANDREL_EXPORT void object_write_bencode_c_value(object_write_data_t* output, int64_t value);
VANDREL_EXPORT void object_write_bencode_c_string(object_write_data_t* output, const char* str, size_t length);
VANDREL_EXPORT void object_write_bencode_c_char(object_write_data_t* output, char c);

// Callbacks: data is a std::ostream*; a SHA_CTX*; unused, for output into
// one fixed buffer, which throws internal_error "object_write_to_buffer(...)
// buffer overflow." when the output does not fit.
VANDREL_EXPORT object_buffer_t object_write_to_stream(void* data, object_buffer_t buffer);
VANDREL_EXPORT object_buffer_t object_write_to_sha1(void* data, object_buffer_t buffer);
VANDREL_EXPORT object_buffer_t object_write_to_buffer(void* data, object_buffer_t buffer);

VANDREL_EXPORT void object_write_bencode(std::ostream* output, const Object* object);
VANDREL_EXPORT std::ostream& operator<<(std::ostream& output, const Object& object);

// The 20-byte SHA-1 digest of the object's bencoding.
VANDREL_EXPORT std::string object_sha1(const Object* object);

}  // namespace vandrel

#endif
