// Reads arbitrary bytes as one DHT datagram and checks what the KRPC codec
// makes of it:
//
// - the reader never reads past the bytes it is given (it gets a copy of
//   exactly those bytes, so the sanitizers catch it) and never throws;
// - a verdict is one of the four, an answer carries a KRPC error code and
//   a text, only a reply is blamed on its sender, and an error message is
//   never answered;
// - what the server writes from a message read (a reply or an error reply
//   to a query, the error reply to a faulty one, the message written back
//   as we would send it) is 0 exactly when it does not fit 1500 bytes,
//   never writes past the room it is given, and reads back as it was meant.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dht/krpc_wire.h"

namespace wire = vandrel::krpc_wire;
using vandrel::HashString;

namespace {

constexpr size_t transaction_size = 2;
const HashString own_id = HashString::from_string(std::string(20, 'O'));

void
check(bool ok) {
  if (!ok)
    __builtin_trap();
}

wire::Verdict
read_copy(const char* data, size_t size, wire::Message* message) {
  std::unique_ptr<char[]> copy(new char[size]);
  if (size != 0)
    std::memcpy(copy.get(), data, size);
  return wire::read(copy.get(), size, own_id, transaction_size, message);
}

// Writes through write(out, room) into 1500 bytes and into more: 0 exactly
// when the message is longer than 1500, the same bytes otherwise, and
// nothing past the room given. Returns the bytes, empty when they did not fit.
template <typename Write>
std::string
write_checked(Write write) {
  constexpr size_t slack = 64;
  std::vector<char> large(4 * wire::max_packet_size);
  const size_t whole = write(large.data(), large.size());
  check(whole != 0);

  std::vector<char> out(wire::max_packet_size + slack, '#');
  const size_t n = write(out.data(), wire::max_packet_size);
  check(n == (whole <= wire::max_packet_size ? whole : 0));
  for (size_t i = wire::max_packet_size; i != out.size(); ++i)
    check(out[i] == '#');

  if (n == 0)
    return std::string();

  check(std::memcmp(out.data(), large.data(), n) == 0);

  std::vector<char> tight(n + slack, '#');
  check(write(tight.data(), n) == n && write(tight.data(), n - 1) == 0);
  for (size_t i = n; i != tight.size(); ++i)
    check(tight[i] == '#');

  return std::string(out.data(), n);
}

// Reads back what we wrote, as the other node would: its own id is not
// ours, and its transaction ids are as long as the one we echoed.
wire::Message
read_back(const std::string& bytes, const HashString& reader_id, size_t tid_size) {
  wire::Message back;
  check(wire::read(bytes.data(), bytes.size(), reader_id, tid_size, &back).verdict == wire::ACCEPT);
  return back;
}

void
check_error_reply(const std::string& transaction, int code, const std::string& text) {
  const std::string bytes =
    write_checked([&](char* out, size_t room) { return wire::write_error(out, room, transaction, code, text); });
  if (bytes.empty())
    return;

  const wire::Message back = read_back(bytes, own_id, transaction.size());
  check(back.type == 'e' && back.transaction == transaction && back.error_code == code && back.error_message == text);
}

// A reply from id, read back by reader.
void
check_reply(const std::string& transaction, const HashString& id, const HashString& reader,
            const wire::ReplyFields& fields) {
  const std::string bytes =
    write_checked([&](char* out, size_t room) { return wire::write_reply(out, room, transaction, id, fields); });
  if (bytes.empty())
    return;

  const wire::Message back = read_back(bytes, reader, transaction.size());
  check(back.type == 'r' && back.transaction == transaction && back.id == id);
  check(back.has_nodes == (fields.nodes != nullptr) && (!back.has_nodes || back.nodes == *fields.nodes));
  check(back.has_token == (fields.token != nullptr) && (!back.has_token || back.reply_token == *fields.token));
  check(back.has_values == (fields.values != nullptr) && back.values_valid == back.has_values &&
        (!back.has_values || back.values == *fields.values));
}

void
check_query(const wire::Message& m) {
  wire::QueryArguments arguments;
  arguments.target = m.target;
  arguments.info_hash = m.info_hash;
  arguments.token = m.token;
  arguments.port = uint16_t(m.port);

  const std::string bytes = write_checked(
    [&](char* out, size_t room) { return wire::write_query(out, room, m.transaction, m.query, m.id, arguments); });
  if (bytes.empty())
    return;

  const wire::Message back = read_back(bytes, own_id, transaction_size);
  check(back.type == 'q' && back.query == m.query && back.transaction == m.transaction && back.id == m.id &&
        back.target == m.target && back.info_hash == m.info_hash && back.token == m.token &&
        back.port == int64_t(uint16_t(m.port)));
}

// What the server writes for a message accepted: the answer to a query,
// and the message itself as we would have sent it.
void
check_accepted(const wire::Message& m) {
  check(m.type == 'q' || m.type == 'r' || m.type == 'e');
  check(m.transaction.size() <= wire::max_transaction_size);

  if (m.type == 'q') {
    check(m.query != wire::QUERY_UNKNOWN);
    check(m.id != own_id);
    check_query(m);

    const std::string token(wire::token_size, 'k');
    check_reply(m.transaction, own_id, m.id, wire::ReplyFields{nullptr, &token, nullptr});
    check_error_reply(m.transaction, wire::GENERIC_ERROR, "No peers nor nodes");
    return;
  }

  check(m.transaction.size() == transaction_size);

  if (m.type == 'r') {
    check(m.id != own_id);
    check(m.values_valid ? m.has_values : m.values.empty());
    check_reply(m.transaction, m.id, own_id,
                wire::ReplyFields{m.has_nodes ? &m.nodes : nullptr, m.has_token ? &m.reply_token : nullptr,
                                  m.values_valid ? &m.values : nullptr});
    return;
  }

  if (m.error_code >= INT32_MIN && m.error_code <= INT32_MAX)
    check_error_reply(m.transaction, int(m.error_code), m.error_message);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;

  wire::Message message;
  const wire::Verdict v = read_copy(reinterpret_cast<const char*>(data), size, &message);

  switch (v.verdict) {
  case wire::ACCEPT:
    check(v.code == 0 && v.text.empty());
    check_accepted(message);
    break;

  case wire::DROP:
    check(v.code == 0 && v.text.empty());
    break;

  case wire::ANSWER_ERROR:
    check(message.type != 'e');
    check(message.transaction.size() <= wire::max_transaction_size);
    check(v.code == wire::PROTOCOL_ERROR || v.code == wire::METHOD_UNKNOWN);
    check(!v.text.empty());
    check_error_reply(message.transaction, v.code, v.text);
    break;

  case wire::BLAME_SENDER:
    check(message.type == 'r');
    check(!v.text.empty());
    break;

  default:
    check(false);
  }

  return 0;
}
