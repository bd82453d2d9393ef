#ifndef VANDREL_PROTOCOL_PROTOCOL_BUFFER_H
#define VANDREL_PROTOCOL_PROTOCOL_BUFFER_H

#include <cstdint>
#include <cstring>

namespace vandrel {

// A fixed buffer of Size bytes for wire data: bytes are appended at the end
// and consumed from the position; the peer wire codec (peer_wire.h) reads
// and writes the messages in it. The operations trust their callers:
// writes must fit behind the end and reads must not pass it.
template <uint32_t Size>
class ProtocolBuffer {
public:
  typedef uint8_t value_type;
  typedef value_type* iterator;
  typedef uint32_t size_type;

  ProtocolBuffer() : m_position(m_buffer), m_end(m_buffer) {}
  ProtocolBuffer(const ProtocolBuffer&) = delete;
  ProtocolBuffer& operator=(const ProtocolBuffer&) = delete;

  // Empties the buffer.
  void reset() { m_position = m_end = m_buffer; }

  iterator begin() { return m_buffer; }
  iterator position() { return m_position; }
  iterator end() { return m_end; }

  static constexpr size_type reserved() { return Size; }
  // Bytes between the position and the end: read but not yet consumed, or
  // written but not yet sent.
  size_type remaining() const { return size_type(m_end - m_position); }
  // Free room behind the end.
  size_type reserved_left() const { return size_type(m_buffer + Size - m_end); }

  void move_position(size_type n) { m_position += n; }
  void move_end(size_type n) { m_end += n; }

  // Moves the unconsumed bytes to the front.
  void move_unused() {
    size_type n = remaining();
    std::memmove(m_buffer, m_position, n);
    m_position = m_buffer;
    m_end = m_buffer + n;
  }

  value_type read_8() { return *m_position++; }

  void write_range(const void* data, size_type n) {
    std::memcpy(m_end, data, n);
    m_end += n;
  }

private:
  value_type m_buffer[Size];
  iterator m_position;
  iterator m_end;
};

}  // namespace vandrel

#endif
