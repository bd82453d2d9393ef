/*
 * Parses a magnet URI into a MagnetLink holding the v1 info hash, name, trackers and peers.
 * parse_magnet_link() cuts the query at each '&' and hands the key and raw value to
 * add_parameter(), which decodes those it knows and gathers the results in one Parsed. Malformed
 * escapes or hashes in known parameters throw input_error, as does a link without a v1 hash;
 * unknown parameters are passed over.
 */
#include "vandrel/magnet.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "vandrel/exceptions.h"

namespace vandrel {
namespace {

// The prefixes must stay in lower case, because starts_with_nocase() lowers only the text it
// compares with them.
const char scheme[] = "magnet:?";
const char v1_prefix[] = "urn:btih:";
const char v2_prefix[] = "urn:btmh:";

bool
starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n)
    return false;
  for (size_t i = 0; i != n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

int
hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The RFC 4648 base32 alphabet, either case.
int
base32_value(char c) {
  // Letters give 0 to 25 and the digits 2 to 7 give 26 to 31; 0, 1, 8 and 9 are not in the
  // alphabet.
  if (c >= 'a' && c <= 'z')
    return c - 'a';
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= '2' && c <= '7')
    return c - '2' + 26;
  return -1;
}

// The value of key with its percent-escapes decoded, and '+' as a space
// where plus_is_space (the display name, as forms write it; a tracker URL
// keeps its '+').
std::string
decode(const std::string& key, const std::string& value, bool plus_is_space) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i != value.size(); ++i) {
    if (value[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (value[i] != '%') {
      out += value[i];
    } else {
      // Both digits must lie inside the value, so "%4" at its end is refused. "%41" gives 4 and 1,
      // hence 4 << 4 | 1 = 65, the letter A. A bad first digit leaves low at -1 too, so one test
      // covers both.
      const int high = i + 2 < value.size() ? hex_value(value[i + 1]) : -1;
      const int low = high >= 0 ? hex_value(value[i + 2]) : -1;
      if (low < 0)
        throw input_error("magnet link: bad percent-escape in \"" + key + "\"");
      out += static_cast<char>(high << 4 | low);
      i += 2;
    }
  }
  return out;
}

// 40 hex or 32 base32 digits.
HashString
decode_hash(const std::string& digits) {
  HashString hash;
  unsigned char* out = reinterpret_cast<unsigned char*>(hash.data());

  if (digits.size() == 2 * HashString::size_data) {
    for (size_t i = 0; i != HashString::size_data; ++i) {
      const int high = hex_value(digits[2 * i]);
      const int low = hex_value(digits[2 * i + 1]);
      if (high < 0 || low < 0)
        throw input_error("magnet link: the info hash has a digit that is not hexadecimal");
      out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return hash;
  }

  if (digits.size() == HashString::size_data * 8 / 5) {
    // 32 digits of 5 bits are exactly the 160 bits.
    uint32_t buffer = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : digits) {
      const int v = base32_value(c);
      if (v < 0)
        throw input_error("magnet link: the info hash has a digit that is not base32");
      // At most 7 bits are left over from the previous digit, so 12 are in use at a time and older
      // ones may fall off the top. "BC" is 1 and 2: the buffer becomes 34 with 10 bits, the byte
      // written is 34 >> 2 = 8, and 2 bits remain.
      buffer = buffer << 5 | static_cast<uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out[n++] = static_cast<unsigned char>(buffer >> bits);
      }
    }
    return hash;
  }

  throw input_error("magnet link: the info hash has " + std::to_string(digits.size()) +
                    " digits; it needs 40 hexadecimal or 32 base32 digits");
}

// "xt" and the numbered "xt.1", "xt.2" of links with several topics.
bool
is_topic_key(const std::string& key) {
  if (key == "xt")
    return true;
  // The length test refuses a bare "xt.", for which all_of() over no characters would be true.
  return key.size() > 3 && key.compare(0, 3, "xt.") == 0 &&
         std::all_of(key.begin() + 3, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Parsed {
  MagnetLink link;
  bool has_v1 = false;
  bool has_v2 = false;
};

void
add_topic(const std::string& topic, Parsed* parsed) {
  if (starts_with_nocase(topic, v2_prefix)) {
    // The v2 hash is not decoded; the flag just lets parse_magnet_link() give a more exact error
    // when no v1 hash turns up.
    parsed->has_v2 = true;
    return;
  }
  if (!starts_with_nocase(topic, v1_prefix))
    return;

  const HashString hash = decode_hash(topic.substr(sizeof(v1_prefix) - 1));
  // The decoded hashes are compared, so the same hash given once in hex and once in base32 is
  // accepted.
  if (parsed->has_v1 && hash != parsed->link.info_hash)
    throw input_error("magnet link: it names two different info hashes");
  parsed->link.info_hash = hash;
  parsed->has_v1 = true;
}

void
add_parameter(const std::string& key, const std::string& value, Parsed* parsed) {
  MagnetLink& link = parsed->link;

  if (is_topic_key(key)) {
    add_topic(decode(key, value, false), parsed);
  } else if (key == "dn") {
    link.name = decode(key, value, true);
  } else if (key == "tr") {
    std::string url = decode(key, value, false);
    // Repeated trackers are dropped and the first occurrence keeps its place; peers below are not
    // compared with each other.
    if (!url.empty() && std::find(link.trackers.begin(), link.trackers.end(), url) == link.trackers.end())
      link.trackers.push_back(std::move(url));
  } else if (key == "x.pe") {
    std::string peer = decode(key, value, false);
    if (!peer.empty())
      link.peers.push_back(std::move(peer));
  }
}

}  // namespace

MagnetLink
parse_magnet_link(const std::string& uri) {
  if (!starts_with_nocase(uri, scheme))
    throw input_error("not a magnet link: it does not begin with \"magnet:?\"");

  // A fragment is not part of the query.
  const std::string query = uri.substr(sizeof(scheme) - 1, uri.find('#') - (sizeof(scheme) - 1));
  Parsed parsed;

  // The last parameter ends at the query's size, which puts start one past it and ends the loop.
  // An empty query makes one pass, and its empty parameter is skipped for want of an '='.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();

    const std::string parameter = query.substr(start, end - start);
    // Only the first '=' separates, so a value may contain more of them.
    const size_t equals = parameter.find('=');
    if (equals != std::string::npos)
      add_parameter(parameter.substr(0, equals), parameter.substr(equals + 1), &parsed);
    start = end + 1;
  }

  if (!parsed.has_v1) {
    if (parsed.has_v2)
      throw input_error(
        "magnet link: v2-only magnet links (urn:btmh) are not supported; a v1 hash (urn:btih) is needed");
    throw input_error("magnet link: it has no info hash (xt=urn:btih:...)");
  }
  return parsed.link;
}

}  // namespace vandrel
