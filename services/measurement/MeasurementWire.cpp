/*
 * Turns protobuf wire bytes or protobuf text into WireMessage trees and writes such trees back in
 * either form, guided by the schema that wireSchema() returns. decodeWire walks the bytes through
 * decodeInto and a Reader; known fields go to readKnown, which calls decodeInto again for a nested
 * message. parseText builds the same kind of entries through TextParser. An entry whose field
 * pointer is null is one the schema did not know, and the writers treat it by its stored wire type
 * instead of its kind. Bad input comes back as an error string in the WireResult, while add()
 * throws std::invalid_argument when a name or kind does not fit the schema.
 */
#include "services/measurement/MeasurementWire.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace services::measurement {
namespace {

// Bounds the recursion of both readers, so deeply nested input cannot exhaust the stack. The
// outermost message is depth 0 and a child is refused when depth + 1 exceeds 64, so 64 levels
// below the top are accepted and the next one fails.
constexpr int kMaxDepth = 64;

bool isVarintKind(WireKind kind) {
  switch (kind) {
    case WireKind::Bool:
    case WireKind::Enum:
    case WireKind::Int32:
    case WireKind::Uint32:
    case WireKind::Int64:
    case WireKind::Uint64:
      return true;
    default:
      return false;
  }
}

// Wire types are 0 for varints, 1 for eight fixed bytes, 5 for four fixed bytes and 2 for
// length-prefixed data. String and Message fall through to 2, and so would a newly added kind, so
// extend this function together with WireKind.
int wireTypeOf(WireKind kind) {
  if (isVarintKind(kind)) return 0;
  if (kind == WireKind::Double) return 1;
  if (kind == WireKind::Float) return 5;
  return 2;
}

// Narrows a varint to the field's kind as protobuf readers do.
int64_t narrowed(WireKind kind, uint64_t raw) {
  switch (kind) {
    case WireKind::Bool:
      return raw != 0 ? 1 : 0;
    case WireKind::Enum:
    case WireKind::Int32:
      // Keeps the low 32 bits and sign-extends them: a raw 4294967295 becomes -1, and so does the
      // ten-byte varint form of -1.
      return static_cast<int32_t>(static_cast<uint32_t>(raw));
    case WireKind::Uint32:
      // Drops the high bits without a sign, so 4294967297 becomes 1 and 4294967295 stays as it is.
      return static_cast<uint32_t>(raw);
    default:
      return static_cast<int64_t>(raw);
  }
}

// A cursor over the half-open span [begin, end) of a larger string. Offsets are absolute in that
// string, so a nested message or packed run gets its own Reader on the same bytes without a copy.
// The bounds must satisfy begin <= end <= size, and at_ never passes end_, which keeps the
// subtraction end_ - at_ from wrapping.
class Reader {
 public:
  Reader(const std::string& bytes, size_t begin, size_t end) : b_(bytes), at_(begin), end_(end) {}
  bool done() const { return at_ >= end_; }
  size_t position() const { return at_; }

  // Collects seven bits per byte, lowest group first, until a byte without the top bit. The bytes
  // AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. Returns false at the end of the span or when a
  // tenth byte still asks for more.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_ >= end_) return false;
      auto byte = static_cast<uint8_t>(b_[at_++]);
      // Nine bytes have supplied 63 bits by now, so the tenth may add only its lowest bit.
      if (shift == 63 && (byte & 0x7E) != 0) return false;  // more than 64 bits
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  // Assembles the value byte by byte from the lowest, so the result does not depend on the host's
  // byte order. Too few bytes return false before out is written or the cursor moves.
  bool fixed(int bytes, uint64_t& out) {
    if (end_ - at_ < static_cast<size_t>(bytes)) return false;
    out = 0;
    for (int i = 0; i < bytes; ++i) {
      out |= static_cast<uint64_t>(static_cast<uint8_t>(b_[at_ + i])) << (8 * i);
    }
    at_ += bytes;
    return true;
  }
  bool length(size_t& begin, size_t& finish) {
    uint64_t n;
    // The length is compared with what remains rather than added to at_ first, since a huge n
    // could wrap the sum and pass the check.
    if (!varint(n) || n > end_ - at_) return false;
    begin = at_;
    finish = at_ + n;
    at_ = finish;
    return true;
  }

