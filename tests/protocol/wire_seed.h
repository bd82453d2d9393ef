#ifndef VANDREL_TESTS_PROTOCOL_WIRE_SEED_H
#define VANDREL_TESTS_PROTOCOL_WIRE_SEED_H

// A seed of the test's own on the plaintext peer wire: it connects to the
// download's listening port, sends its handshake, a bitfield and an
// unchoke, and answers each request as the test's policy says: with the
// torrent's bytes, with those bytes inverted (data that fails the piece
// hash), or not at all. The test's loop drives it through pump(), so it
// needs no thread; it never blocks on its socket, so a download that is
// slow to read cannot stall the loop.

#include <cerrno>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "protocol/handshake_support.h"
#include "transfer/piece.h"

namespace handshake_test {

// The bitfield of a torrent of size chunks with the chunks given.
inline std::string
chunk_bits(uint32_t size, const std::vector<uint32_t>& chunks) {
  std::string bits((size + 7) / 8, '\0');
  for (uint32_t index : chunks)
    bits[index / 8] = char(bits[index / 8] | 0x80 >> index % 8);
  return bits;
}

class WireSeed {
public:
  enum Answer { answer_right, answer_corrupt, answer_none };
  typedef std::function<Answer(const vandrel::Piece&)> policy_type;

  // Connects from the loopback address source (host order) to
  // 127.0.0.1:port and sends the handshake for info_hash with the peer id
  // id, the bitfield bits and an unchoke. data is the torrent's bytes in
  // chunks of piece_length; it must outlive the seed.
  WireSeed(uint32_t source, uint16_t port, const std::string& info_hash, const std::string& bits,
           const std::string& data, uint32_t piece_length, policy_type policy, const std::string& id = peer_id)
      : m_peer(RawPeer::connect_from(source, port)),
        m_data(data),
        m_pieceLength(piece_length),
        m_policy(std::move(policy)) {
    m_out = wire_handshake(info_hash, id) + wire_bitfield(bits) + wire_message(1);
    flush();
  }

  // Takes in what arrived, answers the requests among it, and sends what
  // the socket accepts.
  void pump() {
    m_peer.pump();

    // The download's handshake comes first.
    if (m_at == 0 && m_peer.received().size() >= 68)
      m_at = 68;

    if (m_at != 0)
      for (const std::string& message : take_wire_messages(m_peer.received(), &m_at))
        if (message.size() == 13 && message[0] == 6)
          answer(vandrel::Piece(wire_be32_at(message, 1), wire_be32_at(message, 5), wire_be32_at(message, 9)));

    flush();
  }

  // Chokes the download, which then gives up the requests it made.
  void choke() { send(wire_message(0)); }

  // Sends bytes of the test's own after what was queued.
  void send(const std::string& bytes) {
    m_out += bytes;
    flush();
  }

  // The download closed the connection.
  bool closed() const { return m_peer.closed(); }

  // The requests answered so far, in order, and how.
  const std::vector<std::pair<vandrel::Piece, Answer>>& answered() const { return m_answered; }

private:
  void answer(const vandrel::Piece& piece) {
    Answer how = m_policy(piece);

    if (how == answer_none)
      return;

    std::string bytes = m_data.substr(size_t(piece.index()) * m_pieceLength + piece.offset(), piece.length());
    if (how == answer_corrupt)
      for (char& c : bytes)
        c = char(~c);

    m_out += be32(9 + piece.length()) + "\x07" + be32(piece.index()) + be32(piece.offset()) + bytes;
    m_answered.emplace_back(piece, how);
  }

  // Sends what the socket takes now; a connection the download closed
  // takes nothing more.
  void flush() {
    while (!m_out.empty()) {
      ssize_t n = ::send(m_peer.fd(), m_out.data(), m_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (n <= 0) {
        m_out.clear();
        return;
      }
      m_out.erase(0, size_t(n));
    }
  }

  RawPeer m_peer;
  const std::string& m_data;
  uint32_t m_pieceLength;
  policy_type m_policy;
  size_t m_at = 0;    // where the unread messages start in what was received; 0 before the handshake
  std::string m_out;  // bytes not sent yet
  std::vector<std::pair<vandrel::Piece, Answer>> m_answered;
};

}  // namespace handshake_test

#endif
