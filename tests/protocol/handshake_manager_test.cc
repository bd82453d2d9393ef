/*
 * Exercises the manager of running handshakes: which accepted sockets it takes in, what it drops
 * when a download stops, and which misuse it answers with internal_error. The tests compare three
 * views that must agree, namely the manager's list of handshakes, the connection manager's count
 * of open sockets and the handshake log. Sockets are real loopback ones, and the remote ends stay
 * with the test so that it can see them being closed. Handshakes left at the end of a test are
 * removed with clear(), which must also bring the socket count back down.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

#include "protocol/handshake.h"
#include "protocol/handshake_manager.h"
#include "protocol/handshake_support.h"
#include "support/error_text.h"
#include "vandrel/connection_list.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

class HandshakeManagerTest : public HandshakeTest {
protected:
  // A connected pair whose accepted end is handed to the manager, which
  // owns it from then on; the test keeps the remote end.
  struct Accepted {
    int local;
    ulex::socket_address address;
  };

  // Connecting before accepting works in one thread because the kernel completes the connection in
  // the listener's backlog. The caller owns *remote.
  Accepted accept_one(loopback::Listener& listener, RawPeer** remote) {
    *remote = new RawPeer(loopback::connect_to(listener.port()));
    Accepted a;
    socklen_t length = sizeof(a.address);
    a.local = ::accept(listener.fd, a.address.c_sockaddr(), &length);
    return a;
  }
};

}  // namespace

// The accept handler turns a socket away, closing it, when no socket may be
// opened or the filter refuses the address; nothing is logged then.
TEST_F(HandshakeManagerTest, IncomingSocketsNeedRoomAndTheFilter) {
  loopback::Listener listener;

  // The accepted case comes last because its handshake stays in the manager, and the refused cases
  // expect a size of 0.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool accepted;
  } cases[] = {
    {"no room", [&] { connections()->set_max_size(connections()->size()); }, false},
    {"filtered", [&] { connections()->set_filter([](const sockaddr*) { return uint32_t(0); }); }, false},
    {"accepted", [] {}, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before setup runs, since the first case lowers the limit to the current size, 0, and
    // the later cases need the room back.
    const uint32_t max_size = connections()->max_size();
    c.setup();

    RawPeer* remote;
    Accepted a = accept_one(listener, &remote);
    std::unique_ptr<RawPeer> owner(remote);
    handshakes()->add_incoming(SocketFd(a.local), a.address);

    if (c.accepted) {
      EXPECT_EQ(m_log, (Log{{incoming, ce_none, false}}));
      EXPECT_EQ(handshakes()->size(), 1u);
      EXPECT_TRUE(handshakes()->find(a.address));
      // No info hash has been read yet, so the handshake counts under the null download.
      EXPECT_EQ(handshakes()->size_info(nullptr), 1u);
      EXPECT_EQ(connections()->size(), 1u);
      EXPECT_EQ((*handshakes()->begin())->state(), Handshake::READ_INFO);
    } else {
      // fcntl fails on a closed descriptor. This relies on nothing having opened a new one under
      // the same number in between.
      EXPECT_EQ(::fcntl(a.local, F_GETFD), -1);
      EXPECT_TRUE(wait_closed(*remote));
      EXPECT_TRUE(m_log.empty());
      EXPECT_EQ(handshakes()->size(), 0u);
      EXPECT_EQ(connections()->size(), 0u);
    }

    connections()->set_max_size(max_size);
    connections()->set_filter(ConnectionManager::slot_filter_type());
  }

  handshakes()->clear();
  EXPECT_EQ(handshakes()->size(), 0u);
  EXPECT_EQ(connections()->size(), 0u);
}

// Stopping a download ends its handshakes, outgoing and incoming, without
// log entries; an incoming one whose download is not yet known stays.
TEST_F(HandshakeManagerTest, StoppingADownloadEndsItsHandshakes) {
  start_download(false);
  loopback::Listener listener;

  add_peer(listener.port());
  RawPeer known(RawPeer::connect_from(INADDR_LOOPBACK + 1, m_port));
  known.send(wire_handshake(info_hash(), peer_id));
  RawPeer unknown(RawPeer::connect_from(INADDR_LOOPBACK + 2, m_port));
  ASSERT_TRUE(run_until([&] { return record(INADDR_LOOPBACK + 1) != nullptr && handshakes()->size() == 3; }));

  EXPECT_EQ(handshakes()->size_info(main()), 2u);
  EXPECT_EQ(handshakes()->size_info(nullptr), 1u);
  // Three handshakes and the listening socket; after the stop, unknown and the listening socket
  // remain.
  EXPECT_EQ(connections()->size(), 4u);
  const size_t logged = m_log.size();

  m_download.stop();
  EXPECT_EQ(handshakes()->size(), 1u);
  EXPECT_EQ(handshakes()->size_info(main()), 0u);
  EXPECT_FALSE(any_record_connected());
  EXPECT_EQ(connections()->size(), 2u);
  EXPECT_EQ(m_log.size(), logged);
  EXPECT_TRUE(wait_closed(known));

  // A stopped download starts no new handshake.
  record()->set_last_handshake(0);
  add_peer(listener.port());
  EXPECT_EQ(handshakes()->size(), 1u);

  handshakes()->clear();
  EXPECT_EQ(connections()->size(), 1u);
  EXPECT_TRUE(wait_closed(unknown));
}

TEST_F(HandshakeManagerTest, InvariantViolations) {
  start_download(false);
  // Built with the manager but never added to it, so the calls below that take it meet a handshake
  // the manager does not hold.
  Handshake stray(SocketFd(), handshakes(), 0);

  EXPECT_EQ(error_text<internal_error>([&] {
              connection_list()->insert(nullptr, SocketFd(), nullptr, stray.encryption()->info(), stray.extensions());
            }),
            "ConnectionList::insert(...) received a NULL pointer.");

  EXPECT_EQ(error_text<internal_error>([&] { handshakes()->erase(&stray); }),
            "HandshakeManager::erase(...) could not find handshake.");
  EXPECT_EQ(error_text<internal_error>([&] { handshakes()->receive_failed(&stray, failed, ce_none); }),
            "HandshakeManager::receive_failed(...) called on an inactive handshake.");
  EXPECT_EQ(error_text<internal_error>([&] { handshakes()->receive_succeeded(&stray); }),
            "HandshakeManager::receive_succeeded(...) called on an inactive handshake.");
  EXPECT_EQ(error_text<internal_error>([&] { stray.event_error(); }),
            "Handshake::event_error() called on an inactive handshake.");
}