 private:
  // Held by reference, so the string must outlive the Reader.
  const std::string& b_;
  size_t at_;
  size_t end_;
};

// Reinterprets the bits through memcpy, which avoids an aliasing violation. A float uses the low
// 32 bits and is widened to double, which is exact, so encodeInto can narrow it back without loss.
double fromFixed(WireKind kind, uint64_t raw) {
  if (kind == WireKind::Float) {
    float f;
    auto bits = static_cast<uint32_t>(raw);
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, &raw, sizeof d);
  return d;
}

// Declared ahead because readKnown and decodeInto call each other for nested messages.
bool decodeInto(const WireMessageType& type, const std::string& bytes, size_t begin, size_t end,
                int depth, WireMessage& out, std::string& error);

// Reads one value of a known field whose wire type fits it.
bool readKnown(const WireField& field, int wireType, Reader& reader, const std::string& bytes,
               int depth, WireMessage& out, std::string& error) {
  auto add = [&](WireValue value) {
    WireEntry entry;
    entry.name = field.name;
    entry.tag = field.tag;
    // Points at the schema's own WireField, so the schema must outlive each message decoded from
    // it. encodeInto and printInto follow this pointer later.
    entry.field = &field;
    // Elements of a packed run are stored with wire type 2. encodeInto goes by the field's kind
    // instead, so a decoded packed run is written back as separate entries with a key each.
    entry.wireType = wireType;
    entry.value = std::move(value);
    out.entries.push_back(std::move(entry));
  };
  const int expected = wireTypeOf(field.kind);
  // Repeated scalars may arrive one per key or packed into one length-prefixed run, and both forms
  // end up as one entry per element. Strings and messages already expect wire type 2 and so never
  // take this branch.
  if (wireType == 2 && field.repeated && expected != 2) {
    // A packed run of scalars.
    size_t begin, end;
    if (!reader.length(begin, end)) {
      error = std::string("truncated packed field ") + field.name;
      return false;
    }
    // A Reader limited to the run makes an element that crosses the run's end fail, instead of
    // borrowing bytes from the next field. An empty run adds no entry.
    Reader packed(bytes, begin, end);
    while (!packed.done()) {
      WireValue value;
      uint64_t raw;
      bool ok = expected == 0   ? packed.varint(raw)
                : expected == 1 ? packed.fixed(8, raw)
                                : packed.fixed(4, raw);
      if (!ok) {
        error = std::string("bad packed field ") + field.name;
        return false;
      }
      if (expected == 0) {
        value.i = narrowed(field.kind, raw);
      } else {
        value.d = fromFixed(field.kind, raw);
      }
      add(std::move(value));
    }
    return true;
  }
  // A known tag with an unfitting wire type fails the whole decode; it is not kept as an unknown
  // field.
  if (wireType != expected) {
    error = std::string("wrong wire type ") + std::to_string(wireType) + " for field " + field.name;
    return false;
  }
  WireValue value;
  uint64_t raw = 0;
  // Here wireType equals expected, so it is 0, 1, 2 or 5 and the default branch means
  // length-prefixed. A break out of the switch leads to the shared truncation error below.
  switch (wireType) {
    case 0:
      if (!reader.varint(raw)) break;
      value.i = narrowed(field.kind, raw);
      add(std::move(value));
      return true;
    case 1:
    case 5:
      if (!reader.fixed(wireType == 1 ? 8 : 4, raw)) break;
      value.d = fromFixed(field.kind, raw);
      add(std::move(value));
      return true;
    default: {
      size_t begin, end;
      if (!reader.length(begin, end)) break;
      if (field.kind == WireKind::Message) {
        // Relies on the schema holding a type for the messageType of each Message field, as the
        // pointer is dereferenced below.
        const WireMessageType* sub = wireSchema(field.messageType);
        value.m = std::make_shared<WireMessage>(field.messageType);
        if (depth + 1 > kMaxDepth) {
          error = "messages nested too deeply";
          return false;
        }
        if (!decodeInto(*sub, bytes, begin, end, depth + 1, *value.m, error)) {
          // Each level puts its field name in front while the recursion unwinds, so the final text
          // reads as a path from the outermost field to the failing one.
          error = std::string(field.name) + ": " + error;
          return false;
        }
      } else {
        value.s = bytes.substr(begin, end - begin);
      }
      add(std::move(value));
      return true;
    }
  }
  error = std::string("truncated field ") + field.name;
  return false;
}

// Appends entries to out in the order they arrive, so a tag that occurs twice gives two entries,
// even for a field that is not repeated. On failure out keeps what was read so far; decodeWire
// discards it.
bool decodeInto(const WireMessageType& type, const std::string& bytes, size_t begin, size_t end,
                int depth, WireMessage& out, std::string& error) {
  Reader reader(bytes, begin, end);
  while (!reader.done()) {
    uint64_t key;
    if (!reader.varint(key)) {
      error = "truncated field key";
      return false;
    }
    // The low three bits of a key are the wire type and the rest is the tag: 0x0A is binary 1 010,
    // tag 1 with wire type 2.
    uint64_t tag = key >> 3;
    int wireType = static_cast<int>(key & 7);
    // 536870911 is 2^29 - 1, the largest protobuf field number. Checking while tag is still 64
    // bits wide keeps the cast to uint32_t below from turning an oversized number into a valid
    // one.
    if (tag == 0 || tag > 536870911) {
      error = "invalid field number " + std::to_string(tag);
      return false;
    }
    if (const WireField* field = type.byTag(static_cast<uint32_t>(tag))) {
      if (!readKnown(*field, wireType, reader, bytes, depth, out, error)) return false;
      continue;
    }
    // An unknown field is kept under its number as the name, so tag 12 can be looked up as "12".
    // Its value stays raw, because without a kind there is no way to tell an integer from a real;
    // encodeInto can therefore write it back unchanged.
    WireEntry entry;
    entry.name = std::to_string(tag);
    entry.tag = static_cast<uint32_t>(tag);
    entry.wireType = wireType;
    uint64_t raw = 0;
    bool ok = false;
    if (wireType == 0) {
      ok = reader.varint(raw);
      entry.value.i = static_cast<int64_t>(raw);
    } else if (wireType == 1 || wireType == 5) {
      ok = reader.fixed(wireType == 1 ? 8 : 4, raw);
      entry.value.i = static_cast<int64_t>(raw);
    } else if (wireType == 2) {
      size_t b, e;
      ok = reader.length(b, e);
      if (ok) entry.value.s = bytes.substr(b, e - b);
    } else {
      // Wire types 3 and 4, the group markers, and the undefined 6 and 7 end the decode, since
      // their extent cannot be skipped by the readers above.
      error = "unsupported wire type " + std::to_string(wireType);
      return false;
    }
    if (!ok) {
      error = "truncated field " + entry.name;
      return false;
    }
    out.entries.push_back(std::move(entry));
  }
  return true;
}

// The inverse of Reader::varint: 300 is written as AC 02. Zero still takes one byte, because the
// last push lies outside the loop.
void putVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Lowest byte first, matching Reader::fixed.
void putFixed(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void encodeInto(const WireMessage& message, std::string& out) {
  std::vector<const WireEntry*> order;
  order.reserve(message.entries.size());
  for (const auto& entry : message.entries) order.push_back(&entry);
  // The sort must be stable: elements of a repeated field share a tag, and their order carries
  // meaning. Sorting pointers leaves the message itself untouched.
  std::stable_sort(order.begin(), order.end(),
                   [](const WireEntry* a, const WireEntry* b) { return a->tag < b->tag; });
  for (const WireEntry* entry : order) {
    const WireField* field = entry->field;
    // The schema decides for known fields; only an unknown entry relies on the wire type it
    // arrived with.
    int wireType = field != nullptr ? wireTypeOf(field->kind) : entry->wireType;
    putVarint(out, (static_cast<uint64_t>(entry->tag) << 3) | static_cast<uint64_t>(wireType));
    switch (wireType) {
      case 0:
        // A negative value is cast to 64 bits and takes ten bytes, also for Int32 and Enum.
        // Protobuf writes those the same way, and narrowed() restores the sign on reading.
        putVarint(out, static_cast<uint64_t>(entry->value.i));
        break;
      case 1:
        // A known real is stored as a double and must be turned back into bits, whereas an unknown
        // field already holds its raw bits as an integer.
        if (field != nullptr) {
          uint64_t bits;
          std::memcpy(&bits, &entry->value.d, sizeof bits);
          putFixed(out, bits, 8);
        } else {
          putFixed(out, static_cast<uint64_t>(entry->value.i), 8);
        }
        break;
      case 5:
        if (field != nullptr) {
          float f = static_cast<float>(entry->value.d);
          uint32_t bits;
          std::memcpy(&bits, &f, sizeof bits);
          putFixed(out, bits, 4);
        } else {
          putFixed(out, static_cast<uint64_t>(entry->value.i), 4);
        }
        break;
      default:
        if (field != nullptr && field->kind == WireKind::Message) {
          // The length precedes the content and is unknown until the child is encoded, so the
          // child goes into a string of its own first. A missing child is written with length 0.
          std::string nested;
          if (entry->value.m) encodeInto(*entry->value.m, nested);
          putVarint(out, nested.size());
          out += nested;
        } else {
          putVarint(out, entry->value.s.size());
          out += entry->value.s;
        }
    }
  }
}

// C-style escaping as protobuf's text printer does it: the usual backslash
// escapes, every other byte outside printable ASCII as three octal digits.
std::string cEscape(const std::string& text) {
  std::string out;
  // The unsigned type matters: a negative char would fail the range test for high bytes and print
  // as more than three octal digits.
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Room for the backslash, three digits and the terminator. Always printing three digits
          // keeps a following digit separate: byte 1 and then the character 2 give \0012, which
          // quoted() reads back as two characters. Byte 0xE9 gives \351.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Shortest text that reads back as the same value, in protobuf's manner.
std::string shortestReal(double value, bool single) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  if (single) {
    auto f = static_cast<float>(value);
    // Six digits are tried first and nine are used only if the text does not read back as the same
    // float. Working on the float matters: 0.1f widened to double would print as
    // 0.10000000149011612, but here it gives 0.1.
    std::snprintf(buf, sizeof buf, "%.*g", FLT_DIG, f);
    if (std::strtof(buf, nullptr) != f) std::snprintf(buf, sizeof buf, "%.*g", FLT_DIG + 3, f);
  } else {
    // The same with 15 and then 17 digits, and 17 are enough for any double: 0.1 stays 0.1, while
    // the sum 0.1 + 0.2 needs 0.30000000000000004.
    std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG, value);
    if (std::strtod(buf, nullptr) != value) {
      std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG + 2, value);
    }
  }
  return buf;
}

