#ifndef VANDREL_DHT_KRPC_WIRE_H
#define VANDREL_DHT_KRPC_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vandrel/hash_string.h"

namespace vandrel {

// The datagrams of the DHT's KRPC protocol: bencoded dictionaries with a
// transaction id "t", a type "y" ("q" query, "r" reply, "e" error), and a
// query name "q" with arguments "a", a reply dictionary "r" or an error
// list "e". read() is a pure function over the bytes of one datagram: it
// never throws and allocates only what the datagram holds; the writers fill
// a caller's buffer and return 0 when the message does not fit, so that a
// message too large is never sent (nor an error raised).
namespace krpc_wire {

constexpr size_t max_packet_size = 1500;     // what we send, at most
constexpr size_t max_transaction_size = 16;  // a query's "t" we accept
constexpr size_t id_size = 20;
constexpr size_t node_size = 26;  // compact node: id, IPv4 address, port
constexpr size_t peer_size = 6;   // compact peer: IPv4 address, port
constexpr size_t token_size = 8;  // the tokens we hand out

// Our "v": the client code "vd" and the version bytes 0x0C 0x60.
extern const char version[4];

enum query_type { PING = 0, FIND_NODE = 1, GET_PEERS = 2, ANNOUNCE_PEER = 3, QUERY_UNKNOWN = 4 };
// "ping", "find_node", "get_peers", "announce_peer", indexed by query_type.
extern const char* const query_names[4];

// KRPC error codes.
enum error_code { GENERIC_ERROR = 201, SERVER_ERROR = 202, PROTOCOL_ERROR = 203, METHOD_UNKNOWN = 204 };

// One datagram as read. Fields are those of its type; a query's arguments
// are those of its query name, checked.
struct Message {
  char type = 0;             // 'q', 'r' or 'e'
  std::string transaction;   // "t"
  HashString id;             // the sender's id ("a" or "r" "id"), queries and replies
  bool from_sender = false;  // id was read and is not ours

  // Queries.
  query_type query = QUERY_UNKNOWN;
  HashString target;     // find_node: the first 20 bytes of "target"
  HashString info_hash;  // get_peers and announce_peer: of "info_hash"
  std::string token;     // announce_peer
  int64_t port = 0;      // announce_peer

  // Replies; absent or wrongly typed keys leave them unset.
  bool has_nodes = false;
  std::string nodes;  // compact nodes; a shorter tail is the caller's to ignore
  bool has_values = false;
  bool values_valid = false;        // a list of strings only
  std::vector<std::string> values;  // the strings of "values", when valid
  bool has_token = false;
  std::string reply_token;

  // Errors: the "e" list's code and text when present and well-typed.
  int64_t error_code = 0;
  std::string error_message;
};

// What to do with a datagram.
enum verdict_type {
  ACCEPT,        // a well-formed message: process it
  DROP,          // not answerable: not a dictionary, no usable "t", an "e" message gone wrong
  ANSWER_ERROR,  // a query (or a reply from an unknown sender) gone wrong: answer error code, text
  BLAME_SENDER,  // a reply whose sender id is known gone wrong: count it against message.id
};

struct Verdict {
  verdict_type verdict = DROP;
  int code = 0;      // ANSWER_ERROR; BLAME_SENDER too, for the record
  std::string text;  // ANSWER_ERROR: the error text to send; BLAME_SENDER: what went wrong
};

// Reads one datagram. own_id is ours ("Send your own ID, not mine");
// transaction_size the length of our own transaction ids, which replies
// and errors must echo. The rules and texts:
//  - not bencode or not a dictionary, "t" missing, not a string or longer
//    than max_transaction_size: DROP;
//  - "y" missing or not a string: 203 "No message type"; not one
//    character: 204 "Unsupported message type";
//  - "q"/"r": the sender id "a"/"id" or "r"/"id" a string ("Malformed
//    packet: " and the lookup or type error otherwise) of at least 20
//    bytes (203 "`id' value too short");
//  - "r"/"e": "t" of transaction_size bytes (203 "Invalid transaction ID
//    type/length.");
//  - the sender id our own: 203 "Send your own ID, not mine";
//  - "y" another character: 204 "Unknown message type.";
//  - queries: "q" a string and "a" a dictionary; find_node "target" at
//    least 20 bytes (203 "target string too short"); get_peers and
//    announce_peer "info_hash" at least 20 bytes (203 "info hash too
//    short"); announce_peer "token" a string (203 "Token invalid.") and
//    "port" an integer; other names 204 "Unknown query type."; a missing
//    key or wrong type 203 "Malformed packet: " and the lookup or type
//    error's text;
//  - any fault of an "e" message is DROP: errors are never answered.
Verdict read(const char* data, size_t size, const HashString& own_id, size_t transaction_size, Message* message);

// The writers put one datagram at out, which has room for size bytes, and
// return its length, or 0 when it would not fit. Every message carries our
// "v". write_query throws internal_error for QUERY_UNKNOWN.
struct QueryArguments {
  HashString target;     // find_node
  HashString info_hash;  // get_peers, announce_peer
  std::string token;     // announce_peer
  uint16_t port = 0;     // announce_peer: our listening port
};
size_t write_query(char* out, size_t size, const std::string& transaction, query_type query, const HashString& own_id,
                   const QueryArguments& arguments);

// A reply with our id and, when given, "nodes" (compact nodes), "token"
// and "values" (compact peers, one string each).
struct ReplyFields {
  const std::string* nodes = nullptr;
  const std::string* token = nullptr;
  const std::vector<std::string>* values = nullptr;
};
size_t write_reply(char* out, size_t size, const std::string& transaction, const HashString& own_id,
                   const ReplyFields& fields);

// An error reply: "e" the code and the text.
size_t write_error(char* out, size_t size, const std::string& transaction, int code, const std::string& text);

}  // namespace krpc_wire

}  // namespace vandrel

#endif
