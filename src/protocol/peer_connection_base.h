#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_BASE_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_BASE_H

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "bandwidth/choke_manager_node.h"
#include "bandwidth/throttle_node.h"
#include "net/socket_stream.h"
#include "protocol/encryption_info.h"
#include "protocol/peer_chunks.h"
#include "protocol/peer_wire.h"
#include "protocol/protocol_buffer.h"
#include "storage/chunk_handle.h"
#include "transfer/request_list.h"
#include "ulex/timer.h"
#include "vandrel/bitfield.h"
#include "vandrel/peer.h"

namespace vandrel {

class DownloadMain;
class Poll;
class PeerInfo;
class ProtocolExtension;
class Rate;

class BlockTransfer;

// The established connection with one peer of a download, made by the
// download's connection factory from a successful handshake. It speaks the
// peer wire messages: choke and interest, requests and piece data moved
// directly between the socket and the mapped chunks, haves from the
// download's have-queue, cancels and keep-alives.
class PeerConnectionBase : public Peer, public SocketStream {
public:
  typedef ProtocolBuffer<512> Buffer;

  // The types of the last message read and written (m_downLast, m_upLast).
  typedef peer_wire::message_type message_type;
  // The state of one direction.
  // READ_BITFIELD: a bitfield that came after the first message, read as
  // the haves of its newly set bits.
  enum state_type {
    IDLE,
    MSG,
    READ_PIECE,
    READ_SKIP_PIECE,
    READ_EXTENSION,
    WRITE_PIECE,
    WRITE_EXTENSION,
    INTERNAL_ERROR,
    READ_BITFIELD,
    READ_SKIP_MESSAGE  // the rest of a message that is of no use, as a bitfield before the metadata
  };

  // Most requests of the peer kept queued. Peers that have not been told
  // a queue length may ask for much of the torrent at once (16384 requests
  // are seen), so this only guards memory: a peer that asks for more is
  // choked, which discards its queue.
  static constexpr uint32_t max_upload_queue = 1 << 16;
  // Seconds without piece data after which the peer is taken to have
  // dropped every request we have queued at it.
  static constexpr int32_t request_timeout = 20;
  // The window of the connection's up and down rates, in seconds.
  static constexpr int32_t node_rate_span = 30;

  PeerConnectionBase() = default;
  // Cleans up first when the connection list deletes it without clean-up.
  ~PeerConnectionBase() noexcept override;

  // Takes the handshake's socket, which the handshake took out of the poll,
  // and watches it for reading, writing and errors; takes the peer's
  // bitfield (leaving the argument empty; an empty one means no chunks), a
  // copy of the encryption state and the extension object; counts the peer
  // in the chunk statistics; a leech that lacks chunks becomes interested.
  // Throws internal_error "Tried to re-set PeerConnection." when a socket
  // is set already, "PeerConnectionBase::set(...) received bad input." for
  // an invalid one, and for an encrypted connection.
  void initialize(DownloadMain* download, PeerInfo* peer_info, SocketFd fd, Bitfield* bitfield,
                  EncryptionInfo* encryption, ProtocolExtension* extensions);

  // Drops our requests, releases the chunks, uncounts the peer, takes the
  // socket out of the poll, closes and uncounts it; nothing when closed.
  void cleanup() override;

  const Bitfield* bitfield() const override { return m_peerChunks.bitfield(); }
  const EncryptionInfo* encryption() const { return &m_encryption; }
  ProtocolExtension* extensions() { return m_extensions; }
  DownloadMain* download() { return m_download; }

  // Bytes the handshake read past its end, the start of the peer's first
  // message; the message loop reads on from here.
  Buffer* read_buffer() { return &m_readBuffer; }

  // Chunks completed from this time on are to be announced to the peer.
  ulex::timer have_timer() const { return m_haveTimer; }
  void set_have_timer(ulex::timer t) { m_haveTimer = t; }

  PeerChunks* peer_chunks() { return &m_peerChunks; }
  RequestList* request_list() { return &m_requestList; }

  state_type read_state() const { return m_downState; }
  state_type write_state() const { return m_upState; }

  // What the connection is to send of peer exchange at its next write: the
  // download's ut_pex message, and a toggle that turns ut_pex on or off.
  static constexpr int pex_send = 0x01;
  static constexpr int pex_enable = 0x02;
  static constexpr int pex_disable = 0x04;
  int pex_flags() const { return m_pexFlags; }
  void set_pex_flags(int flags) { m_pexFlags = flags; }
  // The peer has ut_pex on: it gave its id for it.
  bool is_peer_pex_enabled() const;

  // The connection's entries in the download's upload choke manager (the
  // peer is interested: queued; we unchoke it: unchoked; snubbed) and
  // download choke manager (we want data: queued; a download slot is
  // granted: unchoked).
  ChokeManagerNode* upload_choke() { return &m_upChoke; }
  ChokeManagerNode* download_choke() { return &m_downChoke; }

