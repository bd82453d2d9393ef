// The peer wire codec on bytes alone: each message type written and read
// back, every length rule, what is missing from a partial message, a stream
// split at every byte, and the handshake's fixed part.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/peer_wire.h"

using namespace vandrel;
namespace wire = vandrel::peer_wire;

namespace {

// The bitfield of a torrent of 9 to 16 chunks.
constexpr uint32_t bitfield_size = 2;

std::string
be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A length prefix of length and the id, then the rest, whatever length says.
std::string
frame(uint32_t length, uint8_t id, const std::string& rest = "") {
  return be32(length) + char(id) + rest;
}

const uint8_t*
bytes_of(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

wire::Message
decode(const std::string& bytes, uint32_t bitfield = bitfield_size) {
  return wire::decode_message(bytes_of(bytes), uint32_t(bytes.size()), bitfield);
}

// A decoded message as one line, so that a table compares whole outcomes:
// "need 3", "invalid length", "unsupported type", or the type, its fields
// and, after '/', the bytes it takes.
std::string
describe(const wire::Message& m) {
  if (m.status == wire::decode_status::incomplete)
    return "need " + std::to_string(m.size);
  if (m.status == wire::decode_status::invalid)
    return m.violation == wire::violation_type::unsupported_type ? "unsupported type" : "invalid length";

  auto piece = [&] {
    return " " + std::to_string(m.piece.index()) + " " + std::to_string(m.piece.offset()) + " " +
           std::to_string(m.piece.length());
  };
  const std::string size = " /" + std::to_string(m.size);

  switch (m.type) {
  case wire::KEEP_ALIVE:
    return "keep-alive" + size;
  case wire::CHOKE:
    return "choke" + size;
  case wire::UNCHOKE:
    return "unchoke" + size;
  case wire::INTERESTED:
    return "interested" + size;
  case wire::NOT_INTERESTED:
    return "not interested" + size;
  case wire::HAVE:
    return "have " + std::to_string(m.index) + size;
  case wire::BITFIELD:
    return "bitfield" + size;
  case wire::REQUEST:
    return "request" + piece() + size;
  case wire::PIECE:
    return "piece" + piece() + size;
  case wire::CANCEL:
    return "cancel" + piece() + size;
  case wire::PORT:
    return "port " + std::to_string(m.port) + size;
  case wire::EXTENSION_PROTOCOL:
    return "extension " + std::to_string(m.extension) + " +" + std::to_string(m.length - 2) + size;
  default:
    return "type " + std::to_string(m.type) + size;
  }
}

// The bytes a writer puts down; each must return the count it wrote.
std::string
written(const std::function<uint32_t(uint8_t*)>& write) {
  uint8_t out[wire::handshake_size + 16];
  std::fill(std::begin(out), std::end(out), 0xee);
  const uint32_t n = write(out);
  EXPECT_EQ(std::count(out + n, std::end(out), 0xee), std::end(out) - (out + n)) << "wrote past its size";
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

// Each message we send: its bytes as the wire has them, and what the decoder
// reads back from them (for a piece and a bitfield, up to their data).
struct WrittenCase {
  const char* name;
  std::function<uint32_t(uint8_t*)> write;
  std::string bytes;
  std::string decoded;
};

void
PrintTo(const WrittenCase& c, std::ostream* os) {
  *os << c.name;
}

class PeerWireWriters : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(PeerWireWriters, WriteTheWireBytesThatDecodeBack) {
  const WrittenCase& c = GetParam();
  EXPECT_EQ(written(c.write), c.bytes);
  EXPECT_EQ(describe(decode(c.bytes)), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
  Messages, PeerWireWriters,
  ::testing::Values(
    WrittenCase{"KeepAlive", [](uint8_t* o) { return wire::write_keep_alive(o); }, be32(0), "keep-alive /4"},
    WrittenCase{"Choke", [](uint8_t* o) { return wire::write_bare(o, wire::CHOKE); }, frame(1, 0), "choke /5"},
    WrittenCase{"Unchoke", [](uint8_t* o) { return wire::write_bare(o, wire::UNCHOKE); }, frame(1, 1), "unchoke /5"},
    WrittenCase{"Interested", [](uint8_t* o) { return wire::write_bare(o, wire::INTERESTED); }, frame(1, 2),
                "interested /5"},
    WrittenCase{"NotInterested", [](uint8_t* o) { return wire::write_bare(o, wire::NOT_INTERESTED); }, frame(1, 3),
                "not interested /5"},
    WrittenCase{"Have", [](uint8_t* o) { return wire::write_have(o, 0x01020304); }, frame(5, 4, be32(0x01020304)),
                "have 16909060 /9"},
    WrittenCase{"BitfieldHeader", [](uint8_t* o) { return wire::write_bitfield_header(o, bitfield_size); }, frame(3, 5),
                "bitfield /5"},
    WrittenCase{"Request", [](uint8_t* o) { return wire::write_request(o, Piece(7, 16384, 16384)); },
                frame(13, 6, be32(7) + be32(16384) + be32(16384)), "request 7 16384 16384 /17"},
    WrittenCase{"PieceHeader", [](uint8_t* o) { return wire::write_piece_header(o, Piece(7, 16384, 1000)); },
                frame(1009, 7, be32(7) + be32(16384)), "piece 7 16384 1000 /13"},
    WrittenCase{"Cancel", [](uint8_t* o) { return wire::write_cancel(o, Piece(0xffffffff, 1, 2)); },
                frame(13, 8, be32(0xffffffff) + be32(1) + be32(2)), "cancel 4294967295 1 2 /17"},
    WrittenCase{"Port", [](uint8_t* o) { return wire::write_port(o, 6881); }, frame(3, 9, "\x1a\xe1"), "port 6881 /7"},
    WrittenCase{"ExtensionHeader", [](uint8_t* o) { return wire::write_extension_header(o, 3, 18); },
                frame(20, 20, "\x03"), "extension 3 +18 /6"}),
  [](const ::testing::TestParamInfo<WrittenCase>& info) { return std::string(info.param.name); });

// The length rules: too short, exact and too long for every type, checked
// as soon as the id is there, before the fields; the overall limit as soon
// as the length is.
struct DecodedCase {
  const char* name;
  std::string bytes;
  std::string decoded;
};

void
PrintTo(const DecodedCase& c, std::ostream* os) {
  *os << c.name;
}

class PeerWireDecoder : public ::testing::TestWithParam<DecodedCase> {};

TEST_P(PeerWireDecoder, Decodes) {
  EXPECT_EQ(describe(decode(GetParam().bytes)), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
  LengthRules, PeerWireDecoder,
  ::testing::Values(
    DecodedCase{"ChokeOf2", frame(2, 0), "invalid length"}, DecodedCase{"UnchokeOf2", frame(2, 1), "invalid length"},
    DecodedCase{"InterestedOf2", frame(2, 2), "invalid length"},
    DecodedCase{"NotInterestedOf5", frame(5, 3), "invalid length"},
    DecodedCase{"HaveOf4", frame(4, 4), "invalid length"}, DecodedCase{"HaveOf5", frame(5, 4), "need 4"},
    DecodedCase{"HaveOf6", frame(6, 4), "invalid length"},
    DecodedCase{"BitfieldOneShort", frame(2, 5), "invalid length"},
    DecodedCase{"BitfieldExact", frame(3, 5), "bitfield /5"},
    DecodedCase{"BitfieldOneLong", frame(4, 5), "invalid length"},
    DecodedCase{"RequestOf12", frame(12, 6), "invalid length"}, DecodedCase{"RequestOf13", frame(13, 6), "need 12"},
    DecodedCase{"RequestOf14", frame(14, 6), "invalid length"}, DecodedCase{"PieceOf8", frame(8, 7), "invalid length"},
    DecodedCase{"PieceWithoutData", frame(9, 7, be32(1) + be32(2)), "piece 1 2 0 /13"},
    DecodedCase{"PieceOfTheLargestBlock", frame(9 + wire::max_block_length, 7, be32(1) + be32(2)),
                "piece 1 2 131072 /13"},
    DecodedCase{"PieceAboveTheLargestBlock", frame(9 + wire::max_block_length + 1, 7), "invalid length"},
    DecodedCase{"CancelOf12", frame(12, 8), "invalid length"},
    DecodedCase{"CancelOf14", frame(14, 8), "invalid length"}, DecodedCase{"PortOf2", frame(2, 9), "invalid length"},
    DecodedCase{"PortOf3", frame(3, 9), "need 2"}, DecodedCase{"PortOf4", frame(4, 9), "invalid length"},
    DecodedCase{"AboveTheLimitBeforeItsId", be32(wire::max_message_length + 1), "invalid length"},
    DecodedCase{"LargestLengthOfAnUnknownId", frame(wire::max_message_length, 10), "unsupported type"},
    DecodedCase{"AboveTheLimitOfAPiece", frame(0xffffffff, 7), "invalid length"},
    DecodedCase{"IdPastPort", frame(1, 10), "unsupported type"},
    DecodedCase{"ExtensionWithoutPayload", frame(2, 20, std::string(1, '\3')), "extension 3 +0 /6"},
    DecodedCase{"ExtensionWithPayload", frame(5, 20, std::string(1, '\0')), "extension 0 +3 /6"},
    DecodedCase{"ExtensionAwaitingItsId", frame(2, 20), "need 1"},
    DecodedCase{"ExtensionOfLength1", frame(1, 20), "invalid length"},
    DecodedCase{"IdBelowExtension", frame(2, 19, std::string(1, '\0')), "unsupported type"},
    DecodedCase{"IdOfNone", frame(1, wire::NONE), "unsupported type"},
    DecodedCase{"IdOfKeepAlive", frame(1, wire::KEEP_ALIVE), "unsupported type"},
    DecodedCase{"Id255", frame(9, 255), "unsupported type"}),
  [](const ::testing::TestParamInfo<DecodedCase>& info) { return std::string(info.param.name); });

// A partial message asks for the bytes up to the next point where more can
// be told: the length, the id, then the fields.
INSTANTIATE_TEST_SUITE_P(
  PartialMessages, PeerWireDecoder,
  ::testing::Values(DecodedCase{"Nothing", "", "need 4"},
                    DecodedCase{"ThreeLengthBytes", std::string(3, '\0'), "need 1"},
                    DecodedCase{"KeepAlive", be32(0) + "\x07", "keep-alive /4"},
                    DecodedCase{"LengthWithoutId", be32(5), "need 1"},
                    DecodedCase{"HaveMissingTwo", frame(5, 4, std::string(2, '\0')), "need 2"},
                    DecodedCase{"RequestMissingOne", frame(13, 6, std::string(11, '\0')), "need 1"},
                    DecodedCase{"PieceHeaderMissingOne", frame(9 + 5, 7, std::string(7, '\0')), "need 1"},
                    DecodedCase{"PortMissingOne", frame(3, 9, "\x1a"), "need 1"},
                    DecodedCase{"ChokeThenMore", frame(1, 0) + frame(1, 1), "choke /5"}),
  [](const ::testing::TestParamInfo<DecodedCase>& info) { return std::string(info.param.name); });

TEST(PeerWire, BitfieldLengthFollowsTheTorrent) {
  EXPECT_EQ(describe(decode(frame(1, 5), 0)), "bitfield /5");
  EXPECT_EQ(describe(decode(frame(126, 5), 125)), "bitfield /5");
  EXPECT_EQ(describe(decode(frame(126, 5), 124)), "invalid length");
  // The overall limit holds for a bitfield too.
  EXPECT_EQ(describe(decode(frame(wire::max_message_length + 1, 5), wire::max_message_length)), "invalid length");
  EXPECT_EQ(wire::bitfield_length(125), 126u);
}

// The frame alone: length and id, with no rule applied, for a reader that
// hands every message but one on.
TEST(PeerWire, FrameTellsLengthAndIdOnly) {
  const std::string big = frame(wire::max_message_length + 1, 5);
  struct {
    std::string bytes;
    wire::decode_status status;
    uint32_t size;
    uint32_t length;
    uint8_t type;
  } cases[] = {
    {"", wire::decode_status::incomplete, 4, 0, wire::NONE},
    {be32(9).substr(0, 3), wire::decode_status::incomplete, 1, 0, wire::NONE},
    {be32(9), wire::decode_status::incomplete, 1, 9, wire::NONE},
    {be32(0), wire::decode_status::complete, 4, 0, wire::KEEP_ALIVE},
    {big, wire::decode_status::complete, 5, wire::max_message_length + 1, wire::BITFIELD},
    {frame(1, 200), wire::decode_status::complete, 5, 1, 200},
    // The id byte as it is, even where it equals a type off the wire.
    {frame(1, wire::KEEP_ALIVE), wire::decode_status::complete, 5, 1, wire::KEEP_ALIVE},
  };

  for (const auto& c : cases) {
    const wire::Message m = wire::decode_frame(bytes_of(c.bytes), uint32_t(c.bytes.size()));
    EXPECT_EQ(m.status, c.status) << c.bytes.size();
    EXPECT_EQ(m.size, c.size) << c.bytes.size();
    EXPECT_EQ(m.length, c.length) << c.bytes.size();
    EXPECT_EQ(m.type, c.type) << c.bytes.size();
  }
}

namespace {

// Reads a stream as the connection does: decodes from the bytes that have
// arrived, takes what the message takes, and passes over the data of a
// piece or a bitfield. While fewer bytes than a partial message asked for
// have arrived, the decoder must keep saying so.
class StreamReader {
public:
  void feed(const std::string& bytes) {
    m_pending += bytes;

    while (!m_refused) {
      const size_t skipped = std::min<size_t>(m_skip, m_pending.size());
      m_pending.erase(0, skipped);
      m_skip -= uint32_t(skipped);
      if (m_skip != 0)
        return;

      const wire::Message m = decode(m_pending);

      if (m_pending.size() < m_wait) {
        EXPECT_EQ(m.status, wire::decode_status::incomplete) << "told before the bytes it asked for";
        return;
      }

      if (m.status == wire::decode_status::incomplete) {
        EXPECT_GT(m.size, 0u);
        m_wait = m_pending.size() + m.size;
        return;
      }

      m_wait = 0;
      messages.push_back(describe(m));
      m_refused = m.status == wire::decode_status::invalid;
      if (m_refused)
        return;

      m_pending.erase(0, m.size);
      if (m.type == wire::PIECE)
        m_skip = m.piece.length();
      else if (m.type == wire::BITFIELD)
        m_skip = bitfield_size;
    }
  }

  std::vector<std::string> messages;

private:
  std::string m_pending;
  uint32_t m_skip = 0;     // data bytes still to pass over
  size_t m_wait = 0;       // pending bytes before the decoder can tell more
  bool m_refused = false;  // the connection would end here
};

}  // namespace

TEST(PeerWire, AStreamSplitAtEveryByteGivesTheSameMessages) {
  const std::string stream = be32(0) + frame(1, 0) + frame(1, 1) + frame(1, 2) + frame(1, 3) + frame(5, 4, be32(300)) +
                             frame(3, 5, "\xff\x80") + frame(13, 6, be32(1) + be32(0) + be32(16384)) +
                             frame(9 + 6, 7, be32(1) + be32(16384) + "pieces") + frame(9, 7, be32(2) + be32(0)) +
                             frame(13, 8, be32(1) + be32(0) + be32(16384)) + frame(3, 9, "\x1a\xe1") + be32(0) +
                             frame(6, 4);
  const std::vector<std::string> expected = {
    "keep-alive /4",       "choke /5",        "unchoke /5",           "interested /5",
    "not interested /5",   "have 300 /9",     "bitfield /5",          "request 1 0 16384 /17",
    "piece 1 16384 6 /13", "piece 2 0 0 /13", "cancel 1 0 16384 /17", "port 6881 /7",
    "keep-alive /4",       "invalid length"};

  StreamReader whole;
  whole.feed(stream);
  EXPECT_EQ(whole.messages, expected);

  for (size_t split = 0; split <= stream.size(); ++split) {
    StreamReader reader;
    reader.feed(stream.substr(0, split));
    reader.feed(stream.substr(split));
    EXPECT_EQ(reader.messages, expected) << "split at " << split;
  }

  StreamReader bytewise;
  for (char c : stream)
    bytewise.feed(std::string(1, c));
  EXPECT_EQ(bytewise.messages, expected);
}

namespace {

const std::string protocol = "\x13"
                             "BitTorrent protocol";
const std::string hash = "HHHHHHHHHHHHHHHHHHHH";
const std::string id = "-vd0C60-IIIIIIIIIIII";

std::string
describe(const wire::HandshakeFields& h, const std::string& bytes) {
  if (h.status == wire::decode_status::incomplete)
    return "need " + std::to_string(h.size);
  if (h.status == wire::decode_status::invalid)
    return h.violation == wire::violation_type::not_bittorrent ? "not bittorrent" : "other violation";
  std::string text = "/" + std::to_string(h.size);
  if (h.reserved != nullptr)
    text += " reserved at " + std::to_string(h.reserved - bytes_of(bytes));
  if (h.info_hash != nullptr)
    text += " hash at " + std::to_string(h.info_hash - bytes_of(bytes));
  return text;
}

}  // namespace

TEST(PeerWire, HandshakeIsWrittenAsTheWireHasIt) {
  const uint8_t reserved[wire::reserved_size] = {0, 0, 0, 0, 0, 0x10, 0, 0x01};
  const std::string bytes =
    written([&](uint8_t* out) { return wire::write_handshake(out, reserved, hash.data(), id.data()); });

  EXPECT_EQ(bytes, protocol + std::string("\0\0\0\0\0\x10\0\x01", 8) + hash + id);
  EXPECT_EQ(describe(wire::decode_handshake_info(bytes_of(bytes), uint32_t(bytes.size())), bytes),
            "/48 reserved at 20 hash at 28");
}

// Before the whole protocol string is there only its first byte is judged.
TEST(PeerWire, HandshakeInfoIsJudgedOnWhatHasArrived) {
  const std::string info = protocol + std::string(8, '\0') + hash;
  struct {
    std::string bytes;
    std::string decoded;
  } cases[] = {
    {"", "need 48"},
    {"\x13", "need 47"},
    {"\x12", "not bittorrent"},
    {"\x13"
     "BitTorrenX",
     "need 37"},
    {"\x13"
     "BitTorrent protocoX",
     "not bittorrent"},
    {"\x13"
     "bittorrent protocol",
     "not bittorrent"},
    {info.substr(0, 47), "need 1"},
    {info, "/48 reserved at 20 hash at 28"},
    {info + id, "/48 reserved at 20 hash at 28"},
  };

  for (const auto& c : cases)
    EXPECT_EQ(describe(wire::decode_handshake_info(bytes_of(c.bytes), uint32_t(c.bytes.size())), c.bytes), c.decoded)
      << c.bytes;

  for (uint32_t n = 0; n < info.size(); ++n)
    EXPECT_EQ(describe(wire::decode_handshake_info(bytes_of(info), n), info), "need " + std::to_string(48 - n));
}

// The test that tells a plaintext handshake from a key exchange judges
// every byte at hand.
TEST(PeerWire, ProtocolStringIsJudgedByteByByte) {
  struct {
    std::string bytes;
    std::string decoded;
  } cases[] = {
    {"", "need 20"},
    {"\x13"
     "Bit",
     "need 16"},
    {"\x13"
     "Bix",
     "not bittorrent"},
    {"\x14", "not bittorrent"},
    {protocol, "/20"},
    {protocol + "more", "/20"},
  };

  for (const auto& c : cases)
    EXPECT_EQ(describe(wire::decode_protocol(bytes_of(c.bytes), uint32_t(c.bytes.size())), c.bytes), c.decoded)
      << c.bytes;
}
