// The magnet link parser against a table of links: the info hash in each
// of its spellings, names, trackers and peers with their escapes, and the
// links it refuses with the reason it gives.

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/hash_string.h"
#include "vandrel/magnet.h"

using namespace vandrel;

namespace {

const std::string hex = "0123456789abcdef0123456789abcdef01234567";
const std::string high_hex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3";
const std::string upper_hex = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string base32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";  // the same 20 bytes as hex
const std::string high_base32 = "4DQ6FY7E4XTOP2HJ5LV6Z3PO57YPD4XT";
const std::string btmh = "urn:btmh:1220" + std::string(64, 'a');

struct Parsed {
  std::string uri;
  std::string hash;  // hex
  std::string name;
  std::vector<std::string> trackers;
  std::vector<std::string> peers;
};

// The link, as the test's name shows it.
void
PrintTo(const Parsed& c, std::ostream* os) {
  *os << c.uri;
}

class MagnetLinkParse : public ::testing::TestWithParam<Parsed> {};

TEST_P(MagnetLinkParse, reads_hash_name_trackers_and_peers) {
  const Parsed& expected = GetParam();
  const MagnetLink link = parse_magnet_link(expected.uri);

  EXPECT_EQ(hash_string_to_hex(link.info_hash), expected.hash);
  EXPECT_EQ(link.name, expected.name);
  EXPECT_EQ(link.trackers, expected.trackers);
  EXPECT_EQ(link.peers, expected.peers);
}

INSTANTIATE_TEST_SUITE_P(
  Table, MagnetLinkParse,
  ::testing::Values(
    Parsed{"magnet:?xt=urn:btih:" + hex, hex, "", {}, {}}, Parsed{"magnet:?xt=urn:btih:" + upper_hex, hex, "", {}, {}},
    Parsed{"magnet:?xt=urn:btih:" + base32, hex, "", {}, {}},
    Parsed{"magnet:?xt=urn:btih:" + high_base32, high_hex, "", {}, {}},
    // Lower-case base32, and the scheme and urn in capitals.
    Parsed{"MAGNET:?xt=URN:BTIH:4dq6fy7e4xtop2hj5lv6z3po57ypd4xt", high_hex, "", {}, {}},
    // Percent-escapes in either case and '+' in the name; a tracker keeps
    // its '+' and gets its escaped query back; repeats dropped, order kept.
    Parsed{"magnet:?dn=a+b%20c%2bd%C3%A9%2F&xt=urn:btih:" + hex +
             "&tr=udp%3A%2F%2Ft1%3A80&tr=http%3a%2f%2ft2%2Fa%3Fk%3Dx+y&tr=udp%3A%2F%2Ft1%3A80&tr=udp://t3:6969",
           hex,
           "a b c+d\xc3\xa9/",
           {"udp://t1:80", "http://t2/a?k=x+y", "udp://t3:6969"},
           {}},
    Parsed{"magnet:?xt=urn:btih:" + hex + "&x.pe=127.0.0.1:6881&x.pe=%5B%3A%3A1%5D%3A51413&x.pe=host.example:1",
           hex,
           "",
           {},
           {"127.0.0.1:6881", "[::1]:51413", "host.example:1"}},
    // A hybrid link: the v1 hash whichever comes first; numbered topics;
    // keys it does not know, empty values and a fragment are left out.
    Parsed{"magnet:?xt=" + btmh + "&xt=urn:btih:" + hex + "&dn=n", hex, "n", {}, {}},
    Parsed{"magnet:?xt.1=urn:btih:" + hex + "&xt.2=" + btmh, hex, "", {}, {}},
    Parsed{"magnet:?xt=urn:btih:" + hex + "&xt=urn:btih:" + base32, hex, "", {}, {}},
    Parsed{"magnet:?xl=10&xt=urn:sha1:ABC&&as=x&tr=&x.pe=&kt=a+b&xt=urn:btih:" + hex + "&dn=&noval#tr=udp://frag",
           hex,
           "",
           {},
           {}}));

struct Refused {
  std::string uri;
  std::string error;
};

void
PrintTo(const Refused& c, std::ostream* os) {
  *os << c.uri;
}

class MagnetLinkRefuse : public ::testing::TestWithParam<Refused> {};

TEST_P(MagnetLinkRefuse, throws_input_error_with_reason) {
  EXPECT_EQ(error_text<input_error>([&] { parse_magnet_link(GetParam().uri); }), GetParam().error);
}

const std::string no_magnet = "not a magnet link: it does not begin with \"magnet:?\"";
const std::string no_hash = "magnet link: it has no info hash (xt=urn:btih:...)";
const std::string v2_only =
  "magnet link: v2-only magnet links (urn:btmh) are not supported; a v1 hash (urn:btih) is needed";
const std::string not_hex = "magnet link: the info hash has a digit that is not hexadecimal";
const std::string not_base32 = "magnet link: the info hash has a digit that is not base32";

INSTANTIATE_TEST_SUITE_P(
  Table, MagnetLinkRefuse,
  ::testing::Values(Refused{"", no_magnet}, Refused{"/tmp/file.torrent", no_magnet},
                    Refused{"magnet:xt=urn:btih:" + hex, no_magnet},
                    Refused{"http://example/?xt=urn:btih:" + hex, no_magnet}, Refused{"magnet:?", no_hash},
                    Refused{"magnet:?dn=name&tr=udp://t:1", no_hash}, Refused{"magnet:?xt=urn:sha1:" + hex, no_hash},
                    Refused{"magnet:?xt=" + btmh + "&dn=v2", v2_only},
                    Refused{"magnet:?xt=urn:btih:",
                            "magnet link: the info hash has 0 digits; it needs 40 hexadecimal or 32 base32 digits"},
                    Refused{"magnet:?xt=urn:btih:" + hex.substr(1),
                            "magnet link: the info hash has 39 digits; it needs 40 hexadecimal or 32 base32 digits"},
                    Refused{"magnet:?xt=urn:btih:" + hex + "0",
                            "magnet link: the info hash has 41 digits; it needs 40 hexadecimal or 32 base32 digits"},
                    Refused{"magnet:?xt=urn:btih:" + hex.substr(0, 39) + "g", not_hex},
                    Refused{"magnet:?xt=urn:btih:" + hex.substr(0, 39) + "%20", not_hex},
                    // 0, 1, 8 and 9 are not base32 digits.
                    Refused{"magnet:?xt=urn:btih:" + base32.substr(0, 31) + "1", not_base32},
                    Refused{"magnet:?xt=urn:btih:8" + base32.substr(1), not_base32},
                    Refused{"magnet:?xt=urn:btih:" + hex + "&xt=urn:btih:" + high_hex,
                            "magnet link: it names two different info hashes"},
                    Refused{"magnet:?xt=urn:btih:" + hex + "&dn=a%2", "magnet link: bad percent-escape in \"dn\""},
                    Refused{"magnet:?xt=urn:btih:" + hex + "&tr=%", "magnet link: bad percent-escape in \"tr\""},
                    Refused{"magnet:?xt=urn:btih:" + hex + "&x.pe=%zz1",
                            "magnet link: bad percent-escape in \"x.pe\""}));

}  // namespace
