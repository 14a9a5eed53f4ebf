// services::measurement wire: the measurement service's own reading and
// writing of the upload batch and server configuration messages, over a
// field table of its own (it never links the client's codec).
//
// What a caller may rely on:
//  - wireSchema() knows the upload messages (MeasurementBatch down to
//    SequenceFilterResultTimestamp) and the configuration messages
//    (MeasurementConfig down to NumberFilter), by tag, name and kind.
//  - decodeWire() reads protobuf bytes into a WireMessage: every field in
//    wire order, repeated scalars packed or not, 64-bit varints kept whole
//    (an int32 read from a ten-byte varint is sign-extended). A field the
//    table does not know is kept with its tag as name ("47") and its raw
//    value. Truncated input, a wire type that does not fit the field's kind,
//    a bad nested message or nesting deeper than 64 fail with a reason.
//  - encodeWire() writes fields in ascending tag order (entries of one tag
//    in the order added), repeated scalars unpacked, as protobuf encoders do.
//  - toText() prints the protobuf text form the way `protoc --decode` does
//    (two-space indents, C-escaped strings, shortest round-trip doubles,
//    enum names), so a test can compare it with protoc's output.
//  - parseText() reads the protobuf text form (comments, nested messages,
//    enum names or numbers, quoted strings with escapes) for a message type;
//    an unknown field or a value of the wrong kind is an error with its line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace services::measurement {

enum class WireKind { Bool, Enum, Int32, Uint32, Int64, Uint64, Float, Double, String, Message };

struct WireField {
  uint32_t tag;
  const char* name;
  WireKind kind;
  bool repeated;
  const char* messageType;  // for Message fields; the enum's type for Enum fields
};

struct WireMessageType {
  const char* name;
  std::vector<WireField> fields;
  const WireField* byTag(uint32_t tag) const;
  const WireField* byName(const std::string& name) const;
};

// The known message types; nullptr for an unknown name.
const WireMessageType* wireSchema(const std::string& messageType);
// Enumerator names of an enum type ("StringFilter.MatchType", ...).
std::optional<std::string> enumName(const std::string& enumType, int64_t value);
std::optional<int64_t> enumValue(const std::string& enumType, const std::string& name);

struct WireMessage;

// One field value. Integer kinds keep their value in `i` (uint64 fields
// reinterpret it), Float and Double in `d`, String (and unknown
// length-delimited fields) in `s`, Message in `m`.
struct WireValue {
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::shared_ptr<WireMessage> m;
};

struct WireEntry {
  std::string name;
  uint32_t tag = 0;
  const WireField* field = nullptr;  // null for a field the table does not know
  int wireType = 0;                  // as read (0 varint, 1 fixed64, 2 bytes, 5 fixed32)
  WireValue value;
};

struct WireMessage {
  std::string type;
  std::vector<WireEntry> entries;

  explicit WireMessage(std::string messageType = {}) : type(std::move(messageType)) {}

  bool has(const std::string& name) const;
  size_t count(const std::string& name) const;
  const WireValue* first(const std::string& name) const;
  std::vector<const WireValue*> all(const std::string& name) const;
  int64_t intValue(const std::string& name, int64_t fallback = 0) const;
  double doubleValue(const std::string& name, double fallback = 0) const;
  std::string stringValue(const std::string& name, const std::string& fallback = {}) const;
  const WireMessage* message(const std::string& name) const;
  std::vector<const WireMessage*> messages(const std::string& name) const;

  // Builders; the name must be a field of this type of a fitting kind
  // (std::invalid_argument otherwise).
  WireMessage& add(const std::string& name, int64_t value);
  WireMessage& add(const std::string& name, int value) { return add(name, int64_t{value}); }
  WireMessage& add(const std::string& name, bool value);
  WireMessage& add(const std::string& name, double value);
  WireMessage& add(const std::string& name, const std::string& value);
  WireMessage& add(const std::string& name, const char* value) {
    return add(name, std::string(value));
  }
  WireMessage& add(const std::string& name, WireMessage value);
  // Removes every entry of that name.
  WireMessage& clear(const std::string& name);
};

struct WireResult {
  std::optional<WireMessage> message;
  std::string error;  // why decoding or parsing failed
};

WireResult decodeWire(const std::string& messageType, const std::string& bytes);
std::string encodeWire(const WireMessage& message);
std::string toText(const WireMessage& message);
WireResult parseText(const std::string& messageType, const std::string& text);

}  // namespace services::measurement