void printInto(const WireMessage& message, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  std::vector<const WireEntry*> order;
  for (const auto& entry : message.entries) order.push_back(&entry);
  // Known fields in tag order (as protoc prints them), unknown ones last.
  std::stable_sort(order.begin(), order.end(), [](const WireEntry* a, const WireEntry* b) {
    bool ua = a->field == nullptr, ub = b->field == nullptr;
    // When exactly one side is unknown, a sorts first only if b is the unknown one. Within each
    // group the tags decide, and the stable sort keeps repeated elements in order.
    if (ua != ub) return ub;
    return a->tag < b->tag;
  });
  for (const WireEntry* entry : order) {
    const WireField* field = entry->field;
    if (field != nullptr && field->kind == WireKind::Message) {
      out += pad + entry->name + " {\n";
      if (entry->value.m) printInto(*entry->value.m, indent + 1, out);
      out += pad + "}\n";
      continue;
    }
    out += pad + entry->name + ": ";
    if (field == nullptr) {
      if (entry->wireType == 2) {
        out += "\"" + cEscape(entry->value.s) + "\"";
      } else {
        // Unknown varints and fixed-width values print as their raw bits in decimal, so an unknown
        // double does not appear as a real number.
        out += std::to_string(static_cast<uint64_t>(entry->value.i));
      }
    } else {
      switch (field->kind) {
        case WireKind::Bool:
          out += entry->value.i != 0 ? "true" : "false";
          break;
        case WireKind::Enum: {
          auto name = enumName(field->messageType, entry->value.i);
          // An enum value without a name in the schema prints as its number, and scalar() accepts
          // a number for an enum as well.
          out += name ? *name : std::to_string(entry->value.i);
          break;
        }
        case WireKind::Uint32:
        case WireKind::Uint64:
          // Unsigned values are stored in a signed integer, so the cast is needed: a stored -1
          // prints as 18446744073709551615 for a Uint64.
          out += std::to_string(static_cast<uint64_t>(entry->value.i));
          break;
        case WireKind::Float:
          out += shortestReal(entry->value.d, true);
          break;
        case WireKind::Double:
          out += shortestReal(entry->value.d, false);
          break;
        case WireKind::String:
          out += "\"" + cEscape(entry->value.s) + "\"";
          break;
        default:
          // Only Int32 and Int64 arrive here, since messages were handled before the switch.
          out += std::to_string(entry->value.i);
      }
    }
    out += "\n";
  }
}

