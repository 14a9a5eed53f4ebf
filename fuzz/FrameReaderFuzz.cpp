// Fuzzes the websocket frame reader and writer.
//
// Input: byte 0 picks the options (size cap, masked frames accepted), byte 1
// seeds the piece sizes, the rest is the byte stream. Checks:
//  - the events do not depend on how the stream is cut into pieces;
//  - no message is larger than the cap; every text message is valid UTF-8;
//  - nothing is delivered after a protocol error, which comes at most once;
//  - a frame the writer makes from the stream reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Rudivoze/Database/realtime/FSRFrameReader.h"
#include "Rudivoze/Database/realtime/FSRFrameWriter.h"
#include "fuzz/FuzzTarget.h"

namespace fuzz_frame_reader {

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0)
      n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      n = 3, cp = c & 0x07;
    else
      return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct Recorder : FSRFrameReader::Delegate {
  size_t cap = 0;
  bool errored = false;
  std::vector<std::string> events;
  void onMessage(bool isText, std::string payload) override {
    if (errored) std::abort();
    if (payload.size() > cap) std::abort();
    if (isText && !validUtf8(payload)) std::abort();
    events.push_back((isText ? "t" : "b") + payload);
  }
  void onControlFrame(uint8_t opcode, std::string payload) override {
    if (errored) std::abort();
    if (payload.size() > 125) std::abort();
    events.push_back("c" + std::to_string(opcode) + payload);
  }
  void onProtocolError(int code, std::string reason) override {
    if (errored) std::abort();
    errored = true;
    events.push_back("e" + std::to_string(code) + reason);
  }
};

}  // namespace fuzz_frame_reader

MORVI_FUZZ_TARGET(frame_reader) {
  using fuzz_frame_reader::Recorder;
  if (size < 2) return 0;
  const size_t cap = size_t(1) << (4 + (data[0] & 0x0F));  // 16 B .. 512 KiB
  const bool masked = (data[0] & 0x10) != 0;
  unsigned seed = data[1];
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;

  Recorder whole, pieces;
  whole.cap = pieces.cap = cap;
  FSRFrameReader a(&whole, cap, masked), b(&pieces, cap, masked);
  a.consume(stream, n);
  size_t at = 0;
  while (at < n) {
    seed = seed * 1103515245u + 12345u;
    size_t len = 1 + (seed >> 16) % 7;
    if (len > n - at) len = n - at;
    b.consume(stream + at, len);
    at += len;
  }
  if (whole.events != pieces.events) std::abort();

  // Writer round trip: the stream as one payload, masked with a fixed key.
  const uint8_t key[4] = {data[0], data[1], 0x5A, 0xA5};
  std::string frame;
  FSRFrameWriter::appendFrame(frame, FSRFrameReader::kBinary,
                              std::string(reinterpret_cast<const char*>(stream), n), key);
  Recorder back;
  back.cap = n + 1;
  FSRFrameReader c(&back, n + 1, true);
  c.consume(frame);
  if (back.events.size() != 1 ||
      back.events[0] != "b" + std::string(reinterpret_cast<const char*>(stream), n))
    std::abort();
  return 0;
}
