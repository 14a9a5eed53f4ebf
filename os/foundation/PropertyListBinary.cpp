#include "os/foundation/PropertyListBinary.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/foundation/Strings.h"

namespace os {
namespace {

// What the values of a document may take once every reference is followed:
// an object that several containers refer to becomes a copy at each, so a
// few hundred bytes could otherwise stand for billions of values. Each value
// counts its own size and the bytes of its text or data.
constexpr uint64_t kExpansionFloor = uint64_t{4} << 20;
constexpr uint64_t kExpansionPerInputByte = 64;

// Reads "bplist00" documents. libplist's binary reader aborts the process on
// some malformed input (assertions), and a damaged preferences file must not
// take the app down, so binary input is parsed here with every offset, size
// and reference checked.
class BinaryReader {
 public:
  explicit BinaryReader(const Data& bytes)
      : b_(bytes), budget_(kExpansionFloor + kExpansionPerInputByte * bytes.size()) {}

  // Why read() failed, for the error's description.
  std::string why = "damaged binary property list";

  bool read(Value& out) {
    if (b_.size() < 8 + 32) return false;
    const uint8_t* t = b_.data() + b_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = be(t + 8, 8);
    uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (numObjects_ == 0 || top >= numObjects_) return false;
    uint64_t tableEnd = b_.size() - 32;
    if (tableOffset_ < 8 || tableOffset_ > tableEnd) return false;
    if (numObjects_ > (tableEnd - tableOffset_) / offsetSize_) return false;
    onPath_.assign(numObjects_, false);
    cost_.assign(numObjects_, 0);
    // The expanded size is known from the document alone, one visit per
    // object, before any value is built.
    uint64_t total = 0;
    if (!expandedSize(top, 0, total)) return false;
    if (total > budget_) {
      why = "its shared objects expand to more than " + std::to_string(budget_) +
            " bytes of values";
      return false;
    }
    return object(top, out, 0);
  }

 private:
  static uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  // Bounds of the object area: everything between the header and the table.
  bool has(uint64_t pos, uint64_t n) const {
    return pos <= tableOffset_ && n <= tableOffset_ - pos;
  }

  bool offsetOf(uint64_t ref, uint64_t& pos) const {
    if (ref >= numObjects_) return false;
    pos = be(b_.data() + tableOffset_ + ref * offsetSize_, offsetSize_);
    return pos >= 8 && pos < tableOffset_;
  }

  // The element count after a marker whose low nibble is 0xF: an int object.
  bool count(uint64_t& pos, uint8_t low, uint64_t& n) const {
    if (low != 0xF) {
      n = low;
      return true;
    }
    if (!has(pos, 1)) return false;
    uint8_t m = b_[pos++];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    size_t len = size_t{1} << (m & 0x0F);
    if (!has(pos, len)) return false;
    n = be(b_.data() + pos, len);
    pos += len;
    return true;
  }

  // The size of the object's value with every reference inside it followed,
  // remembered per object; a size past the budget stops the count (it is
  // then only known to be too large). False when a reference, a count or the
  // nesting is malformed, as object() would find.
  bool expandedSize(uint64_t ref, int depth, uint64_t& size) {
    uint64_t pos;
    if (depth > 512 || !offsetOf(ref, pos) || onPath_[ref]) return false;
    if (cost_[ref] != 0) {
      size = cost_[ref];
      return true;
    }
    uint8_t marker = b_[pos++];
    uint8_t hi = marker >> 4, low = marker & 0x0F;
    uint64_t own = sizeof(Value);
    if (hi == 0x4 || hi == 0x5 || hi == 0x6) {
      uint64_t n;
      if (!count(pos, low, n)) return false;
      // UTF-16 text becomes at most 3 bytes of UTF-8 per unit.
      own += std::min(n, tableOffset_) * (hi == 0x6 ? 3 : 1);
    } else if (hi == 0xA || hi == 0xD) {
      uint64_t n;
      if (!count(pos, low, n)) return false;
      uint64_t refs = hi == 0xD ? 2 : 1;
      if (n > tableOffset_ / refSize_ / refs || !has(pos, n * refs * refSize_)) return false;
      onPath_[ref] = true;
      for (uint64_t i = 0; i < n * refs && own <= budget_; ++i) {
        uint64_t child = 0;
        if (!expandedSize(refAt(pos, i), depth + 1, child)) {
          onPath_[ref] = false;
          return false;
        }
        own += std::min(child, budget_ + 1);
      }
      onPath_[ref] = false;
    }
    size = cost_[ref] = std::min(own, budget_ + 1);
    return true;
  }

