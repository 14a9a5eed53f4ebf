/*
 * Builds, replaces and encodes the single info a record object owns. Both assign methods finish
 * the new info before they free the old one, so a failed copy or decode leaves the content as it
 * was. Construction throws when no info can be made.
 */
#include "platform/nano/NanoMessage.h"

#include <cstdlib>
#include <new>

NanoMessage::NanoMessage(const NanoSchema& schema) : schema_(schema) {
  info_ = NanoSchemaNewMessageInfo(schema);
  if (info_ == nullptr) throw std::bad_alloc();
}

NanoMessage::~NanoMessage() {
  NanoSchemaFreeMessageInfo(info_);
}

std::optional<os::Data> NanoMessage::protoBuffer() const {
  if (info_ == nullptr) return std::nullopt;
  uint8_t* buffer = nullptr;
  int32_t length = NanoSchemaEncodeToBuffer(info_, &buffer);
  if (length < 0 || buffer == nullptr) return std::nullopt;
  // The encoder hands over a buffer that must go back through free(), so its bytes are copied out
  // first.
  os::Data bytes(buffer, buffer + length);
  free(buffer);
  return bytes;
}

int64_t NanoMessage::encodedSize() const {
  return info_ == nullptr ? -1 : NanoSchemaEncodedSize(info_);
}

bool NanoMessage::assignMessageInfo(const NanoMessageInfo* info) {
  // Another record's info is refused by the identity of its name constant.
  if (info == nullptr || info->messageName != schema_.name) return false;
  // Starts as null, so the copy function finds no earlier destination to free.
  NanoMessageInfo* copy = nullptr;
  if (!schema_.copyMessageInfo(&copy, info)) {
    NanoSchemaFreeMessageInfo(copy);
    return false;
  }
  NanoSchemaFreeMessageInfo(info_);
  info_ = copy;
  return true;
}

bool NanoMessage::assignBuffer(const uint8_t* bytes, size_t length) {
  NanoMessageInfo* decoded = NanoSchemaNewMessageInfo(schema_);
  if (decoded == nullptr) return false;
  if (!NanoSchemaDecode(schema_, bytes, length, decoded)) {
    NanoSchemaFreeMessageInfo(decoded);
    return false;
  }
  NanoSchemaFreeMessageInfo(info_);
  info_ = decoded;
  return true;
}
