/*
 * Converts, compares, looks up and prints the dynamic value declared in Value.h. The conversions
 * switch on the stored type; a string first goes through parseNumber, and the numeric Value that
 * comes back is converted by the same method again, one level deep. Equality compares numbers of
 * different types by exact value and leaves the rest to the variant. Lookups hand out references
 * or pointers into the value itself, or a shared null, so a result lasts no longer than the
 * container entry it came from.
 */
#include "os/foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "os/foundation/detail/JSONEscape.h"

namespace os {

const char* Value::className() const {
  switch (type()) {
    case Type::Null:
      return "NSNull";
    case Type::Boolean:
    case Type::Integer:
    case Type::Unsigned:
    case Type::Double:
      return "NSNumber";
    case Type::String:
      return "NSString";
    case Type::Data:
      return "NSData";
    case Type::Date:
      return "NSDate";
    case Type::Array:
      return "NSArray";
    case Type::Dictionary:
      return "NSDictionary";
  }
  // Reached when type() matches no enumerator, as for a variant left valueless by an exception.
  return "NSObject";
}

namespace {

// One object that every failed lookup can refer to, which lets the subscript operators return a
// reference and be chained: a missing first key gives null, and the next lookup on it gives null
// again.
const Value& nullValue() {
  // Lives for the process: other threads may still read values at exit.
  static const Value* kNull = new Value();
  return *kNull;
}

// The result is a view into the caller's characters, so it must not outlive them. Only these four
// ASCII characters count as space, whatever the locale.
std::string_view trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A string that is entirely one number, as the Value it would be.
Value parseNumber(std::string_view text) {
  std::string_view s = trim(text);
  // from_chars accepts no leading plus, so it is dropped here: "+7" parses as 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return {};
  const char* end = s.data() + s.size();
  int64_t i;
  // Narrowest exact type first, so integers keep all 64 bits instead of being rounded through a
  // double. Requiring r.ptr == end rejects partial matches: "12abc" stops at 'a', and "1.5" stops
  // at '.' and falls through to the double below.
  if (auto r = std::from_chars(s.data(), end, i); r.ec == std::errc() && r.ptr == end) return i;
  uint64_t u;
  // Reached by integers above the signed maximum, such as "9223372036854775808". One too large for
  // this as well, such as "99999999999999999999", ends up as a double.
  if (auto r = std::from_chars(s.data(), end, u); r.ec == std::errc() && r.ptr == end) return u;
  double d;
  auto r = std::from_chars(s.data(), end, d);
  if ((r.ec == std::errc() || r.ec == std::errc::result_out_of_range) && r.ptr == end) {
    // A number no double can hold, such as "1e999", gives null, so the calling conversion answers
    // its fallback rather than a saturated value.
    if (r.ec == std::errc::result_out_of_range) return {};
    return d;
  }
  return {};
}

// Casting an out-of-range double to an integer is undefined behaviour, so the bounds, 2^63 and
// -2^63, are tested first. NaN passes both tests, so callers must rule it out before calling, as
// asInt64 does. In range, 2.9 gives 2 and -2.9 gives -2.
int64_t doubleToInt64(double d) {
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// As doubleToInt64, with 2^64 as the upper bound and everything at or below zero giving 0. NaN
// must be ruled out by the caller here too.
uint64_t doubleToUInt64(double d) {
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (d <= 0) return 0;
  return static_cast<uint64_t>(d);
}

// Compares on the integer side, because converting the integer to double can round:
// 9007199254740993 would become 9007199254740992 and equal the wrong double. Once range and
// wholeness are checked, the cast is exact.
bool equalsIntDouble(int64_t i, double d) {
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected here
  // and never reaches the cast.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (std::trunc(d) != d) return false;
  return static_cast<int64_t>(d) == i;
}

bool equalsUIntDouble(uint64_t u, double d) {
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  if (std::trunc(d) != d) return false;
  return static_cast<uint64_t>(d) == u;
}

void appendQuoted(std::string& out, std::string_view s) {
  detail::appendJSONQuoted(out, s);
}

// Appends to one shared buffer and calls itself for nested elements, so recursion goes as deep as
// the value is nested. Dictionary members come out in the map's key order, which makes the text
// the same for equal contents.
void describe(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::Boolean:
      out += *v.getBool() ? "true" : "false";
      break;
    case Value::Type::Integer:
      out += std::to_string(std::get<int64_t>(v.storage()));
      break;
    case Value::Type::Unsigned:
      out += std::to_string(std::get<uint64_t>(v.storage()));
      break;
    case Value::Type::Double: {
      double d = std::get<double>(v.storage());
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? "inf" : "-inf";
      } else {
        // The shortest text that reads back as the same double needs at most 24 characters, so 32
        // always suffice and the result code is not checked. A whole double prints without a
        // fraction: 1.0 gives "1".
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
      }
      break;
    }
    case Value::Type::String:
      appendQuoted(out, *v.getString());
      break;
    case Value::Type::Data: {
      static const char* kHex = "0123456789abcdef";
      out += '<';
      for (uint8_t b : *v.getData()) {
        // High half of the byte first: 0xAF gives "af".
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '>';
      break;
    }
    case Value::Type::Date:
      out += v.getDate()->iso8601(true);
      break;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.getArray()) {
        if (!first) out += ", ";
        first = false;
        describe(e, out);
      }
      out += ']';
      break;
    }
    case Value::Type::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.getDictionary()) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, k);
        out += ": ";
        describe(e, out);
      }
      out += '}';
      break;
    }
  }
}