  bool object(uint64_t ref, Value& out, int depth) {
    uint64_t pos;
    if (depth > 512 || !offsetOf(ref, pos) || onPath_[ref]) return false;
    uint8_t marker = b_[pos++];
    uint8_t hi = marker >> 4, low = marker & 0x0F;
    switch (hi) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          out = Value(marker == 0x09);
          return true;
        }
        return false;  // null and fill are not property-list values
      case 0x1: {
        if (low > 4) return false;
        size_t len = size_t{1} << low;
        if (!has(pos, len)) return false;
        if (len == 16) {
          // 128-bit signed; only values that fit 64 bits are kept.
          uint64_t high = be(b_.data() + pos, 8), lowBits = be(b_.data() + pos + 8, 8);
          if (high == 0) {
            out = lowBits <= static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<int64_t>(lowBits))
                                                              : Value(lowBits);
          } else if (high == UINT64_MAX && lowBits > static_cast<uint64_t>(INT64_MAX)) {
            out = Value(static_cast<int64_t>(lowBits));
          } else {
            return false;
          }
          return true;
        }
        uint64_t v = be(b_.data() + pos, len);
        out = Value(static_cast<int64_t>(v));  // 8-byte integers are signed; shorter ones are not
        return true;
      }
      case 0x2: {
        if (low == 2 && has(pos, 4)) {
          auto bits = static_cast<uint32_t>(be(b_.data() + pos, 4));
          float f;
          memcpy(&f, &bits, 4);
          out = Value(double{f});
          return true;
        }
        if (low == 3 && has(pos, 8)) {
          uint64_t bits = be(b_.data() + pos, 8);
          double d;
          memcpy(&d, &bits, 8);
          out = Value(d);
          return true;
        }
        return false;
      }
      case 0x3: {
        if (marker != 0x33 || !has(pos, 8)) return false;
        uint64_t bits = be(b_.data() + pos, 8);
        double d;
        memcpy(&d, &bits, 8);
        out = Value(Date{kReferenceDateSince1970 + d});
        return true;
      }
      case 0x4:
      case 0x5: {
        uint64_t n;
        if (!count(pos, low, n) || !has(pos, n)) return false;
        const uint8_t* p = b_.data() + pos;
        if (hi == 0x4) {
          out = Value(Data(p, p + n));
        } else {
          out = Value(std::string(reinterpret_cast<const char*>(p), n));
        }
        return true;
      }
      case 0x6: {
        uint64_t n;
        if (!count(pos, low, n) || n > UINT64_MAX / 2 || !has(pos, n * 2)) return false;
        std::u16string u(n, u'\0');
        for (uint64_t i = 0; i < n; ++i) {
          u[i] = static_cast<char16_t>(be(b_.data() + pos + 2 * i, 2));
        }
        out = Value(Strings::fromUTF16(u));
        return true;
      }
      case 0x8: {
        // Only keyed archives use these; expose the number.
        size_t len = size_t{low} + 1;
        if (len > 8 || !has(pos, len)) return false;
        out = Value(Dictionary{{"CF$UID", Value(be(b_.data() + pos, len))}});
        return true;
      }
      case 0xA:
      case 0xD: {
        uint64_t n;
        if (!count(pos, low, n)) return false;
        uint64_t refs = hi == 0xD ? 2 : 1;
        if (n > tableOffset_ / refSize_ / refs || !has(pos, n * refs * refSize_)) return false;
        onPath_[ref] = true;  // a container may not contain itself
        bool ok = hi == 0xA ? array(pos, n, out, depth) : dictionary(pos, n, out, depth);
        onPath_[ref] = false;
        return ok;
      }
      default:
        return false;
    }
  }

  uint64_t refAt(uint64_t pos, uint64_t i) const {
    return be(b_.data() + pos + i * refSize_, refSize_);
  }

  bool array(uint64_t pos, uint64_t n, Value& out, int depth) {
    Array a;
    a.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      if (!object(refAt(pos, i), a[i], depth + 1)) return false;
    }
    out = Value(std::move(a));
    return true;
  }

  bool dictionary(uint64_t pos, uint64_t n, Value& out, int depth) {
    Dictionary d;
    for (uint64_t i = 0; i < n; ++i) {
      Value key, value;
      if (!object(refAt(pos, i), key, depth + 1) || !key.isString()) return false;
      if (!object(refAt(pos, n + i), value, depth + 1)) return false;
      d[*key.getString()] = std::move(value);
    }
    out = Value(std::move(d));
    return true;
  }

  const Data& b_;
  const uint64_t budget_;
  uint64_t offsetSize_ = 0, refSize_ = 0, numObjects_ = 0, tableOffset_ = 0;
  std::vector<bool> onPath_;
  // The expanded size of each object already counted (0: not yet).
  std::vector<uint64_t> cost_;
};

}  // namespace

bool readBinaryPropertyList(const Data& bytes, Value& out, std::string* why) {
  BinaryReader reader(bytes);
  if (reader.read(out)) return true;
  if (why) *why = reader.why;
  return false;
}

}  // namespace os
