/*
 * Parses one bencoded datagram into a Message with a verdict, and writes queries, replies and
 * errors into a caller's buffer. read() decodes the whole datagram, checks "t" and then "y", and
 * hands over to the reader for that type; lookup errors thrown while a query's fields or a reply's
 * sender id are read become verdicts there. The writers share the Writer class, which emits
 * bencode piece by piece, remembers whether room ran out, and closes each message in finish().
 * Keys are written in sorted order, as bencode requires.
 */
#include "dht/krpc_wire.h"

#include <cstring>
#include <istream>
#include <streambuf>

#include "vandrel/exceptions.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel {

namespace krpc_wire {

// Exactly four bytes with no terminating zero, so its length has to come from sizeof, not strlen.
const char version[4] = {'v', 'd', 0x0C, 0x60};
const char* const query_names[4] = {"ping", "find_node", "get_peers", "announce_peer"};

namespace {

// Lets the bencode reader take the datagram's bytes where they lie.
class SpanBuffer : public std::streambuf {
public:
  SpanBuffer(const char* data, size_t size) {
    // setg() takes non-const pointers, but only a get area is set up here, so the bytes are just
    // read. The base class reports end of file after the last one.
    char* first = const_cast<char*>(data);
    setg(first, first, first + size);
  }
};

Verdict
verdict(verdict_type type, int code = 0, const char* text = "") {
  return Verdict{type, code, text};
}

Verdict
malformed(const bencode_error& e) {
  return Verdict{ANSWER_ERROR, PROTOCOL_ERROR, std::string("Malformed packet: ") + e.what()};
}

// The sender's id, "id" of holder: at least 20 bytes, of which the first 20
// count. Throws bencode_error when holder is no dictionary or the id no string.
Verdict
read_sender(const Object& holder, Message* message) {
  const std::string& id = holder.get_key_string("id");

  // The length has to be checked first, since from_c_str() gets a bare pointer and cannot tell
  // where the string ends.
  if (id.size() < id_size)
    return verdict(ANSWER_ERROR, PROTOCOL_ERROR, "`id' value too short");

  message->id = HashString::from_c_str(id.data());
  return verdict(ACCEPT);
}

// A hash argument of at least 20 bytes, of which the first 20 count.
Verdict
read_hash(const Object& arguments, const char* key, const char* too_short, HashString* hash) {
  const std::string& value = arguments.get_key_string(key);

  if (value.size() < id_size)
    return verdict(ANSWER_ERROR, PROTOCOL_ERROR, too_short);

  *hash = HashString::from_c_str(value.data());
  return verdict(ACCEPT);
}

query_type
query_named(const std::string& name) {
  // Relies on query_names having the order of query_type: "get_peers" matches at 2, which is
  // GET_PEERS. The loop stops before 4, where the array ends.
  for (int i = PING; i != QUERY_UNKNOWN; ++i)
    if (name == query_names[i])
      return query_type(i);

  return QUERY_UNKNOWN;
}

// The arguments of the query named name. Throws bencode_error for a missing
// key or a value of the wrong type.
Verdict
read_arguments(const std::string& name, const Object& arguments, Message* message) {
  message->query = query_named(name);

  switch (message->query) {
  case PING:
    return verdict(ACCEPT);

  case FIND_NODE:
    return read_hash(arguments, "target", "target string too short", &message->target);

  case GET_PEERS:
    return read_hash(arguments, "info_hash", "info hash too short", &message->info_hash);

  case ANNOUNCE_PEER: {
    Verdict result = read_hash(arguments, "info_hash", "info hash too short", &message->info_hash);
    if (result.verdict != ACCEPT)
      return result;

    // Tested separately so that a missing or wrongly typed token gets its own text;
    // get_key_string() alone would end in "Malformed packet: ".
    if (!arguments.has_key_string("token"))
      return verdict(ANSWER_ERROR, PROTOCOL_ERROR, "Token invalid.");

    message->token = arguments.get_key_string("token");
    // A missing or non-integer port throws, which read_query() turns into an error answer. The
    // token and info hash are already stored by then.
    message->port = arguments.get_key_value("port");
    return result;
  }

  default:
    return verdict(ANSWER_ERROR, METHOD_UNKNOWN, "Unknown query type.");
  }
}

Verdict
read_query(const Object& root, const HashString& own_id, Message* message) {
  try {
    const Object& arguments = root.get_key("a");

    // The sender comes before the query name, so a query with both a short id and an unknown name
    // is answered for the id.
    Verdict result = read_sender(arguments, message);
    if (result.verdict != ACCEPT)
      return result;

    if (message->id == own_id)
      return verdict(ANSWER_ERROR, PROTOCOL_ERROR, "Send your own ID, not mine");

    // Set before the arguments are read, so it stays true when the verdict below is an error about
    // them.
    message->from_sender = true;
    return read_arguments(root.get_key_string("q"), arguments, message);

  } catch (const bencode_error& e) {
    return malformed(e);
  }
}

// The keys a reply may carry; absent or wrongly typed ones stay unset.
void
read_reply_fields(const Object::map_type& reply, Message* message) {
  auto nodes = reply.find("nodes");
  if (nodes != reply.end() && nodes->second.is_string()) {
    message->has_nodes = true;
    message->nodes = nodes->second.as_string();
  }

  auto token = reply.find("token");
  if (token != reply.end() && token->second.is_string()) {
    message->has_token = true;
    message->reply_token = token->second.as_string();
  }

  auto values = reply.find("values");
  if (values == reply.end() || !values->second.is_list())
    return;

  // Tells "values" was a list even if its elements turn out wrong. The first loop checks all
  // elements before the second copies any, so a mixed list leaves values empty and values_valid
  // false. An empty list is valid.
  message->has_values = true;

  for (const Object& value : values->second.as_list())
    if (!value.is_string())
      return;

  message->values_valid = true;
  for (const Object& value : values->second.as_list())
    message->values.push_back(value.as_string());
}

// Until the sender id is read, a fault is answered; after, it is the
// sender's to be blamed for.
Verdict
read_reply(const Object& root, const HashString& own_id, size_t transaction_size, Message* message) {
  const Object* reply;

  try {
    reply = &root.get_key("r");

    Verdict result = read_sender(*reply, message);
    if (result.verdict != ACCEPT)
      return result;

  } catch (const bencode_error& e) {
    return malformed(e);
  }

  // Outside the try block because the sender is known from here on: the faults below blame that id
  // instead of being answered.
  if (message->transaction.size() != transaction_size)
    return verdict(BLAME_SENDER, PROTOCOL_ERROR, "Invalid transaction ID type/length.");

  if (message->id == own_id)
    return verdict(BLAME_SENDER, PROTOCOL_ERROR, "Send your own ID, not mine");

  // as_map() fits here, as read_sender() has already looked up a key in reply and would have
  // thrown for anything but a dictionary.
  read_reply_fields(reply->as_map(), message);
  return verdict(ACCEPT);
}

// Errors are never answered, so that two nodes cannot trade them forever.
Verdict
read_error(const Object& root, size_t transaction_size, Message* message) {
  if (message->transaction.size() != transaction_size)
    return verdict(DROP);

  auto error = root.as_map().find("e");
  if (error == root.as_map().end() || !error->second.is_list())
    return verdict(ACCEPT);

  const Object::list_type& list = error->second.as_list();
  auto element = list.begin();

  if (element != list.end() && element->is_value())
    message->error_code = element->as_value();

  // The increment happens only when there is a first element, so an empty list is never stepped
  // past its end. The text is read even if the code was no integer; a list holding just 201 sets
  // the code and leaves the text empty.
  if (element != list.end() && ++element != list.end() && element->is_string())
    message->error_message = element->as_string();

  return verdict(ACCEPT);
}

}  // namespace

Verdict
read(const char* data, size_t size, const HashString& own_id, size_t transaction_size, Message* message) {
  *message = Message();

  SpanBuffer buffer(data, size);
  std::istream input(&buffer);
  Object root;
  object_read_bencode(&input, &root);

  if (input.fail() || !root.is_map())
    return verdict(DROP);

  const Object::map_type& map = root.as_map();

  // Checked before everything else in the dictionary: an answer has to echo "t", so every fault
  // found before it is stored can only be dropped.
  auto transaction = map.find("t");
  if (transaction == map.end() || !transaction->second.is_string() ||
      transaction->second.as_string().size() > max_transaction_size)
    return verdict(DROP);

  message->transaction = transaction->second.as_string();

  auto type = map.find("y");
  if (type == map.end() || !type->second.is_string())
    return verdict(ANSWER_ERROR, PROTOCOL_ERROR, "No message type");

  // Also catches an empty string, so that taking the first character below has one to take.
  if (type->second.as_string().size() != 1)
    return verdict(ANSWER_ERROR, METHOD_UNKNOWN, "Unsupported message type");

  message->type = type->second.as_string()[0];

  switch (message->type) {
  case 'q':
    return read_query(root, own_id, message);
  case 'r':
    return read_reply(root, own_id, transaction_size, message);
  case 'e':
    return read_error(root, transaction_size, message);
  default:
    return verdict(ANSWER_ERROR, METHOD_UNKNOWN, "Unknown message type.");
  }
}

namespace {

// Bencode into one fixed buffer through the library's writer, which is
// handed no further room once the buffer is full; the message then does
// not fit.
object_buffer_t
no_more_room(void* overflow, object_buffer_t) {
  *static_cast<bool*>(overflow) = true;
  // An empty range leaves the library's writer nowhere to put further bytes; the flag set above is
  // what finish() reports.
  return object_buffer_t(nullptr, nullptr);
}

class Writer {
public:
  // m_out keeps the address of m_overflow, so a Writer has to stay where it was built; each write
  // function uses one as a local.
  Writer(char* out, size_t size) : m_out{&no_more_room, &m_overflow, object_buffer_t(out, out + size), out} {}