  // Called by the upload choke manager: chokes (true) or unchokes the
  // peer; the message goes out at the next write. Returns true. Throws
  // internal_error "PeerConnectionBase::receive_upload_choke(...) already
  // set to the same state." when nothing changes.
  bool receive_upload_choke(bool choke);
  // Called by the download choke manager: takes (false) or gives up a
  // download slot. Taking one makes us interested and requests go out;
  // giving it up while the peer unchokes us makes us not interested.
  // False when it was given up while the peer chokes us: the connection
  // then no longer waits for a slot. Throws internal_error
  // "PeerConnectionBase::receive_download_choke(...) already set to the
  // same state." when nothing changes.
  bool receive_download_choke(bool choke);

  // Snubs the peer (it is choked and gets no upload slot) or ends that; an
  // interested peer queues for a slot again.
  void set_upload_snubbed(bool snubbed);

  // Whether a request may be sent now: we hold a download slot, are
  // interested and unchoked.
  bool should_request() const;
  // Writes requests for delegated blocks while the pipe and the write
  // buffer have room. True when it is worth trying again at the next write:
  // requests were written, or the buffer had no room for them. When the
  // delegator has no block for the peer and the peer has no chunk in
  // transfer, the peer has nothing we lack and we lose interest in it;
  // nothing else ends that interest, for it comes back only with a have.
  bool try_request_pieces();

  // A request from the peer: queued unless we choke the peer, it is a
  // duplicate or longer than peer_wire::max_block_length. A request past
  // max_upload_queue chokes the peer.
  void read_request_piece(const Piece& piece);
  // Drops the first identical queued request.
  void read_cancel_piece(const Piece& piece);
  // Withdraws one of our requests: a cancel is sent unless it is being
  // received, and requests are tried again. Throws internal_error on a
  // closed connection.
  void cancel_transfer(BlockTransfer* transfer);
  // The block cancel hook: routes to the transfer's connection.
  static void cancel_transfer_hook(BlockTransfer* transfer);

  // A ut_metadata message to send, each on its own after what is queued.
  void queue_metadata_message(std::shared_ptr<const std::string> payload);
  size_t queued_metadata_messages() const { return m_metadataQueue.size(); }

  // Puts the socket into the poll's write set unless the write side is busy
  // (and so in it already).
  void write_insert_poll_safe();

  // Blocks of the download are free to fetch again (a chunk failed its
  // hash, or a peer dropped requests): requests are tried at the next write.
  void receive_requests_wanted();

  // Called every few seconds by the download: gives up the requests the
  // peer dropped (passed over since the previous call, or all of them after
  // request_timeout seconds without piece data), so that their blocks are
  // requested again, and tries to request more. True when requests were
  // given up.
  bool check_requests();

  // Called every two minutes by the download: false when the peer has been
  // silent for more than 240 seconds (the caller removes it); otherwise a
  // keep-alive when the write side is idle.
  bool receive_keepalive();

  // The read and write loops; a failure removes the connection (see the
  // .cc for the reactions). Throw internal_error for other library errors.
  void event_read() override;
  void event_write() override;
  // Erases the connection from its download's list.
  void event_error() override;

  // Decodes and acts on one message from the read buffer; false when it
  // is incomplete or switched the read side to piece data or a late
  // bitfield. Throws communication_error "PeerConnection::read_message()
  // got an invalid message length." and "Received unsupported message
  // type." for what the decoder refuses.
  bool read_message();

protected:
  // True for a connection that only uploads: it ignores chokes, keeps no
  // interest in the peer, refuses piece data and keeps no seeders.
  virtual bool is_seed_connection() const { return false; }

  // The hooks of initial seeding; the other types do nothing.
  // The peer announced chunk index, now counted: true when the have was
  // handled, so that a peer that completes is kept.
  virtual bool receive_seen_chunk(uint32_t) { return false; }
  // Writes at most one have into buffer, which has room for it; true when
  // one was written.
  virtual bool offer_chunk(Buffer*) { return false; }
  // Whether the request at the front of the upload queue may be served
  // now; a refused one is dropped.
  virtual bool should_upload(const Piece&) { return true; }

  // Takes the peer's upload slot or its place in the queue away, as a
  // choke by the upload manager would.
  void lose_upload_slot();

private:
  // The public handle answers from the members.
  friend class Peer;

  void read_loop();
  void write_loop();
  void handle_error(bool reading);
  void set_up_interested(bool interested);
  // Not interested any more, and no longer waiting for a download slot.
  void lose_download_interest();

  void read_have_chunk(uint32_t index);
  // The peer's newly announced chunk index is one to ask of it: one the
  // chunk selector wants (which notes it among the peer's candidates), or
  // one in transfer.
  bool is_chunk_to_ask(uint32_t index);
  // Takes the bitfield bytes in the read buffer, and when they are all
  // taken, true.
  bool read_late_bitfield();
  // Takes the bytes of the message being skipped; true when all are taken.
  bool read_skip_message();
  // What a download without metadata does with a message: false when it
  // ignores it. Throws communication_error for piece data, never asked for.
  bool is_message_for_metadata_fetch(const peer_wire::Message& message);
  // The piece header is consumed; piece holds its index, offset and the
  // data's length.
  bool read_piece(const Piece& piece);
  void fill_write_buffer();
  void write_choke_change();
  // Encrypts what the write buffer gained since the last call, on an
  // encrypted connection.
  void settle_write_buffer();
  // The socket's read, decrypted on an encrypted connection.
  uint32_t read_decrypted(void* buffer, uint32_t length);
  uint32_t up_encrypted(uint32_t left);
  void fill_leech_messages();

