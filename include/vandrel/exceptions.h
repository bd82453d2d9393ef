#ifndef VANDREL_EXCEPTIONS_H
#define VANDREL_EXCEPTIONS_H

// The library's exception tree. Catch internal_error for broken invariants,
// local_error for bad client input or local resources, network_error for
// misbehaving remotes (most of which never leave the library).

#include <cstdint>
#include <exception>
#include <string>

#include "vandrel/export.h"

namespace vandrel {

class VANDREL_EXPORT base_error : public std::exception {
public:
  ~base_error() override = default;
};

class VANDREL_EXPORT internal_error : public base_error {
public:
  explicit internal_error(const char* msg) : m_msg(msg) {}
  explicit internal_error(const std::string& msg) : m_msg(msg) {}
  ~internal_error() override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }

private:
  std::string m_msg;
};

class VANDREL_EXPORT local_error : public base_error {
public:
  ~local_error() override = default;
};

class VANDREL_EXPORT input_error : public local_error {
public:
  explicit input_error(const char* msg) : m_msg(msg) {}
  explicit input_error(const std::string& msg) : m_msg(msg) {}
  ~input_error() override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }

private:
  std::string m_msg;
};

class VANDREL_EXPORT bencode_error : public input_error {
public:
  explicit bencode_error(const char* msg) : input_error(msg) {}
  explicit bencode_error(const std::string& msg) : input_error(msg) {}
  ~bencode_error() override = default;
};

class VANDREL_EXPORT storage_error : public local_error {
public:
  explicit storage_error(const char* msg) : m_msg(msg) {}
  explicit storage_error(const std::string& msg) : m_msg(msg) {}
  ~storage_error() override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }

private:
  std::string m_msg;
};

class VANDREL_EXPORT resource_error : public local_error {
public:
  explicit resource_error(const char* msg) : m_msg(msg) {}
  explicit resource_error(const std::string& msg) : m_msg(msg) {}
  ~resource_error() override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }

private:
  std::string m_msg;
};

class VANDREL_EXPORT network_error : public base_error {
public:
  ~network_error() override = default;
};

class VANDREL_EXPORT communication_error : public network_error {
public:
  explicit communication_error(const char* msg) : m_msg(msg) {}
  explicit communication_error(const std::string& msg) : m_msg(msg) {}
  ~communication_error() override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }

private:
  std::string m_msg;
};

// A socket call failed; what() is the system's text for the errno kept,
// looked up when what() is called.
class VANDREL_EXPORT connection_error : public network_error {
public:
  explicit connection_error(int err) : m_errno(err) {}
  ~connection_error() override = default;

  const char* what() const noexcept override;
  int get_errno() const { return m_errno; }

private:
  int32_t m_errno;
};

class VANDREL_EXPORT close_connection : public network_error {
public:
  ~close_connection() override = default;
};

class VANDREL_EXPORT blocked_connection : public network_error {
public:
  ~blocked_connection() override = default;
};

// A failed handshake: type is the handshake log message, error one of the
// connection error codes below.
class VANDREL_EXPORT handshake_error : public network_error {
public:
  handshake_error(int type, int error) : m_type(type), m_error(error) {}
  ~handshake_error() override = default;

  const char* what() const noexcept override { return "Handshake error"; }
  virtual int type() const noexcept { return m_type; }
  virtual int error() const noexcept { return m_error; }

private:
  int32_t m_type;
  int32_t m_error;
};

class VANDREL_EXPORT handshake_succeeded : public network_error {
public:
  ~handshake_succeeded() override = default;
};

// A DHT query to be answered with a KRPC error; msg must be static text.
class VANDREL_EXPORT dht_error : public network_error {
public:
  dht_error(int code, const char* msg) : m_message(msg), m_code(code) {}
  ~dht_error() override = default;

  const char* what() const noexcept override { return m_message; }
  virtual int code() const noexcept { return m_code; }

private:
  const char* m_message;
  int32_t m_code;
};

// Connection error codes reported by handshakes.
enum connection_error_code {
  ce_none = 0,
  ce_not_bittorrent,
  ce_not_accepting_connections,
  ce_duplicate_peer_id,
  ce_unknown_download,
  ce_download_inactive,
  ce_seeder_rejected,
  ce_is_self,
  ce_invalid_value,
  ce_unencrypted_rejected,
  ce_invalid_encryption_method,
  ce_encryption_sync_failed,
  ce_network_error,
  ce_network_unreachable,
  ce_network_timeout,
  ce_invalid_message_order,
  ce_too_many_failed_chunks,
  ce_last
};

// The text of a connection error code; "Unknown error" outside 0 to 16.
VANDREL_EXPORT const char* strerror(int err);

}  // namespace vandrel

#endif
