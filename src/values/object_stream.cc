/*
 * Reads and writes Object trees as bencode. Reading descends recursively through Reader, which
 * looks one byte ahead in the stream buffer; a failure at any level unwinds to the entry function,
 * which empties the object and sets the stream's state. Writing fills a caller's buffer and passes
 * each filled part to a callback, so the same tree walk serves streams, SHA-1 hashing and a single
 * fixed buffer.
 */
#include "vandrel/object_stream.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <locale>
#include <openssl/sha.h>
#include <ostream>

#include "vandrel/exceptions.h"

namespace vandrel {

// The reader works on the stream's buffer directly and sets the stream's
// state itself: failbit on malformed input, eofbit when it ran into the end.
namespace {

typedef std::streambuf::traits_type traits;

// Containers may nest 1023 deep when reading starts at depth 0; the next one is refused, which
// bounds the recursion.
const uint32_t max_depth = 1024;
const size_t string_read_step = 64 << 10;

class Reader {
public:
  explicit Reader(std::istream* input) : m_input(input), m_buf(input->rdbuf()) {}

  bool read_value(Object* object, uint32_t depth);
  bool read_string(std::string& str);

  void fail() { m_input->setstate(std::ios::failbit | m_eof); }

private:
  int peek() {
    // The end is only remembered here and reaches the stream through fail(). A successful read
    // never looks past its last byte, so it leaves eofbit unset.
    int c = m_buf->sgetc();
    if (c == traits::eof())
      m_eof = std::ios::eofbit;
    return c;
  }

  void skip() { m_buf->sbumpc(); }

  bool is_digit(int c) const { return c >= '0' && c <= '9'; }

  template <typename Number>
  bool read_digits(Number& n, Number limit, bool negative);
  bool read_integer(int64_t& value);
  bool read_length(uint32_t& length);
  bool read_list(Object* object, uint32_t depth);
  bool read_map(Object* object, uint32_t depth);

