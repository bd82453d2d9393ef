/*
 * Checks the bencode reader, writer and SHA-1 digest of Object against literal texts. The read
 * tests parse a string stream, look at the stream's fail state and the object's flags, and encode
 * the object again to compare bytes. The write tests go the other way, partly through
 * object_write_bencode_c, which fills a caller's buffer and passes it to a callback that returns
 * the next buffer to fill. Two callbacks are used: the library's fixed-buffer one and a local one
 * that collects text from a tiny buffer.
 */
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>

#include "support/bencode.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;

namespace {

// Gives two digits per byte, high half first: 0xb4 becomes 11 and 4, so "b4". Reading the bytes as
// unsigned char keeps values from 0x80 up from becoming negative indices into digits.
std::string
hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The peak resident size of the process, which Linux reports in KiB. A peak never falls, so a
// difference of two calls shows only growth beyond the earlier peak.
long
max_rss_kib() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

// Every accepted input without the unordered flag writes back to exactly its
// own bytes; everything else fails with failbit and a none object.
TEST(BencodeRead, AcceptsCanonicalAndRefusesTheRest) {
  struct {
    // A std::string rather than a char pointer, because one case holds a NUL byte: its five bytes
    // would be cut to "3:a" if the length were found by searching for the end.
    std::string input;
    bool ok;
  } cases[] = {
    {"i42e", true},
    {"i-3e", true},
    {"i0e", true},
    {"i9223372036854775807e", true},
    {"i-9223372036854775808e", true},
    {"4:spam", true},
    {"0:", true},
    {"le", true},
    {"de", true},
    {"l4:spami1ee", true},
    {"d1:ai1e1:bl0:ee", true},
    {"d0:i1ee", true},
    {std::string("3:a\0b", 5), true},
    {"i42", false},
    {"ie", false},
    {"i-e", false},
    {"i-0e", false},
    {"i03e", false},
    {"i+3e", false},
    {"i 3e", false},
    {"i3 e", false},
    {"i1.5e", false},
    {"i9223372036854775808e", false},
    {"i-9223372036854775809e", false},
    {"i99999999999999999999e", false},
    {"5:spam", false},
    {"04:spam", false},
    {"+4:spam", false},
    {" 4:spam", false},
    {"4spam", false},
    {"4294967296:x", false},
    {"", false},
    {"x", false},
    {"e", false},
    {"l", false},
    {"li1e", false},
    {"d1:ae", false},
    {"d1:a", false},
    {"di1ei2ee", false},
    {"dle1:ae", false},
    {"l4:spamex", true},
  };

  for (const auto& c : cases) {
    std::istringstream input(c.input);
    // Starts as a value, so that TYPE_NONE after a failed read proves that the reader reset the
    // object and did not merely leave it alone.
    Object object(int64_t(1));
    input >> object;

    EXPECT_EQ(!input.fail(), c.ok) << "input: " << c.input;
    if (!c.ok) {
      EXPECT_EQ(object.type(), Object::TYPE_NONE) << c.input;
      continue;
    }

    // tellg() returns -1 once eofbit is set, so the whole input counts as consumed in that case.
    // Otherwise the position marks the end of the value: for "l4:spamex" it is 8, which leaves the
    // trailing x out of the comparison.
    std::string consumed = c.input.substr(0, input.eof() ? c.input.size() : size_t(input.tellg()));
    EXPECT_EQ(object.flags(), 0u) << c.input;
    EXPECT_EQ(encode(object), consumed) << c.input;
  }
}

// Values may follow each other without a separator, so the reader must not take a byte beyond the
// one that ends a value. Taking the x by hand empties the stream, and the third read then fails
// for lack of input.
TEST(BencodeRead, StopsJustAfterTheValue) {
  std::istringstream input("i1e4:spamx");
  Object a, b, c;
  input >> a >> b;
  EXPECT_EQ(a.as_value(), 1);
  EXPECT_EQ(b.as_string(), "spam");
  EXPECT_EQ(input.get(), 'x');

  input >> c;
  EXPECT_TRUE(input.fail());
}

// A key that is not greater than the one before it sets the flag, so a duplicate counts as
// unordered too, and its later value wins: a=1 then a=2 leaves 2. A prefix sorts first, which
// makes "ab" before "a" unordered, while an empty key in front is in order. The written form is
// sorted in each case.
TEST(BencodeRead, UnorderedAndDuplicateKeys) {
  struct {
    const char* input;
    bool unordered;
    const char* written;
  } cases[] = {
    {"d1:bi1e1:ai2ee", true, "d1:ai2e1:bi1ee"},     {"d1:ai1e1:bi2ee", false, "d1:ai1e1:bi2ee"},
    {"d1:ai1e1:ai2ee", true, "d1:ai2ee"},           {"d2:abi1e1:ai2ee", true, "d1:ai2e2:abi1ee"},
    {"ld1:bi1e1:ai2eee", true, "ld1:ai2e1:bi1eee"}, {"d1:xd1:bi1e1:ai2eee", true, "d1:xd1:ai2e1:bi1eee"},
    {"d0:i1e1:ai2ee", false, "d0:i1e1:ai2ee"},
  };

  for (const auto& c : cases) {
    std::istringstream input(c.input);
    Object object;
    input >> object;
    ASSERT_FALSE(input.fail()) << c.input;
    // The flag is looked at on the outermost object only, so the two nested cases also show that
    // it is passed up from an inner map to the list or map around it.
    EXPECT_EQ((object.flags() & Object::flag_unordered) != 0, c.unordered) << c.input;
    EXPECT_EQ(encode(object), c.written) << c.input;
  }
}

TEST(BencodeRead, NestingIsBoundedAt1023Levels) {
  for (int depth : {1023, 1024}) {
    // Each l has its e, so the text of 1024 levels is well formed and can fail only because of its
    // depth.
    std::string text = std::string(depth, 'l') + std::string(depth, 'e');
    std::istringstream input(text);
    Object object;
    input >> object;

    EXPECT_EQ(!input.fail(), depth == 1023) << depth;
    EXPECT_EQ(object.type(), depth == 1023 ? Object::TYPE_LIST : Object::TYPE_NONE);
  }

  std::istringstream maps(std::string(1024, 'd'));
  Object object;
  maps >> object;
  EXPECT_TRUE(maps.fail());
}

// A declared length far beyond what follows must fail without first
// allocating what it declares.
TEST(BencodeRead, HugeDeclaredLengthDoesNotAllocateIt) {
  // Taken before the first read, since the peak cannot be reset afterwards.
  long before = max_rss_kib();

  // The oversized length appears as a lone string, a list element and a map value, so that each
  // way to reach a string is covered.
  for (const char* text : {"4294967295:abc", "l4294967295:abce", "d1:a4000000000:xe"}) {
    std::istringstream input(text);
    Object object;
    input >> object;
    EXPECT_TRUE(input.fail()) << text;
  }

  // The limit is 64 MiB in KiB, far below the nearly 4 GiB that each text declares but leaves room
  // for ordinary growth of the process.
  EXPECT_LT(max_rss_kib() - before, 64 * 1024);
}

// The first call must stop right before "2:x". The second finds one byte where two are declared,
// and has to report that both by its result and by the stream's state.
TEST(BencodeRead, ReadStringAlone) {
  std::istringstream input("3:abc2:x");
  std::string str;
  EXPECT_TRUE(object_read_string(&input, str));
  EXPECT_EQ(str, "abc");
  EXPECT_FALSE(object_read_string(&input, str));
  EXPECT_TRUE(input.fail());
}

TEST(BencodeWrite, ValuesAndLongStrings) {
  EXPECT_EQ(encode(Object(int64_t(0))), "i0e");
  EXPECT_EQ(encode(Object(int64_t(-12))), "i-12e");
  EXPECT_EQ(encode(Object(INT64_MIN)), "i-9223372036854775808e");
  // A none object has no bencode form and writes nothing at all, not even an empty string's "0:".
  EXPECT_EQ(encode(Object()), "");

  // Longer than the writer's buffer, so it is handed over in several runs.
  std::string big(5000, 'z');
  // Two bytes that differ from the rest make the comparison notice data that ends up in the wrong
  // place, which a text of equal letters would hide.
  big[1023] = 'a';
  big[4999] = 'b';
  EXPECT_EQ(encode(Object(big)), "5000:" + big);
}

TEST(BencodeWrite, FixedBufferFitsExactlyOrOverflows) {
  Object object;
  std::istringstream("d4:spamli1ei22eee") >> object;
  // The length of the text above: 1 for d, 6 for 4:spam, 1 for l, 3 for i1e, 4 for i22e and 2 for
  // the closing letters.
  const size_t length = 17;

  char buffer[length];
  object_buffer_t result =
    object_write_bencode_c(&object_write_to_buffer, nullptr, object_buffer_t(buffer, buffer + length), &object);
  // The end of the returned range marks where writing stopped. Here that is the end of the array,
  // while in the roomy buffer below it is 17 bytes from the start, with the rest unused.
  EXPECT_EQ(result.second, buffer + length);
  EXPECT_EQ(std::string(buffer, length), "d4:spamli1ei22eee");

  char roomy[64];
  result = object_write_bencode_c(&object_write_to_buffer, nullptr, object_buffer_t(roomy, roomy + 64), &object);
  EXPECT_EQ(result.second, roomy + length);

  // With 16 bytes for 17 the writer has to throw rather than cut the text short or write past the
  // end.
  EXPECT_EQ(error_text<internal_error>([&] {
              object_write_bencode_c(&object_write_to_buffer, nullptr, object_buffer_t(buffer, buffer + length - 1),
                                     &object);
            }),
            "object_write_to_buffer(...) buffer overflow.");
}

namespace {

// Collects output handed over through a 3-byte buffer.
struct Collector {
  std::string text;
  char buffer[3];
  int calls = 0;
};

// Copies the filled range out before returning, because it gives the same three bytes back to be
// overwritten. The returned range tells the writer where to go on and how much room it has.
object_buffer_t
collect(void* data, object_buffer_t filled) {
  Collector* c = static_cast<Collector*>(data);
  c->text.append(filled.first, filled.second);
  c->calls++;
  return object_buffer_t(c->buffer, c->buffer + sizeof(c->buffer));
}

}  // namespace

TEST(BencodeWrite, SmallBuffersAreHandedOverInOrder) {
  Object object;
  std::istringstream("d3:key10:0123456789e") >> object;

  Collector c;
  object_write_bencode_c(&collect, &c, object_buffer_t(c.buffer, c.buffer + sizeof(c.buffer)), &object);
  EXPECT_EQ(c.text, "d3:key10:0123456789e");
  // The text has 20 bytes: six full buffers of 3 and a last one of 2, so the partly filled end
  // must be handed over as well.
  EXPECT_EQ(c.calls, 7);
}

TEST(BencodeWrite, StreamInErrorDropsTheRest) {
  std::ostringstream output;
  output.setstate(std::ios::badbit);
  // The cast to a const reference allows taking the address of a temporary, which lives until the
  // end of the full expression and so outlasts the call.
  object_write_bencode(&output, &static_cast<const Object&>(Object(std::string(3000, 'x'))));
  EXPECT_TRUE(output.str().empty());
}

// The three small objects encode as "0:", "d4:spami42ee" and "le". object_sha1 returns raw bytes,
// hence hex() for the comparison with readable digests.
TEST(ObjectSha1, DigestsOfTheEncoding) {
  Object map = Object::create_map();
  map.insert_key("spam", int64_t(42));

  EXPECT_EQ(hex(object_sha1(&static_cast<const Object&>(Object(std::string())))),
            "b44b82a4bc6c35f6ad5e9fceefef9509c17fba74");
  EXPECT_EQ(hex(object_sha1(&map)), "9e7be922045d3fd18f1800f584fac424781955fc");
  EXPECT_EQ(hex(object_sha1(&static_cast<const Object&>(Object::create_list()))),
            "593b743b207e10ff55ec63e71a46c07909d0880a");

  // Across many buffer boundaries the digest is that of the whole text.
  std::string big(10000, 'q');
  // Sends the string through the writer and the reader first, so a byte lost or changed on the way
  // would give a different digest from that of the fresh object.
  std::ostringstream text;
  text << Object(big);
  std::istringstream back(text.str());
  Object read;
  back >> read;
  EXPECT_EQ(object_sha1(&read), object_sha1(&static_cast<const Object&>(Object(big))));
}
