// Little-endian 32-bit integers in a byte buffer, the pipe's byte order: its length prefixes and
// the message type at the start of every payload, read before the payload's size is known.
// Written byte by byte, so that they hold on any host and at any alignment. Records of a fixed
// layout are packed structs of their own (qos/qel_qos_report.h, ipc/channel_messages.h).
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>

namespace base {

// The 4 bytes at `bytes`.
inline uint32_t ReadLe32(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Puts `value` into the 4 bytes at `bytes`.
inline void WriteLe32(void* bytes, uint32_t value) {
  auto* p = static_cast<unsigned char*>(bytes);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace base
