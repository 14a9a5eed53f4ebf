/*
 * Parses websocket frames as a state machine over three stages: base header, extended header and
 * payload. consume() gathers header bytes until the current piece is complete, the parse functions
 * check it, takePayload() stores and unmasks the bytes, and finishFrame() delivers a result or
 * leaves the message open for its next fragment. Control payloads have their own buffer, so they
 * do not disturb a half-built message. Errors go through fail(), which sets stopped_, the flag
 * that ends the loop.
 */
#include "Rudivoze/Database/realtime/FSRFrameReader.h"

#include <cstdio>
#include <cstring>

#include "Rudivoze/Database/realtime/FSRFrameWriter.h"

namespace {

// Incremental UTF-8 check. The state packs the continuation bytes still
// expected (bits 16..23) and the allowed range of the next one (lo in bits
// 0..7, hi in bits 8..15); 0 means "between characters". Overlong forms,
// surrogates and code points above U+10FFFF are refused at the first byte that
// shows them, so a partial character at the end of a fragment is kept only
// when it can still become valid.
constexpr uint32_t kUtf8Reject = 0xFFFFFFFFu;

// Lead byte E2, for example, gives packState(2, 0x80, 0xBF) = 0x2BF80: two bytes to come, the next
// one within 80..BF.
inline uint32_t packState(uint32_t need, uint32_t lo, uint32_t hi) {
  return (need << 16) | (hi << 8) | lo;
}

// Returns the state to pass in with the next chunk, so a character may be split between calls: E2
// returns 0x2BF80, a following 82 gives 0x1BF80, and AC brings it back to 0. kUtf8Reject is final
// and must not be passed in again.
uint32_t utf8Step(uint32_t state, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (state == 0) {
      // Fast path over ASCII, eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Every non-ASCII byte has its top bit set, so one test covers eight bytes whatever the
        // byte order. The memcpy allows for an unaligned address.
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i >= n) break;
      uint8_t c = p[i++];
      if (c < 0x80) continue;
      // Four lead bytes narrow the range of the second byte: E0 (from A0) and F0 (from 90) shut
      // out overlong forms, ED (to 9F) surrogates, and F4 (to 8F) code points above U+10FFFF. ED
      // A0 is thus refused at A0, without waiting for a third byte.
      if (c >= 0xC2 && c <= 0xDF)
        state = packState(1, 0x80, 0xBF);
      else if (c == 0xE0)
        state = packState(2, 0xA0, 0xBF);
      else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        state = packState(2, 0x80, 0xBF);
      else if (c == 0xED)
        state = packState(2, 0x80, 0x9F);
      else if (c == 0xF0)
        state = packState(3, 0x90, 0xBF);
      else if (c >= 0xF1 && c <= 0xF3)
        state = packState(3, 0x80, 0xBF);
      else if (c == 0xF4)
        state = packState(3, 0x80, 0x8F);
      else
        return kUtf8Reject;
    } else {
      uint8_t c = p[i++];
      uint32_t lo = state & 0xFF, hi = (state >> 8) & 0xFF, need = state >> 16;
      if (c < lo || c > hi) return kUtf8Reject;
      state = need == 1 ? 0 : packState(need - 1, 0x80, 0xBF);
    }
  }
  return state;
}

constexpr const char* kInvalidUtf8 = "Text frames must be valid UTF-8";

}  // namespace

FSRFrameReader::FSRFrameReader(Delegate* delegate, size_t maxMessageSize, bool acceptMaskedFrames)
    : delegate_(delegate), maxMessageSize_(maxMessageSize), acceptMasked_(acceptMaskedFrames) {}

void FSRFrameReader::fail(int code, const std::string& reason) {
  if (stopped_) return;
  // Set before the delegate is called, so a second failure reports nothing and a nested consume()
  // returns false at once.
  stopped_ = true;
  message_.clear();
  message_.shrink_to_fit();
  control_.clear();
  delegate_->onProtocolError(code, reason);
}

bool FSRFrameReader::consume(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (!stopped_) {
    if (stage_ == Stage::Payload) {
      size_t n = static_cast<size_t>(payloadRemaining_ < size - pos ? payloadRemaining_
                                                                    : uint64_t(size - pos));
      if (n > 0) {
        takePayload(data + pos, n);
        pos += n;
        // Invalid UTF-8 in these bytes has stopped the reader, so the frame must not be finished.
        if (stopped_) break;
      }
      if (payloadRemaining_ == 0) {
        finishFrame();
        continue;
      }
      break;  // need more bytes
    }
    // Header bytes: take what is missing of the current header piece.
    size_t want = headerNeed_ - headerHave_;
    size_t n = want < size - pos ? want : size - pos;
    std::memcpy(header_ + headerHave_, data + pos, n);
    headerHave_ += n;
    pos += n;
    if (headerHave_ < headerNeed_) break;
    if (stage_ == Stage::Header) {
      if (!parseBaseHeader()) break;
    } else if (!parseExtendedHeader()) {
      break;
    }
  }
  return !stopped_;
}