// Folds A to Z alone, independent of locale; other bytes, including those of UTF-8 sequences, must
// match exactly.
bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool Value::asBool(bool fallback) const {
  switch (type()) {
    case Type::Boolean:
      return std::get<bool>(v_);
    case Type::Integer:
      return std::get<int64_t>(v_) != 0;
    case Type::Unsigned:
      return std::get<uint64_t>(v_) != 0;
    case Type::Double:
      return std::get<double>(v_) != 0;
    case Type::String: {
      std::string_view s = trim(std::get<std::string>(v_));
      if (asciiIEquals(s, "true") || asciiIEquals(s, "yes")) return true;
      if (asciiIEquals(s, "false") || asciiIEquals(s, "no")) return false;
      // Words are tried before numbers. "0" gives false, "2.5" gives true, and text that is
      // neither, such as "maybe", gives the fallback.
      Value n = parseNumber(s);
      return n.isNumber() ? n.asBool(fallback) : fallback;
    }
    default:
      return fallback;
  }
}

int64_t Value::asInt64(int64_t fallback) const {
  switch (type()) {
    case Type::Boolean:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
      return std::get<int64_t>(v_);
    case Type::Unsigned: {
      uint64_t u = std::get<uint64_t>(v_);
      // The comparison is made in unsigned arithmetic, before the cast, so a value above the
      // signed maximum saturates instead of turning negative.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    case Type::Double: {
      double d = std::get<double>(v_);
      // NaN has no nearest integer to saturate to, so it answers the fallback; infinities
      // saturate.
      return std::isnan(d) ? fallback : doubleToInt64(d);
    }
    case Type::String: {
      Value n = parseNumber(std::get<std::string>(v_));
      return n.isNumber() ? n.asInt64(fallback) : fallback;
    }
    default:
      return fallback;
  }
}

uint64_t Value::asUInt64(uint64_t fallback) const {
  switch (type()) {
    case Type::Boolean:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: {
      int64_t i = std::get<int64_t>(v_);
      // Negative integers clamp to 0 rather than wrapping to a huge unsigned number.
      return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    case Type::Unsigned:
      return std::get<uint64_t>(v_);
    case Type::Double: {
      double d = std::get<double>(v_);
      return std::isnan(d) ? fallback : doubleToUInt64(d);
    }
    case Type::String: {
      Value n = parseNumber(std::get<std::string>(v_));
      return n.isNumber() ? n.asUInt64(fallback) : fallback;
    }
    default:
      return fallback;
  }
}

double Value::asDouble(double fallback) const {
  switch (type()) {
    case Type::Boolean:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
      // Magnitudes above 2^53 may be rounded to the nearest double, here and in the unsigned case.
      return static_cast<double>(std::get<int64_t>(v_));
    case Type::Unsigned:
      return static_cast<double>(std::get<uint64_t>(v_));
    case Type::Double:
      return std::get<double>(v_);
    case Type::String: {
      Value n = parseNumber(std::get<std::string>(v_));
      return n.isNumber() ? n.asDouble(fallback) : fallback;
    }
    default:
      return fallback;
  }
}

// Unlike the numeric conversions, this converts nothing: a number or boolean answers the fallback,
// not its text.
std::string Value::asString(std::string_view fallback) const {
  if (auto* s = getString()) return *s;
  return std::string(fallback);
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : nullValue();
}

const Value& Value::operator[](size_t index) const {
  const Array* a = getArray();
  return a && index < a->size() ? (*a)[index] : nullValue();
}

const Value* Value::find(std::string_view key) const {
  const Dictionary* d = getDictionary();
  if (!d) return nullptr;
  // The map's transparent comparator (std::less<>) lets the view be looked up without building a
  // std::string.
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

size_t Value::size() const {
  if (const Array* a = getArray()) return a->size();
  if (const Dictionary* d = getDictionary()) return d->size();
  return 0;
}

std::string Value::description() const {
  std::string out;
  describe(*this, out);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  T ta = a.type(), tb = b.type();
  // Booleans are not numbers to isNumber(), so true against 1 skips this block and is unequal
  // below by variant index.
  if (a.isNumber() && b.isNumber() && ta != tb) {
    const auto& sa = a.storage();
    const auto& sb = b.storage();
    if (ta == T::Integer && tb == T::Unsigned) {
      int64_t i = std::get<int64_t>(sa);
      // The sign is tested first, since -1 cast to unsigned would equal 18446744073709551615.
      return i >= 0 && static_cast<uint64_t>(i) == std::get<uint64_t>(sb);
    }
    // Swapping the operands lands in the branch above, so this recurses once.
    if (ta == T::Unsigned && tb == T::Integer) return b == a;
    if (ta == T::Integer) return equalsIntDouble(std::get<int64_t>(sa), std::get<double>(sb));
    if (ta == T::Unsigned) return equalsUIntDouble(std::get<uint64_t>(sa), std::get<double>(sb));
    // What remains is a double on the left and an integer type on the right; swapped, it is
    // settled by one of the two lines above.
    return b == a;
  }
  // Variants are equal when they hold the same type and equal contents. Array and dictionary
  // elements come back through this operator, so [1] equals [1.0]. A NaN is unequal even to
  // itself.
  return a.storage() == b.storage();
}

}  // namespace os