  // Queues an extension message of type (ProtocolExtension's): its header
  // goes into the write buffer and the payload, shared, follows from
  // WRITE_EXTENSION; the buffer lives while the connection sends from it.
  void write_prepare_extension(int type, std::shared_ptr<const std::string> payload);
  // Sends what is left of the payload; true when all of it is out.
  bool up_extension();
  // Takes the extension message's payload from the read buffer and the
  // socket; true, with the message handled, when all of it is there.
  bool down_extension();
  bool read_extension_message(uint8_t extension, uint32_t length);
  // Queues the toggle or the ut_pex message the pex flags ask for; true
  // when one was queued.
  bool send_pex_message();
  void write_prepare_piece();
  void load_up_chunk();
  bool up_chunk();

  bool down_chunk_start(const Piece& piece);
  bool down_chunk();
  bool down_chunk_skip();
  uint32_t down_chunk_process(const void* data, uint32_t length);
  void down_chunk_skip_process(const void* data, uint32_t length);
  bool down_chunk_from_buffer();
  void down_chunk_finished();
  void up_chunk_release();
  void down_chunk_release();
  bool is_download_complete() const;

  // The quota the list grants the node now; at 0 the socket leaves the
  // poll set of its direction (remove) until the list reactivates the node.
  uint32_t take_quota(ThrottleList* list, ThrottleNode* node, void (Poll::*remove)(Event*));
  // Counts bytes of piece data moved through the node: as used of its
  // list's quota, and in rate, the download's rate of that direction.
  void count_piece_data(ThrottleList* list, ThrottleNode* node, Rate* rate, uint32_t bytes);

  // The chunk at index from the download's chunk list, writable for the
  // data we receive, else readable. Throws storage_error "File chunk write
  // error: <cause>." or "File chunk read error: <cause>" when the list
  // cannot give it.
  ChunkHandle get_chunk(uint32_t index, bool writable);

  typedef std::tuple<uint32_t, uint32_t, uint32_t> request_key;

  DownloadMain* m_download = nullptr;
  Buffer m_readBuffer;
  Buffer m_writeBuffer;
  uint32_t m_writeSettled = 0;  // write buffer bytes before this offset are encrypted or need not be

  // Piece data of an encrypted connection on its way out: the bytes from
  // m_encryptPosition to m_encryptEnd are the piece's next, encrypted.
  static constexpr uint32_t encrypt_buffer_size = 16384;
  std::unique_ptr<uint8_t[]> m_encryptBuffer;
  uint32_t m_encryptPosition = 0;
  uint32_t m_encryptEnd = 0;
  state_type m_downState = IDLE;
  state_type m_upState = IDLE;
  uint8_t m_downLast = peer_wire::NONE;
  uint8_t m_upLast = peer_wire::NONE;
  PeerChunks m_peerChunks;
  ThrottleList* m_downThrottle = nullptr;
  ThrottleList* m_upThrottle = nullptr;
  ThrottleNode m_downNode{node_rate_span};
  ThrottleNode m_upNode{node_rate_span};
  std::set<request_key> m_uploadKeys;
  RequestList m_requestList;
  ChunkHandle m_downChunk;
  ChunkHandle m_upChunk;
  Piece m_upPiece;
  uint32_t m_stallCount = 0;
  uint32_t m_bitfieldOffset = 0;  // bytes of a late bitfield taken so far
  uint32_t m_skipLeft = 0;        // bytes of a skipped message still to come
  bool m_downInterested = false;
  bool m_upInterested = false;
  bool m_downUnchoked = false;
  bool m_sendChoked = false;
  bool m_sendInterested = false;
  bool m_tryRequest = true;
  ChokeManagerNode m_upChoke;    // its unchoked: we unchoke the peer
  ChokeManagerNode m_downChoke;  // its unchoked: a download slot is ours
  ulex::timer m_timeLastRead;
  ulex::timer m_timePieceData;  // last piece data read, or requests sent to an empty pipe
  EncryptionInfo m_encryption;
  ProtocolExtension* m_extensions = nullptr;
  std::shared_ptr<const std::string> m_extensionPayload;  // the extension message being written
  uint32_t m_extensionOffset = 0;
  bool m_extensionUnencrypted = false;  // still to be encrypted on an encrypted connection
  int m_pexFlags = 0;
  std::deque<std::shared_ptr<const std::string>> m_metadataQueue;
  ulex::timer m_haveTimer;
};

}  // namespace vandrel

#endif
