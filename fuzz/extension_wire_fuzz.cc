// Feeds arbitrary bytes to the readers of the extension payloads and checks
// what they make of them. The first byte chooses the reader: even, the
// bytes are an extension handshake, parsed as bencode and read; odd, they
// are a ut_metadata message. A message read as a request, data or reject
// says where its dictionary ends within the bytes, and written again from
// what was read, it reads back the same.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "protocol/extension_wire.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace wire = vandrel::extension_wire;

static void
check_handshake(const std::string& bytes) {
  vandrel::Object root;
  std::istringstream in(bytes);
  in >> root;
  if (!in.fail() && root.is_map())
    wire::read_handshake(root);
}

static void
check_metadata(const std::string& bytes) {
  const wire::MetadataMessage m = wire::read_ut_metadata(bytes.data(), uint32_t(bytes.size()));
  if (m.type == wire::metadata_type::invalid || m.type == wire::metadata_type::unknown)
    return;
  if (m.data_offset > bytes.size())
    std::abort();

  std::string again;
  if (m.type == wire::metadata_type::request)
    again = wire::write_metadata_request(m.piece);
  else if (m.type == wire::metadata_type::reject)
    again = wire::write_metadata_reject(m.piece);
  else if (m.total_size >= 0 && m.total_size <= UINT32_MAX)
    again = wire::write_metadata_data(m.piece, uint32_t(m.total_size), bytes.data() + m.data_offset,
                                      uint32_t(bytes.size() - m.data_offset));
  else
    return;

  const wire::MetadataMessage back = wire::read_ut_metadata(again.data(), uint32_t(again.size()));
  if (back.type != m.type || back.piece != m.piece ||
      (m.type == wire::metadata_type::data &&
       (back.total_size != m.total_size || again.size() - back.data_offset != bytes.size() - m.data_offset)))
    std::abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > wire::max_metadata_message_length + 1)
    return 0;

  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    check_handshake(bytes);
  else
    check_metadata(bytes);
  return 0;
}