  std::istream* m_input;
  std::streambuf* m_buf;
  std::ios::iostate m_eof = std::ios::goodbit;
};

// Reads one or more digits with no leading zero (a lone "0" aside) into n,
// refusing values whose magnitude exceeds limit.
template <typename Number>
bool
Reader::read_digits(Number& n, Number limit, bool negative) {
  int c = peek();

  // Refusing a zero after a minus sign rules out both "-0" and "-05".
  if (!is_digit(c) || (c == '0' && negative))
    return false;

  n = 0;

  if (c == '0') {
    skip();
    return !is_digit(peek());
  }

  while (is_digit(c = peek())) {
    Number digit = c - '0';

    // Tests n * 10 + digit <= limit without overflowing. For limit 4294967295 and n = 429496729,
    // digit 5 passes, while digit 6 lowers the quotient to 429496728 and is refused.
    if (n > (limit - digit) / 10)
      return false;

    n = n * 10 + digit;
    skip();
  }

  return true;
}

bool
Reader::read_integer(int64_t& value) {
  bool negative = peek() == '-';

  if (negative)
    skip();

  // The magnitude of the most negative value is one above the largest.
  uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude;

  // The digits must run right up to the 'e'; anything else between them is malformed.
  if (!read_digits<uint64_t>(magnitude, limit, negative) || peek() != 'e')
    return false;

  skip();
  // Negating as unsigned also covers the magnitude 2^63, which has no positive int64_t.
  value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

bool
Reader::read_length(uint32_t& length) {
  if (!read_digits<uint32_t>(length, std::numeric_limits<uint32_t>::max(), false) || peek() != ':')
    return false;

  skip();
  return true;
}

// The declared length is outside data: the string grows in steps as bytes
// actually arrive, never to more than what the stream delivered.
bool
Reader::read_string(std::string& str) {
  uint32_t length;

  if (!read_length(length))
    return false;

  str.clear();

  for (size_t done = 0; done < length;) {
    // A huge declared length with little data behind it makes the string at most one step, 65536
    // bytes, longer than what arrived.
    size_t step = std::min<size_t>(length - done, string_read_step);

    str.resize(done + step);
    std::streamsize got = m_buf->sgetn(&str[done], step);

    // A short read can only mean the end of the data, so eofbit is noted without another peek().
    if (got != static_cast<std::streamsize>(step)) {
      m_eof = std::ios::eofbit;
      str.clear();
      return false;
    }

    done += step;
  }

  return true;
}

bool
Reader::read_list(Object* object, uint32_t depth) {
  skip();
  *object = Object::create_list();

  if (depth + 1 >= max_depth)
    return false;

  Object::list_type& list = object->as_list();

  // At the end of input peek() differs from 'e' too, so the loop is entered and read_value() fails
  // there.
  while (peek() != 'e') {
    list.emplace_back();

    if (!read_value(&list.back(), depth + 1))
      return false;

    // Passes the mark upward, so the outermost container tells whether any map inside it was
    // unordered.
    object->set_flags(list.back().flags() & Object::flag_unordered);
  }

  skip();
  return true;
}

bool
Reader::read_map(Object* object, uint32_t depth) {
  skip();
  *object = Object::create_map();

  if (depth + 1 >= max_depth)
    return false;

  Object::map_type& map = object->as_map();
  std::string key;
  Object::map_type::iterator previous = map.end();

  while (peek() != 'e') {
    if (!read_string(key))
      return false;

    // An equal key counts as unordered as well: "d1:ai1e1:ai2ee" gives a map with a = 2 and the
    // flag set.
    if (previous != map.end() && !(previous->first < key))
      object->set_flags(Object::flag_unordered);

    // A repeated key reads its value into the entry that is already there.
    Object::map_type::iterator entry = map.emplace(std::move(key), Object()).first;

    if (!read_value(&entry->second, depth + 1))
      return false;

    object->set_flags(entry->second.flags() & Object::flag_unordered);
    // Compares against the key read last, not the largest so far; emplacing may have moved from
    // key, so the entry holds the text.
    previous = entry;
  }

  skip();
  return true;
}

bool
Reader::read_value(Object* object, uint32_t depth) {
  int c = peek();

  if (c == 'i') {
    skip();
    int64_t value;

    if (!read_integer(value))
      return false;

    *object = Object(value);
    return true;
  }

  if (is_digit(c)) {
    *object = Object(std::string());
    // The string is read straight into the object's own storage, avoiding a copy.
    return read_string(object->as_string());
  }

  if (c == 'l')
    return read_list(object, depth);

  if (c == 'd')
    return read_map(object, depth);

  // Any other byte, and the end of input, is malformed.
  return false;
}

}  // namespace

void
object_read_bencode(std::istream* input, Object* object, uint32_t depth) {
  object->clear();
  Reader reader(input);

  if (!input->good() || !reader.read_value(object, depth)) {
    // A partly read tree is dropped before fail(), because setstate() throws if the stream has
    // exceptions enabled.
    object->clear();
    reader.fail();
  }
}

bool
object_read_string(std::istream* input, std::string& str) {
  Reader reader(input);

  if (input->good() && reader.read_string(str))
    return true;

  reader.fail();
  return false;
}

std::istream&
operator>>(std::istream& input, Object& object) {
  std::locale previous = input.imbue(std::locale::classic());

  object_read_bencode(&input, &object, 0);
  // The caller's locale is put back after the read.
  input.imbue(previous);
  return input;
}

// Hands the filled part of the buffer to the callback and continues in the
// buffer it returns; false when the callback has no more room.
static bool
object_write_flush(object_write_data_t* output) {
  // A single fixed buffer has nowhere to continue.
  if (output->writeFunc == &object_write_to_buffer)
    throw internal_error("object_write_to_buffer(...) buffer overflow.");

  // The callback gets only the filled part, and pos restarts at the front of whatever buffer it
  // returns.
  output->buffer = output->writeFunc(output->data, object_buffer_t(output->buffer.first, output->pos));
  output->pos = output->buffer.first;

  return output->buffer.first != output->buffer.second;
}

void
object_write_bencode_c_char(object_write_data_t* output, char c) {
  // Flushing waits until another byte needs room, so output that exactly fills a fixed buffer does
  // not overflow. If the callback returned an empty buffer, pos stays at its end and this byte is
  // dropped.
  if (output->pos == output->buffer.second && !object_write_flush(output))
    return;

  *output->pos++ = c;
}

void
object_write_bencode_c_string(object_write_data_t* output, const char* str, size_t length) {
  while (length != 0) {
    if (output->pos == output->buffer.second && !object_write_flush(output))
      return;

    // Long strings are split across buffers: 1500 bytes into an empty buffer of 1024 go out as
    // runs of 1024 and 476.
    size_t run = std::min<size_t>(length, output->buffer.second - output->pos);

    std::memcpy(output->pos, str, run);
    output->pos += run;
    str += run;
    length -= run;
  }
}

void
object_write_bencode_c_value(object_write_data_t* output, int64_t value) {
  // The longest text is 20 characters, the sign and 19 digits. Digits are produced last first, so
  // the array is filled from its end.
  char digits[24];
  char* first = digits + sizeof(digits);

  // Work on the magnitude as unsigned so that the most negative value works.
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);