// ---- Text form reader ----

class TextParser {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit TextParser(const std::string& text) : t_(text) {}

  // Reads fields until closer, which it consumes, or until the end of the text when closer is 0,
  // as for the outermost message. Each false return has already recorded its reason through
  // fail(), so callers simply pass it on.
  bool parseMessage(const WireMessageType& type, WireMessage& out, char closer, int depth) {
    for (;;) {
      skipSpace();
      if (at_ >= t_.size()) {
        if (closer != 0) return fail("missing closing '" + std::string(1, closer) + "'");
        return true;
      }
      if (closer != 0 && t_[at_] == closer) {
        ++at_;
        return true;
      }
      std::string name = identifier();
      if (name.empty()) return fail("a field name was expected");
      const WireField* field = type.byName(name);
      if (field == nullptr) return fail("no field \"" + name + "\" in " + type.name);
      skipSpace();
      bool colon = consume(':');
      skipSpace();
      if (field->kind == WireKind::Message) {
        char open = at_ < t_.size() ? t_[at_] : 0;
        // The colon is optional before a nested message but required before a scalar or a list.
        // The opening character picks the closer, so '{' must end with '}' and '<' with '>'.
        if (open != '{' && open != '<') return fail("'{' was expected after " + name);
        ++at_;
        if (depth + 1 > kMaxDepth) return fail("messages nested too deeply");
        auto sub = std::make_shared<WireMessage>(field->messageType);
        if (!parseMessage(*wireSchema(field->messageType), *sub, open == '{' ? '}' : '>',
                          depth + 1)) {
          return false;
        }
        WireEntry entry{name, field->tag, field, 2, {}};
        entry.value.m = std::move(sub);
        out.entries.push_back(std::move(entry));
      } else {
        if (!colon) return fail("':' was expected after " + name);
        if (consume('[')) {
          if (!field->repeated) return fail("a list for the single field " + name);
          skipSpace();
          // An empty list is accepted and adds no entry. Otherwise a value must follow each comma,
          // so a trailing comma in a list is an error.
          if (!consume(']')) {
            for (;;) {
              if (!scalar(*field, out)) return false;
              skipSpace();
              if (consume(']')) break;
              if (!consume(',')) return fail("',' or ']' was expected");
            }
          }
        } else if (!scalar(*field, out)) {
          return false;
        }
      }
      skipSpace();
      // One separator after a field is optional, and a line break is not needed either.
      if (!consume(';')) consume(',');
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what) {
    // The first failure is the one kept. The line number is the count of line breaks before the
    // cursor plus one, so where at_ stands when this is called decides which line is reported.
    if (error_.empty()) {
      size_t line = 1 + static_cast<size_t>(std::count(t_.begin(), t_.begin() + at_, '\n'));
      error_ = "line " + std::to_string(line) + ": " + what;
    }
    return false;
  }

  void skipSpace() {
    while (at_ < t_.size()) {
      if (std::isspace(static_cast<unsigned char>(t_[at_]))) {
        ++at_;
      } else if (t_[at_] == '#') {
        while (at_ < t_.size() && t_[at_] != '\n') ++at_;
      } else {
        return;
      }
    }
  }

  bool consume(char c) {
    if (at_ < t_.size() && t_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::string identifier() {
    size_t start = at_;
    while (at_ < t_.size() &&
           (std::isalnum(static_cast<unsigned char>(t_[at_])) || t_[at_] == '_')) {
      ++at_;
    }
    return t_.substr(start, at_ - start);
  }

  // A number token: sign, digits, point, exponent, hex digits, a float suffix.
  std::string numberToken() {
    size_t start = at_;
    if (at_ < t_.size() && (t_[at_] == '-' || t_[at_] == '+')) ++at_;
    while (at_ < t_.size()) {
      char c = t_[at_];
      // A sign belongs to the token only right after an exponent letter: 1e-5 is one token. In
      // 0x1e-5 the e is a hex digit, so the token ends at 0x1e.
      bool exponentSign = (c == '-' || c == '+') && at_ > start &&
                          (t_[at_ - 1] == 'e' || t_[at_ - 1] == 'E') &&
                          !(t_.compare(start, 2, "0x") == 0 || t_.compare(start, 2, "0X") == 0);
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || exponentSign) {
        ++at_;
      } else {
        break;
      }
    }
    return t_.substr(start, at_ - start);
  }

  // The cursor must stand on the opening quote, and only the same quote character closes the
  // string. Decoded characters are appended to out, which lets scalar() join adjacent strings.
  bool quoted(std::string& out) {
    char quote = t_[at_++];
    while (at_ < t_.size() && t_[at_] != quote) {
      char c = t_[at_++];
      if (c == '\n') {
        // Steps back onto the line break so that fail() reports the line the string is on, not the
        // next one.
        --at_;
        return fail("a string runs past the end of its line");
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= t_.size()) break;
      char e = t_[at_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
        case '\'':
        case '"':
        case '?':
          out.push_back(e);
          break;
        case 'x':
        case 'X': {
          int value = 0, digits = 0;
          // At most two hex digits are taken: \x41 gives 4 * 16 + 1 = 65, and a third digit would
          // be an ordinary character.
          while (digits < 2 && at_ < t_.size() &&
                 std::isxdigit(static_cast<unsigned char>(t_[at_]))) {
            char h = static_cast<char>(std::tolower(static_cast<unsigned char>(t_[at_++])));
            value = value * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
            ++digits;
          }
          if (digits == 0) return fail("\\x without hex digits");
          out.push_back(static_cast<char>(value));
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int value = e - '0', digits = 1;
            while (digits < 3 && at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '7') {
              value = value * 8 + (t_[at_++] - '0');
              ++digits;
            }
            // Three octal digits can reach 511, so \400, which is 256, is refused instead of being
            // cut to a byte.
            if (value > 255) return fail("octal escape out of range");
            out.push_back(static_cast<char>(value));
          } else {
            return fail(std::string("unknown escape \\") + e);
          }
      }
    }
    // Also reached when the text ends right after a backslash.
    if (at_ >= t_.size()) return fail("unterminated string");
    ++at_;
    return true;
  }

  // Parses sign and magnitude apart and returns false without recording an error; scalar() reports
  // it. Unsigned results above INT64_MAX are stored as the same 64 bits in the signed out.
  bool integer(const std::string& token, bool isUnsigned, int64_t& out) {
    if (token.empty()) return false;
    bool negative = token[0] == '-';
    std::string digits = token.substr(token[0] == '-' || token[0] == '+' ? 1 : 0);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits = digits.substr(2);
    }
    if (digits.empty()) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    // strtoull accepts a sign of its own, so a second one, as in --5, has to be refused here.
    // Checking the end pointer rejects trailing characters such as those in 12ab.
    if (errno != 0 || *end != '\0' || digits[0] == '-' || digits[0] == '+') return false;
    if (negative) {
      if (isUnsigned || magnitude > 9223372036854775808ULL) return false;
      // The magnitude 2^63 does not fit in int64_t and cannot be negated there, so INT64_MIN is
      // assigned directly.
      out = magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(magnitude);
      return true;
    }
    if (!isUnsigned && magnitude > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
    return true;
  }

  // Reads one value and appends one entry; a list calls it once per element. Nothing is appended
  // when the value is refused.
  bool scalar(const WireField& field, WireMessage& out) {
    skipSpace();
    if (at_ >= t_.size()) return fail(std::string("a value was expected for ") + field.name);
    WireEntry entry{field.name, field.tag, &field, wireTypeOf(field.kind), {}};
    char c = t_[at_];
    if (field.kind == WireKind::String) {
      if (c != '"' && c != '\'') return fail(std::string("a quoted string for ") + field.name);
      // Adjacent strings join, as in C.
      while (at_ < t_.size() && (t_[at_] == '"' || t_[at_] == '\'')) {
        if (!quoted(entry.value.s)) return false;
        skipSpace();
      }
      out.entries.push_back(std::move(entry));
      return true;
    }
    std::string token = std::isalpha(static_cast<unsigned char>(c)) ? identifier() : numberToken();
    bool ok = false;
    switch (field.kind) {
      case WireKind::Bool:
        if (token == "true" || token == "True" || token == "t" || token == "1") {
          entry.value.i = 1;
          ok = true;
        } else if (token == "false" || token == "False" || token == "f" || token == "0") {
          entry.value.i = 0;
          ok = true;
        }
        break;
      case WireKind::Enum:
        // Names are tried first. A number is then accepted even if the enum has no name for it, as
        // long as it fits 32 bits.
        if (auto value = enumValue(field.messageType, token)) {
          entry.value.i = *value;
          ok = true;
        } else {
          ok = integer(token, false, entry.value.i) && entry.value.i >= INT32_MIN &&
               entry.value.i <= INT32_MAX;
        }
        break;
      case WireKind::Int32:
        ok = integer(token, false, entry.value.i) && entry.value.i >= INT32_MIN &&
             entry.value.i <= INT32_MAX;
        break;
      case WireKind::Uint32:
        ok = integer(token, true, entry.value.i) &&
             static_cast<uint64_t>(entry.value.i) <= UINT32_MAX;
        break;
      case WireKind::Int64:
        ok = integer(token, false, entry.value.i);
        break;
      case WireKind::Uint64:
        ok = integer(token, true, entry.value.i);
        break;
      case WireKind::Float:
      case WireKind::Double: {
        std::string number = token;
        if (!number.empty() && (number.back() == 'f' || number.back() == 'F') &&
            number.find_first_of("xX") == std::string::npos) {
          number.pop_back();
        }
        std::string lower = number;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string bare = lower[0] == '-' ? lower.substr(1) : lower;
        if (bare == "inf" || bare == "infinity" || bare == "nan") {
          entry.value.d = bare == "nan" ? NAN : (lower[0] == '-' ? -INFINITY : INFINITY);
          ok = true;
        } else if (!number.empty()) {
          char* end = nullptr;
          entry.value.d = std::strtod(number.c_str(), &end);
          // The whole token must be used up and the result finite, so 1e999, which strtod turns
          // into infinity, is refused.
          ok = *end == '\0' && std::isfinite(entry.value.d);
        }
        break;
      }
      default:
        break;
    }
    if (!ok) return fail("\"" + token + "\" is not a value for " + field.name);
    out.entries.push_back(std::move(entry));
    return true;
  }

  const std::string& t_;
  size_t at_ = 0;
  std::string error_;
};

// Looks the field up for the add() overloads and throws both for an unknown name and for a message
// whose type is not in the schema. The reference leads into the schema, which is why add() may
// store its address.
const WireField& fieldFor(const WireMessage& message, const std::string& name) {
  const WireMessageType* type = wireSchema(message.type);
  const WireField* field = type != nullptr ? type->byName(name) : nullptr;
  if (field == nullptr) {
    throw std::invalid_argument("no field " + name + " in " + message.type);
  }
  return *field;
}

}  // namespace

bool WireMessage::has(const std::string& name) const {
  return first(name) != nullptr;
}

size_t WireMessage::count(const std::string& name) const {
  return all(name).size();
}

// Returns the earliest entry of that name, or null. The pointer leads into entries, so do not hold
// it across an add() or clear().
const WireValue* WireMessage::first(const std::string& name) const {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

std::vector<const WireValue*> WireMessage::all(const std::string& name) const {
  std::vector<const WireValue*> values;
  for (const auto& entry : entries) {
    if (entry.name == name) values.push_back(&entry.value);
  }
  return values;
}

// The kind is not checked here or in the other typed getters, so the caller must use the one that
// fits the field. The fallback is returned only when no entry has the name.
int64_t WireMessage::intValue(const std::string& name, int64_t fallback) const {
  const WireValue* value = first(name);
  return value != nullptr ? value->i : fallback;
}

double WireMessage::doubleValue(const std::string& name, double fallback) const {
  const WireValue* value = first(name);
  return value != nullptr ? value->d : fallback;
}

std::string WireMessage::stringValue(const std::string& name, const std::string& fallback) const {
  const WireValue* value = first(name);
  return value != nullptr ? value->s : fallback;
}

// Null when the field is absent or its entry holds no child. The message stays owned by this one.
const WireMessage* WireMessage::message(const std::string& name) const {
  const WireValue* value = first(name);
  return value != nullptr ? value->m.get() : nullptr;
}

std::vector<const WireMessage*> WireMessage::messages(const std::string& name) const {
  std::vector<const WireMessage*> found;
  for (const WireValue* value : all(name)) {
    if (value->m) found.push_back(value->m.get());
  }
  return found;
}

// Appends and never replaces: adding a single field twice leaves two entries, so call clear()
// first to change a value. This overload also serves Bool and Enum fields.
WireMessage& WireMessage::add(const std::string& name, int64_t value) {
  const WireField& field = fieldFor(*this, name);
  if (!isVarintKind(field.kind)) throw std::invalid_argument(name + " is not an integer field");
  WireEntry entry{name, field.tag, &field, 0, {}};
  // Narrowing now makes the stored value equal to what a decoder would produce: 5 in a Bool field
  // becomes 1.
  entry.value.i = narrowed(field.kind, static_cast<uint64_t>(value));
  entries.push_back(std::move(entry));
  return *this;
}

WireMessage& WireMessage::add(const std::string& name, bool value) {
  const WireField& field = fieldFor(*this, name);
  if (field.kind != WireKind::Bool) throw std::invalid_argument(name + " is not a bool field");
  WireEntry entry{name, field.tag, &field, 0, {}};
  entry.value.i = value ? 1 : 0;
  entries.push_back(std::move(entry));
  return *this;
}

WireMessage& WireMessage::add(const std::string& name, double value) {
  const WireField& field = fieldFor(*this, name);
  if (field.kind != WireKind::Double && field.kind != WireKind::Float) {
    throw std::invalid_argument(name + " is not a real-number field");
  }
  WireEntry entry{name, field.tag, &field, wireTypeOf(field.kind), {}};
  entry.value.d = value;
  entries.push_back(std::move(entry));
  return *this;
}

WireMessage& WireMessage::add(const std::string& name, const std::string& value) {
  const WireField& field = fieldFor(*this, name);
  if (field.kind != WireKind::String) throw std::invalid_argument(name + " is not a string field");
  WireEntry entry{name, field.tag, &field, 2, {}};
  entry.value.s = value;
  entries.push_back(std::move(entry));
  return *this;
}

WireMessage& WireMessage::add(const std::string& name, WireMessage value) {
  const WireField& field = fieldFor(*this, name);
  // The child's type name must equal the one the schema gives the field, since encodeInto writes
  // the child without checking it.
  if (field.kind != WireKind::Message || value.type != field.messageType) {
    throw std::invalid_argument(name + " does not take a " + value.type);
  }
  WireEntry entry{name, field.tag, &field, 2, {}};
  entry.value.m = std::make_shared<WireMessage>(std::move(value));
  entries.push_back(std::move(entry));
  return *this;
}

WireMessage& WireMessage::clear(const std::string& name) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const WireEntry& entry) { return entry.name == name; }),
                entries.end());
  return *this;
}

