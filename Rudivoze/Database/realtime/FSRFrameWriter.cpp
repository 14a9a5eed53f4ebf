#include "Rudivoze/Database/realtime/FSRFrameWriter.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

size_t appendHeader(std::string& out, uint8_t opcode, size_t n, bool masked, bool fin) {
  uint8_t header[10];
  size_t len;
  header[0] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (n <= 125) {
    header[1] = static_cast<uint8_t>(maskBit | n);
    len = 2;
  } else if (n <= 65535) {
    header[1] = maskBit | 126;
    header[2] = static_cast<uint8_t>(n >> 8);
    header[3] = static_cast<uint8_t>(n);
    len = 4;
  } else {
    header[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(uint64_t(n) >> (56 - 8 * i));
    len = 10;
  }
  out.append(reinterpret_cast<const char*>(header), len);
  return len;
}

}  // namespace

void FSRFrameWriter::applyMask(uint8_t* data, size_t n, const uint8_t mask[4], uint64_t offset) {
  uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + i) & 3];
  uint64_t k;
  std::memcpy(&k, key, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] ^= key[i & 7];
}

namespace {

// Masking keys come from the secure random source a batch at a time: one
// call per frame costs more than the frame. A forked child drops what it
// inherited, so it never sends the keys its parent sends.
std::atomic<uint64_t> g_forkGeneration{0};

struct MaskKeys {
  static constexpr size_t kBatch = 256;
  uint8_t bytes[kBatch];
  size_t used = kBatch;
  uint64_t generation = 0;

  void next(uint8_t mask[4]) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
      return true;
    }();
    (void)registered;
    const uint64_t current = g_forkGeneration.load();
    if (used + 4 > kBatch || generation != current) {
      // A client must mask with keys a peer cannot predict; without a
      // working random source nothing may be sent at all.
      if (RAND_bytes(bytes, int(kBatch)) != 1) std::abort();
      used = 0;
      generation = current;
    }
    std::memcpy(mask, bytes + used, 4);
    std::memset(bytes + used, 0, 4);
    used += 4;
  }
};

}  // namespace

void FSRFrameWriter::appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  thread_local MaskKeys keys;
  uint8_t mask[4];
  keys.next(mask);
  appendFrame(out, opcode, payload, mask);
}

void FSRFrameWriter::appendFrame(std::string& out, uint8_t opcode, std::string_view payload,
                                 const uint8_t mask[4]) {
  out.reserve(out.size() + payload.size() + 14);
  appendHeader(out, opcode, payload.size(), true, true);
  out.append(reinterpret_cast<const char*>(mask), 4);
  const size_t start = out.size();
  out.append(payload);
  applyMask(reinterpret_cast<uint8_t*>(out.data()) + start, payload.size(), mask, 0);
}

void FSRFrameWriter::appendUnmaskedFrame(std::string& out, uint8_t opcode, std::string_view payload,
                                         bool fin) {
  appendHeader(out, opcode, payload.size(), false, fin);
  out.append(payload);
}
