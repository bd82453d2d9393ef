// What a connection keeps of its handshake's encryption: the flags each
// setter leaves, and the streams going on from where they were handed over.

#include <gtest/gtest.h>

#include <string>

#include "protocol/encryption_info.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

Rc4
stream_of(const std::string& key) {
  return Rc4(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

}  // namespace

TEST(EncryptionInfo, FlagsOfEachSetter) {
  EncryptionInfo info;
  EXPECT_FALSE(info.is_encrypted() || info.is_obfuscated() || info.decrypt_valid());

  info.set_decrypt(stream_of("in"));
  EXPECT_TRUE(info.decrypt_valid());
  EXPECT_FALSE(info.is_encrypted() || info.is_obfuscated());

  info.set_encrypt(stream_of("out"));
  EXPECT_TRUE(info.is_encrypted() && info.is_obfuscated());

  // Plaintext after an encrypted handshake: still obfuscated, no streams.
  info.set_plaintext();
  EXPECT_FALSE(info.is_encrypted() || info.decrypt_valid());
  EXPECT_TRUE(info.is_obfuscated());
  char byte = 0;
  EXPECT_THROW(info.encrypt(&byte, 1), internal_error);
  EXPECT_THROW(info.decrypt(&byte, 1), internal_error);

  EncryptionInfo obfuscated;
  obfuscated.set_obfuscated();
  EXPECT_TRUE(obfuscated.is_obfuscated());
  EXPECT_FALSE(obfuscated.is_encrypted());
}

// The handshake's info is copied into the connection mid-stream: the copy
// continues both streams, and the handshake's own wipe leaves it alone.
TEST(EncryptionInfo, CopiesContinueBothStreams) {
  EncryptionInfo sender;
  EncryptionInfo receiver;
  sender.set_encrypt(stream_of("a to b"));
  receiver.set_decrypt(stream_of("a to b"));

  std::string first = "handshake";
  sender.encrypt(first.data(), first.size());
  receiver.decrypt(first.data(), first.size());
  EXPECT_EQ(first, "handshake");

  EncryptionInfo sending = sender;
  EncryptionInfo receiving = receiver;
  sender.wipe();
  receiver.wipe();

  const std::string message = "piece data";
  std::string wire(message.size(), '\0');
  sending.encrypt(message.data(), wire.data(), message.size());
  EXPECT_NE(wire, message);
  receiving.decrypt(wire.data(), wire.size());
  EXPECT_EQ(wire, message);
}
