// The protobuf field-access runtime: reads and writes a record's fields by
// slot index with type checking against the record's kind table, stores and
// frees slot values, and provides the nanopb callbacks and the
// encode-to-buffer routine the record codecs (NanoCodec.h) are built on.
//
// Contract:
//  - Nothing here throws or stops the process. Misuse (a record without an
//    info, a slot of another kind, an index outside the record) writes one
//    console line and does nothing; getters then answer 0, false, 0.0 or
//    nothing. Lines the runtime "logs" go to standard error, lines it "prints"
//    (store, free and codec failures) go to standard output.
//  - Setters copy what they are given; getters hand out copies (a sub-record
//    comes back as a new object over a deep copy), so no two objects ever
//    share slots.
//  - Presence: a single field is present when its slot is set; a repeated
//    field always counts as present.
//  - No locks: a record is used by one thread at a time.
#pragma once

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "os/foundation/Value.h"
#include "platform/nano/NanoMessageInfo.h"

// The largest string or bytes field the decoder accepts (1 MiB).
inline constexpr size_t kNanoMaxDecodedStringLength = 0x100000;

// An element of a repeated field as callers see it: a plain value (number,
// boolean, string, data) or a record object.
struct NanoObject {
  os::Value value;
  std::shared_ptr<NANOMessageBase> message;

  NanoObject() = default;
  template <class V, class = std::enable_if_t<std::is_constructible_v<os::Value, V&&>>>
  NanoObject(V&& v) : value(std::forward<V>(v)) {}
  template <class T>
  NanoObject(std::shared_ptr<T> m) : message(std::move(m)) {}
};

// Makes a record object of a known class over a (copied) info; stands in for
// the element class handed to the getters. Answers null when the info is not
// of that class.
using NanoMessageFactory =
    std::function<std::shared_ptr<NANOMessageBase>(const NanoMessageInfo* info)>;

// ---- Field access ---------------------------------------------------------------

bool NanoHasField(const NANOMessageBase* message, int32_t index);
// Frees the field through the record's deallocMessageFieldFn.
void NanoClearField(NANOMessageBase* message, int32_t index);

bool NanoGetBool(const NANOMessageBase* message, int32_t index);
void NanoSetBool(NANOMessageBase* message, int32_t index, bool value);
// enum, int32 and uint32 slots; the low 32 bits are stored.
int32_t NanoGetInt32(const NANOMessageBase* message, int32_t index);
void NanoSetInt32(NANOMessageBase* message, int32_t index, int32_t value);
// int64 and uint64 slots.
int64_t NanoGetInt64(const NANOMessageBase* message, int32_t index);
void NanoSetInt64(NANOMessageBase* message, int32_t index, int64_t value);
double NanoGetDouble(const NANOMessageBase* message, int32_t index);
void NanoSetDouble(NANOMessageBase* message, int32_t index, double value);

// The string (UTF-8 bytes as stored), or nothing when unset.
std::optional<std::string> NanoGetString(const NANOMessageBase* message, int32_t index);
// nullopt clears the field.
void NanoSetString(NANOMessageBase* message, int32_t index, std::optional<std::string_view> value);
// String or bytes slots; nullopt clears the field.
void NanoSetBytes(NANOMessageBase* message, int32_t index,
                  std::optional<std::span<const uint8_t>> value);

// A new object made by `elementClass` over a deep copy of the sub-record; null
// when unset.
std::shared_ptr<NANOMessageBase> NanoGetMessage(const NANOMessageBase* message, int32_t index,
                                                const NanoMessageFactory& elementClass);
// Stores a deep copy of `value`'s record (which must be the slot's record type).
void NanoSetMessage(NANOMessageBase* message, int32_t index, const NANOMessageBase* value);

// The elements, converted by the field's kind; nothing when the field is not
// repeated. `elementClass` makes the objects of message elements.
std::optional<std::vector<NanoObject>> NanoGetRepeated(const NANOMessageBase* message,
                                                       int32_t index,
                                                       const NanoMessageFactory& elementClass = {});
// Replaces the whole field; all or nothing: an element of the wrong type
// leaves the field empty. A null array empties the field.
void NanoSetRepeated(NANOMessageBase* message, int32_t index, const std::vector<NanoObject>* array);
inline void NanoSetRepeated(NANOMessageBase* message, int32_t index,
                            const std::vector<NanoObject>& array) {
  NanoSetRepeated(message, index, &array);
}

// ---- Slot values ----------------------------------------------------------------

// Allocate the slot's cell when absent, then store. False for a null slot.
bool NanoStoreBool(void** slot, bool value);
bool NanoStoreUInt32(void** slot, uint32_t value);
bool NanoStoreUInt64(void** slot, uint64_t value);
bool NanoStoreFloat(void** slot, float value);
bool NanoStoreDouble(void** slot, double value);
// Allocates the slot's NanoBytes when absent, frees old data, stores a copy of
// the bytes followed by a zero byte.
bool NanoStoreString(void** slot, const uint8_t* bytes, size_t length);
bool NanoStoreStringAlias(void** slot, const uint8_t* bytes, size_t length);
// Frees the data and zeroes the record.
bool NanoFreeString(NanoBytes* record);
// Frees the element array (not the elements) and zeroes the record.
bool NanoFreeArray(NanoArray* record);
// Copies a string's UTF-8 bytes / a data object's bytes into a record (no
// terminator); nullopt leaves the record unchanged.
bool NanoCopyString(NanoBytes* record, std::optional<std::string_view> value);
bool NanoCopyData(NanoBytes* record, std::optional<std::span<const uint8_t>> value);

// ---- nanopb callbacks -----------------------------------------------------------
// Decode callbacks take the slot's address (strings) or the NanoArray record
// (repeated) as argument; repeated decoders count in a first pass (no element
// array yet) and fill in a second one.

bool NanoDecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeBytes(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeRepeatedBytes(pb_istream_t* stream, const pb_field_t* field, void** arg);

// Encode callbacks take the NanoBytes or NanoArray record as argument.
bool NanoEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeRepeatedBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// The bytes a record decode reads, set by the codec (NanoCodec.h) for the
// length of each record's decode. nanopb hands a string callback a value that
// came without a length prefix through a small copy of its own; the string
// decoders refuse such a stream (it lies outside these bytes) and note it
// here, so the codec can name the failure.
struct NanoDecodeScope {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  bool wrongWireType = false;
};
// The calling thread's current scope, or null outside a codec decode.
NanoDecodeScope*& NanoCurrentDecodeScope();

// Encodes `source` (a nanopb record of `fields`) into a new buffer of exactly
// the encoded size, handed to the caller (free() it). Returns the length, or -1
// with *buffer null when allocation or encoding fails.
int32_t NanoEncodeToBuffer(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer);

// ---- Console lines ---------------------------------------------------------------

// "logs": one line on standard error. "prints": one line on standard output.
void NanoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NanoPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
