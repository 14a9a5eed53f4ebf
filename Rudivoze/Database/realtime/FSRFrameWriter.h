// FSRFrameWriter: the outgoing half of the websocket frame layer. Every frame
// is final (messages are never fragmented) and masked with a fresh key from
// the system's secure random source (drawn a batch at a time per thread), as
// a client must send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class FSRFrameWriter {
 public:
  // Appends one masked frame to `out`. Header: 2 bytes up to 125 payload
  // bytes, 4 up to 65535, 10 above; then the 4-byte key and the payload.
  static void appendFrame(std::string& out, uint8_t opcode, std::string_view payload);
  // Same with a given key (tests and benchmarks).
  static void appendFrame(std::string& out, uint8_t opcode, std::string_view payload,
                          const uint8_t mask[4]);
  // Same, unmasked (the form a server sends); for tests and the fuzz corpus.
  static void appendUnmaskedFrame(std::string& out, uint8_t opcode, std::string_view payload,
                                  bool fin = true);
  // XORs `n` bytes with the key, starting at key position `offset` (mod 4).
  static void applyMask(uint8_t* data, size_t n, const uint8_t mask[4], uint64_t offset = 0);
};