// result.message is set only after the whole input was read, so a failure yields the reason and no
// partial message. Empty bytes are valid and give a message without entries.
WireResult decodeWire(const std::string& messageType, const std::string& bytes) {
  WireResult result;
  const WireMessageType* type = wireSchema(messageType);
  if (type == nullptr) {
    result.error = "unknown message type " + messageType;
    return result;
  }
  WireMessage message(messageType);
  if (!decodeInto(*type, bytes, 0, bytes.size(), 0, message, result.error)) return result;
  result.message = std::move(message);
  return result;
}

std::string encodeWire(const WireMessage& message) {
  std::string out;
  encodeInto(message, out);
  return out;
}

std::string toText(const WireMessage& message) {
  std::string out;
  printInto(message, 0, out);
  return out;
}

WireResult parseText(const std::string& messageType, const std::string& text) {
  WireResult result;
  const WireMessageType* type = wireSchema(messageType);
  if (type == nullptr) {
    result.error = "unknown message type " + messageType;
    return result;
  }
  WireMessage message(messageType);
  TextParser parser(text);
  // Closer 0 makes the end of the text the end of the message, so empty text or text with only
  // comments gives a message without entries.
  if (!parser.parseMessage(*type, message, 0, 0)) {
    result.error = parser.error();
    return result;
  }
  result.message = std::move(message);
  return result;
}

}  // namespace services::measurement
