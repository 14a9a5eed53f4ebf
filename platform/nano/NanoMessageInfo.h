// NanoMessageInfo: the in-memory form of every protobuf record of the
// measurement store and the platform core, and NANOMessageBase, the interface
// of the record objects that own one.
//
// A message info holds one slot per field index (not per protobuf field
// number), the record's constant table of field kinds and its constant name.
// A slot is null while its field is unset, except a repeated slot, which always
// holds its NanoArray record (only the elements come and go). Slot contents:
//  - bool, 32-bit integers and enums: an 8-byte cell (the value in the low
//    bits); 64-bit integers and doubles: an 8-byte cell; float: a 4-byte cell;
//  - string and bytes: a NanoBytes record; the length is authoritative;
//  - a single sub-record: that record's own NanoMessageInfo;
//  - repeated: a NanoArray whose elements are allocated as single values.
// Everything hanging off an info is allocated with malloc and owned by it; an
// info is freed with NanoSchemaFreeMessageInfo (NanoCodec.h).
//
// A message info and its record object are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "os/foundation/Value.h"

// Field flag words: one of Single/Repeated plus exactly one kind bit.
enum : uint32_t {
  kNanoFieldSingle = 0x2,
  kNanoFieldRepeated = 0x8,
  kNanoFieldBool = 0x20,
  kNanoFieldEnum = 0x40,
  kNanoFieldInt32 = 0x80,
  kNanoFieldUInt32 = 0x100,
  kNanoFieldInt64 = 0x200,
  kNanoFieldUInt64 = 0x400,
  kNanoFieldFloat = 0x800,
  kNanoFieldDouble = 0x1000,
  kNanoFieldString = 0x2000,
  kNanoFieldMessage = 0x4000,
  kNanoFieldBytes = 0x8000,
  kNanoFieldKindMask = 0xFFE0,
};

inline uint32_t NanoFieldKind(uint32_t flags) {
  return flags & kNanoFieldKindMask;
}
inline bool NanoFieldIsRepeated(uint32_t flags) {
  return (flags & kNanoFieldRepeated) != 0;
}

// A string or bytes value. `data` holds `length` bytes (plus, when stored by
// NanoStoreString or decoded, one zero byte that is not counted). A decoded
// value keeps its bytes in the record's own block, right after it, and says
// so in `reserved` (kNanoBytesInlineData); otherwise `data` is a block of its
// own. Either way NanoFreeString releases the bytes and the runtime's
// setters replace them.
inline constexpr uint32_t kNanoBytesInlineData = 1;
struct NanoBytes {
  uint32_t reserved;
  uint32_t length;
  uint8_t* data;
};

// A repeated field: `count` element pointers. `fillPosition` is used while
// decoding only.
struct NanoArray {
  uint32_t fillPosition;
  uint32_t count;
  void** elements;
};

struct NanoSchema;

struct NanoMessageInfo {
  void** fields;
  const uint32_t* fieldTypes;
  const char* messageName;
  // The record's descriptor (field count, field numbers, sub-records, codec).
  const NanoSchema* schema;
};

// The record's three plain functions, as the field-access runtime calls them.
// Set up an empty info (slots zeroed, repeated records allocated); 0 for null.
using NanoInitMessageInfoFn = bool (*)(NanoMessageInfo* info);
// Free one slot by index (a repeated slot keeps its record); 0 for a bad index.
using NanoDeallocMessageFieldFn = bool (*)(NanoMessageInfo* info, int32_t index);
// Free *destination (when set) and replace it with a deep copy of source.
using NanoCopyMessageInfoFn = bool (*)(NanoMessageInfo** destination,
                                       const NanoMessageInfo* source);

// The interface every record object offers to the field-access runtime.
class NANOMessageBase {
 public:
  virtual ~NANOMessageBase() = default;
  // The record's name constant ("LogEvent"), identical to messageInfo()->messageName.
  virtual const char* messageID() const = 0;
  // The owned info; null only for an object that failed to initialise.
  virtual NanoMessageInfo* messageInfo() const = 0;
  virtual NanoInitMessageInfoFn initMessageInfoFn() const = 0;
  virtual NanoDeallocMessageFieldFn deallocMessageFieldFn() const = 0;
  virtual NanoCopyMessageInfoFn copyMessageInfoFn() const = 0;
  // The encoded record, or nullopt when encoding fails.
  virtual std::optional<os::Data> protoBuffer() const = 0;
};
