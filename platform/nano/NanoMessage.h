// NanoMessage: the record object over one owned NanoMessageInfo, the base of
// every record class (CLRPBLogEvent, ...). A record class only names its
// schema; everything else is here.
//
// What a caller may rely on:
//  - A record object owns exactly one info from construction to destruction;
//    infos given to it are deep-copied, never shared.
//  - NanoMessageWithInfo<T>(info) answers null when `info` is another record's
//    (names are compared by identity); NanoMessageWithInfo<T>(nullptr) is an
//    empty record. NanoMessageWithBuffer<T>(bytes) answers null when the bytes
//    do not decode.
//  - protoBuffer() of a record with nothing set is an empty byte string.
//  - Running out of memory while constructing throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "os/foundation/Value.h"
#include "platform/nano/NanoCodec.h"
#include "platform/nano/NanoMessageInfo.h"

class NanoMessage : public NANOMessageBase {
 public:
  ~NanoMessage() override;
  NanoMessage(const NanoMessage&) = delete;
  NanoMessage& operator=(const NanoMessage&) = delete;

  const char* messageID() const override { return schema_.name; }
  NanoMessageInfo* messageInfo() const override { return info_; }
  NanoInitMessageInfoFn initMessageInfoFn() const override { return schema_.initMessageInfo; }
  NanoDeallocMessageFieldFn deallocMessageFieldFn() const override { return schema_.deallocField; }
  NanoCopyMessageInfoFn copyMessageInfoFn() const override { return schema_.copyMessageInfo; }
  std::optional<os::Data> protoBuffer() const override;
  // The length of protoBuffer(), without writing it; -1 when encoding fails.
  int64_t encodedSize() const;

  const NanoSchema& schema() const { return schema_; }

  // Replaces the content with a deep copy of `info`; false (content unchanged)
  // when it is another record's info or the copy fails.
  bool assignMessageInfo(const NanoMessageInfo* info);
  // Replaces the content with the decoded bytes; false (content unchanged)
  // when they do not decode.
  bool assignBuffer(const uint8_t* bytes, size_t length);

 protected:
  // An empty record of `schema`.
  explicit NanoMessage(const NanoSchema& schema);

 private:
  const NanoSchema& schema_;
  NanoMessageInfo* info_ = nullptr;
};

template <class T>
std::shared_ptr<T> NanoMessageWithInfo(const NanoMessageInfo* info) {
  auto message = std::make_shared<T>();
  if (info != nullptr && !message->assignMessageInfo(info)) return nullptr;
  return message;
}

template <class T>
std::shared_ptr<T> NanoMessageWithBuffer(const os::Data& bytes) {
  auto message = std::make_shared<T>();
  if (!message->assignBuffer(bytes.data(), bytes.size())) return nullptr;
  return message;
}