bool FSRFrameReader::parseBaseHeader() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  if (b0 & 0x70) {
    fail(1002, "Server used RSV bits");
    return false;
  }
  uint8_t opcode = b0 & 0x0F;
  const bool control = opcode >= 8;
  if (!control) {
    if (opcode != 0 && messageFrames_ > 0) {
      fail(1002, "all data frames after the initial data frame must have opcode 0");
      return false;
    }
    if (opcode == 0 && messageFrames_ == 0) {
      fail(1002, "cannot continue a message");
      return false;
    }
    // From here on a continuation frame carries the opcode its message began with.
    if (opcode == 0) opcode = messageOpcode_;
  }
  if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
    char reason[48];
    std::snprintf(reason, sizeof reason, "Unknown opcode %u", unsigned(opcode));
    fail(1002, reason);
    return false;
  }
  fin_ = (b0 & 0x80) != 0;
  opcode_ = opcode;
  controlFrame_ = control;
  masked_ = (b1 & 0x80) != 0;
  payloadLength_ = b1 & 0x7F;
  if (masked_ && !acceptMasked_) {
    fail(1002, "Client must receive unmasked data");
    return false;
  }
  // A masked frame with length marker 127 needs 8 + 4 = 12 more bytes, which makes headerNeed_ 14,
  // the full size of header_.
  size_t extra = (payloadLength_ == 127 ? 8 : payloadLength_ == 126 ? 2 : 0) + (masked_ ? 4 : 0);
  if (extra == 0) return frameHeaderComplete();
  stage_ = Stage::ExtendedHeader;
  headerNeed_ = 2 + extra;
  return true;
}

bool FSRFrameReader::parseExtendedHeader() {
  size_t at = 2;
  if (payloadLength_ == 126) {
    // The most significant byte comes first: 01 00 means 256.
    payloadLength_ = (uint64_t(header_[2]) << 8) | header_[3];
    at = 4;
  } else if (payloadLength_ == 127) {
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | header_[2 + i];
    payloadLength_ = len;
    at = 10;
  }
  if (masked_) std::memcpy(mask_, header_ + at, 4);
  return frameHeaderComplete();
}

bool FSRFrameReader::frameHeaderComplete() {
  // Made ready for the next frame right away, since an empty frame is finished within this call.
  stage_ = Stage::Header;
  headerHave_ = 0;
  headerNeed_ = 2;
  if (controlFrame_) {
    if (!fin_) {
      fail(1002, "Fragmented control frames not allowed");
      return false;
    }
    if (payloadLength_ >= 126) {
      fail(1002, "Control frames cannot have payloads larger than 126 bytes");
      return false;
    }
    control_.clear();
  } else {
    // Refuse before buffering anything: the declared length alone tells.
    if (payloadLength_ > maxMessageSize_ || message_.size() + payloadLength_ > maxMessageSize_) {
      // The frame's length is tested alone first, because a declared length near 2^64 could make
      // the sum wrap to a small number.
      fail(1009, "Message too big");
      return false;
    }
    if (messageFrames_ == 0) {
      messageOpcode_ = opcode_;
      message_.clear();
      utf8State_ = 0;
    }
    ++messageFrames_;
    // Reserve what the frame declares (bounded by the cap above) so large
    // frames are appended without repeated reallocation.
    if (payloadLength_ > 0) message_.reserve(message_.size() + payloadLength_);
  }
  payloadRemaining_ = payloadLength_;
  maskOffset_ = 0;
  // An empty frame has no payload to wait for, so it is finished here.
  if (payloadRemaining_ == 0)
    finishFrame();
  else
    stage_ = Stage::Payload;
  return !stopped_;
}

void FSRFrameReader::takePayload(const uint8_t* data, size_t n) {
  std::string& target = controlFrame_ ? control_ : message_;
  const size_t start = target.size();
  target.append(reinterpret_cast<const char*>(data), n);
  // Taken after append(), which may have moved the buffer.
  uint8_t* appended = reinterpret_cast<uint8_t*>(target.data()) + start;
  if (masked_) {
    // The key position carries on across chunks: after 5 bytes, the next chunk starts with
    // mask_[1]. The UTF-8 check below needs the unmasked bytes.
    FSRFrameWriter::applyMask(appended, n, mask_, maskOffset_);
    maskOffset_ += n;
  }
  payloadRemaining_ -= n;
  if (!controlFrame_ && messageOpcode_ == kText) {
    utf8State_ = utf8Step(utf8State_, appended, n);
    if (utf8State_ == kUtf8Reject) fail(1007, kInvalidUtf8);
  }
}

void FSRFrameReader::finishFrame() {
  stage_ = Stage::Header;
  if (controlFrame_) {
    std::string payload;
    payload.swap(control_);
    delegate_->onControlFrame(opcode_, std::move(payload));
    return;
  }
  if (!fin_) return;
  const bool text = messageOpcode_ == kText;
  // A character may be cut between fragments, but not at the end of the message: text ending in E2
  // 82 fails here.
  if (text && utf8State_ != 0) {
    fail(1007, kInvalidUtf8);
    return;
  }
  std::string payload;
  // The message is moved out and its state reset before the delegate runs, so the reader already
  // stands at the start of a new message.
  payload.swap(message_);
  messageOpcode_ = 0;
  messageFrames_ = 0;
  utf8State_ = 0;
  delegate_->onMessage(text, std::move(payload));
}
