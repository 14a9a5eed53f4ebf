// Test helpers for the measurement messages: protoc with the schema fixture as
// the independent judge of our bytes, and a deep comparison of two infos.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/foundation/Value.h"
#include "platform/nano/NanoCodec.h"
#include "platform/nano/NanoMessage.h"
#include "platform/nano/NanoRuntime.h"
#include "tests/support/ExternalTool.h"

namespace measurement_test {

inline std::string schemaFixture() {
  return std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/measurement.proto";
}

// protoc's reading of `bytes` as `message` of the fixture (text format).
inline std::string judge(const os::Data& bytes, const std::string& message) {
  return morvi_test::protocDecode(bytes, schemaFixture(), "measurement." + message);
}

// protoc's encoding of the text-format `text` as `message` of the fixture.
inline os::Data protocEncode(const std::string& text, const std::string& message) {
  std::string path = schemaFixture();
  std::string dir = path.substr(0, path.find_last_of('/'));
  auto result = morvi_test::runTool(
      {"protoc", "--proto_path=" + dir, "--encode=measurement." + message, "measurement.proto"},
      text, /*mergeStderr=*/false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return os::Data(result.output.begin(), result.output.end());
}

inline os::Data encoded(const NANOMessageBase& message) {
  auto bytes = message.protoBuffer();
  EXPECT_TRUE(bytes.has_value()) << message.messageID();
  return bytes.value_or(os::Data{});
}

// Two infos hold the same fields: same schema, same set slots, same values,
// element by element and down every sub-message.
inline bool sameValue(uint32_t kind, const void* a, const void* b);

inline bool sameInfo(const NanoMessageInfo* a, const NanoMessageInfo* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->schema != b->schema || a->schema == nullptr) return false;
  const NanoSchema& schema = *a->schema;
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    if (!NanoFieldIsRepeated(flags)) {
      if (!sameValue(kind, a->fields[slot], b->fields[slot])) return false;
      continue;
    }
    auto* x = static_cast<const NanoArray*>(a->fields[slot]);
    auto* y = static_cast<const NanoArray*>(b->fields[slot]);
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    if (x->count != y->count) return false;
    for (uint32_t i = 0; i < x->count; ++i) {
      if (!sameValue(kind, x->elements[i], y->elements[i])) return false;
    }
  }
  return true;
}

inline bool sameValue(uint32_t kind, const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (kind == kNanoFieldString || kind == kNanoFieldBytes) {
    auto* x = static_cast<const NanoBytes*>(a);
    auto* y = static_cast<const NanoBytes*>(b);
    return x->length == y->length && (x->length == 0 || memcmp(x->data, y->data, x->length) == 0);
  }
  if (kind == kNanoFieldMessage) {
    return sameInfo(static_cast<const NanoMessageInfo*>(a), static_cast<const NanoMessageInfo*>(b));
  }
  if (kind == kNanoFieldFloat) return memcmp(a, b, 4) == 0;
  // Integer cells may differ above their kind's width only when set through
  // different paths; compare what the kind holds.
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  if (kind == kNanoFieldBool) return (x != 0) == (y != 0);
  if (kind == kNanoFieldInt32 || kind == kNanoFieldUInt32 || kind == kNanoFieldEnum) {
    return static_cast<uint32_t>(x) == static_cast<uint32_t>(y);
  }
  return x == y;
}

}  // namespace measurement_test