  // The body runs at least once, so that 0 is written as "0".
  do {
    *--first = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);

  if (value < 0)
    *--first = '-';

  object_write_bencode_c_string(output, first, digits + sizeof(digits) - first);
}

static void
object_write_bencode_c_bytes(object_write_data_t* output, const std::string& str) {
  object_write_bencode_c_value(output, static_cast<int64_t>(str.size()));
  object_write_bencode_c_char(output, ':');
  object_write_bencode_c_string(output, str.data(), str.size());
}

void
object_write_bencode_c_object(object_write_data_t* output, const Object* object) {
  switch (object->type()) {
  case Object::TYPE_NONE:
    break;

  case Object::TYPE_VALUE:
    object_write_bencode_c_char(output, 'i');
    object_write_bencode_c_value(output, object->as_value());
    object_write_bencode_c_char(output, 'e');
    break;

  case Object::TYPE_STRING:
    object_write_bencode_c_bytes(output, object->as_string());
    break;

  case Object::TYPE_LIST:
    object_write_bencode_c_char(output, 'l');

    for (const Object& element : object->as_list())
      object_write_bencode_c_object(output, &element);

    object_write_bencode_c_char(output, 'e');
    break;

  case Object::TYPE_MAP:
    object_write_bencode_c_char(output, 'd');

    // Entries follow the map's own order, not the order in which they were read.
    for (const auto& entry : object->as_map()) {
      object_write_bencode_c_bytes(output, entry.first);
      object_write_bencode_c_object(output, &entry.second);
    }

    object_write_bencode_c_char(output, 'e');
    break;

  default:
    throw bencode_error("Wrong object type.");
  }
}

object_buffer_t
object_write_bencode_c(object_write_t writeFunc, void* data, object_buffer_t buffer, const Object* object) {
  object_write_data_t output = {writeFunc, data, buffer, buffer.first};

  object_write_bencode_c_object(&output, object);

  // Hands over the last, partly filled buffer and returns what the callback returns. When nothing
  // is pending, the unused buffer itself is returned.
  if (output.pos != output.buffer.first)
    return output.writeFunc(output.data, object_buffer_t(output.buffer.first, output.pos));

  return object_buffer_t(output.pos, output.buffer.second);
}

object_buffer_t
object_write_to_stream(void* data, object_buffer_t buffer) {
  std::ostream* output = static_cast<std::ostream*>(data);

  output->write(buffer.first, buffer.second - buffer.first);

  // An empty buffer tells the writer to stop; the rest of the tree is still walked, but its bytes
  // are dropped.
  if (output->bad())
    return object_buffer_t(buffer.first, buffer.first);

  return buffer;
}

object_buffer_t
object_write_to_sha1(void* data, object_buffer_t buffer) {
  SHA1_Update(static_cast<SHA_CTX*>(data), buffer.first, buffer.second - buffer.first);

  // The hash has taken in the bytes, so the same buffer can be filled again.
  return buffer;
}

// Only ever called with the last bytes: running out of room is caught by the
// writer. The data ends where the bytes handed over end.
object_buffer_t
object_write_to_buffer(void*, object_buffer_t buffer) {
  return object_buffer_t(buffer.second, buffer.second);
}

void
object_write_bencode(std::ostream* output, const Object* object) {
  // Bounds the memory for output of any size, as each filled 1024 bytes go to the stream.
  char buffer[1024];

  object_write_bencode_c(&object_write_to_stream, output, object_buffer_t(buffer, buffer + sizeof(buffer)), object);
}

std::ostream&
operator<<(std::ostream& output, const Object& object) {
  object_write_bencode(&output, &object);
  return output;
}

std::string
object_sha1(const Object* object) {
  char buffer[1024];
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;

  SHA1_Init(&ctx);
  object_write_bencode_c(&object_write_to_sha1, &ctx, object_buffer_t(buffer, buffer + sizeof(buffer)), object);
  SHA1_Final(digest, &ctx);

  // The result is the 20 raw digest bytes, not hex text, and may contain zero bytes, hence the
  // explicit length.
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

}  // namespace vandrel