  void raw(const char* text) { object_write_bencode_c_string(&m_out, text, std::strlen(text)); }

  void string(const char* data, size_t size) {
    object_write_bencode_c_value(&m_out, int64_t(size));
    object_write_bencode_c_char(&m_out, ':');
    object_write_bencode_c_string(&m_out, data, size);
  }
  void string(const std::string& s) { string(s.data(), s.size()); }
  void string(const HashString& h) { string(h.data(), h.size()); }

  void integer(int64_t value) {
    object_write_bencode_c_char(&m_out, 'i');
    object_write_bencode_c_value(&m_out, value);
    object_write_bencode_c_char(&m_out, 'e');
  }

  // The keys every message ends with: "t", "v" and "y" of the given type.
  size_t finish(const std::string& transaction, const char* type) {
    raw("1:t");
    string(transaction);
    raw("1:v");
    string(version, sizeof(version));
    raw("1:y");
    string(type, 1);
    object_write_bencode_c_char(&m_out, 'e');

    // The flag decides first, because after an overflow pos and buffer no longer refer to the
    // caller's buffer and their difference is no length.
    return m_overflow ? 0 : size_t(m_out.pos - m_out.buffer.first);
  }

private:
  bool m_overflow = false;
  object_write_data_t m_out;
};

}  // namespace

size_t
write_query(char* out, size_t size, const std::string& transaction, query_type query, const HashString& own_id,
            const QueryArguments& arguments) {
  // Guards the index into query_names, which has no entry for QUERY_UNKNOWN.
  if (query < PING || query >= QUERY_UNKNOWN)
    throw internal_error("krpc_wire::write_query called with an unknown query type.");

  Writer writer(out, size);
  // Opens the message and its "a" dictionary. A ping with a 2-byte transaction id comes to 65
  // bytes: 32 up to the end of the id, 10 for "e1:q4:ping" and 23 from finish().
  writer.raw("d1:ad2:id");
  writer.string(own_id);

  // The arguments go out as id, info_hash, port, target, token. This sorted order is why
  // ANNOUNCE_PEER is tested three times rather than handled in one block.
  if (query == GET_PEERS || query == ANNOUNCE_PEER) {
    writer.raw("9:info_hash");
    writer.string(arguments.info_hash);
  }

  if (query == ANNOUNCE_PEER) {
    writer.raw("4:port");
    writer.integer(arguments.port);
  }

  if (query == FIND_NODE) {
    writer.raw("6:target");
    writer.string(arguments.target);
  }

  if (query == ANNOUNCE_PEER) {
    writer.raw("5:token");
    writer.string(arguments.token);
  }

  writer.raw("e1:q");
  writer.string(query_names[query], std::strlen(query_names[query]));
  return writer.finish(transaction, "q");
}

size_t
write_reply(char* out, size_t size, const std::string& transaction, const HashString& own_id,
            const ReplyFields& fields) {
  Writer writer(out, size);
  writer.raw("d1:rd2:id");
  writer.string(own_id);

  if (fields.nodes != nullptr) {
    writer.raw("5:nodes");
    writer.string(*fields.nodes);
  }

  if (fields.token != nullptr) {
    writer.raw("5:token");
    writer.string(*fields.token);
  }

  // A null pointer omits the key, while an empty vector still writes an empty list. Each 6-byte
  // peer takes 8 bytes with its "6:" prefix, so 32 of them take 256.
  if (fields.values != nullptr) {
    writer.raw("6:valuesl");
    for (const std::string& value : *fields.values)
      writer.string(value);
    writer.raw("e");
  }

  writer.raw("e");
  return writer.finish(transaction, "r");
}

size_t
write_error(char* out, size_t size, const std::string& transaction, int code, const std::string& text) {
  Writer writer(out, size);
  // Code 203 with "No message type" gives "d1:eli203e15:No message typee"; the last "e" there
  // closes the list, and finish() closes the dictionary.
  writer.raw("d1:el");
  writer.integer(code);
  writer.string(text);
  writer.raw("e");
  return writer.finish(transaction, "e");
}

}  // namespace krpc_wire

}  // namespace vandrel
