// FSRFrameReader: the incoming half of the websocket frame layer. It turns a
// byte stream (fed in pieces of any size) into whole messages and control
// frames, checking everything the client must check on the way.
//
// What a caller may rely on:
//  - Bytes may arrive split at any boundary; the events are the same.
//  - A data message is delivered once, whole, after its final fragment;
//    control frames (close, ping, pong) are delivered as they come, also
//    between the fragments of a message, which stays in progress.
//  - Text messages are checked as UTF-8 while their bytes arrive; an invalid
//    byte stops reading at once with 1007 "Text frames must be valid UTF-8".
//  - No frame or reassembled message may exceed maxMessageSize bytes: such a
//    frame fails with 1009 "Message too big" as soon as its header is read,
//    before any of its payload is buffered, so memory stays bounded.
//  - Every protocol violation is reported once through onProtocolError()
//    (close code and reason); nothing is delivered after it.
//  - Masked frames are refused ("Client must receive unmasked data") unless
//    the reader was made to accept them (a server-side reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FSRFrameReader {
 public:
  enum Opcode : uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void onMessage(bool isText, std::string payload) = 0;
    virtual void onControlFrame(uint8_t opcode, std::string payload) = 0;
    virtual void onProtocolError(int closeCode, std::string reason) = 0;
  };

  static constexpr size_t kDefaultMaxMessageSize = 32u * 1024 * 1024;

  explicit FSRFrameReader(Delegate* delegate, size_t maxMessageSize = kDefaultMaxMessageSize,
                          bool acceptMaskedFrames = false);

  // Consumes every byte given. Answers false once reading has stopped (a
  // protocol error, or stop()); further bytes are ignored then.
  bool consume(const uint8_t* data, size_t size);
  bool consume(const std::string& bytes) {
    return consume(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Ignores everything from now on (the socket left the open state).
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  bool messageInProgress() const { return messageOpcode_ != 0; }

 private:
  enum class Stage { Header, ExtendedHeader, Payload };
  void fail(int code, const std::string& reason);
  bool parseBaseHeader();
  bool parseExtendedHeader();
  bool frameHeaderComplete();
  void takePayload(const uint8_t* data, size_t n);
  void finishFrame();

  Delegate* delegate_;
  size_t maxMessageSize_;
  bool acceptMasked_;
  bool stopped_ = false;

  Stage stage_ = Stage::Header;
  uint8_t header_[14];
  size_t headerHave_ = 0;
  size_t headerNeed_ = 2;

  // The frame being read.
  bool fin_ = false;
  uint8_t opcode_ = 0;
  bool masked_ = false;
  uint64_t payloadLength_ = 0;
  uint64_t payloadRemaining_ = 0;
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint64_t maskOffset_ = 0;
  bool controlFrame_ = false;
  std::string control_;

  // The data message being assembled.
  uint8_t messageOpcode_ = 0;
  uint64_t messageFrames_ = 0;
  std::string message_;
  uint32_t utf8State_ = 0;
};
