// The XML writer renders values itself; these cases hold it to the bytes
// libplist's own writer gives for the same tree, which is what every file
// written by earlier builds holds.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "os/foundation/PropertyList.h"

namespace os {
namespace {

// Builds the tree libplist will print, calling itself for children. A child belongs to its array
// or dictionary once added, so the caller frees only the topmost node.
plist_t libplistNode(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Boolean:
      return plist_new_bool(*v.getBool() ? 1 : 0);
    case Value::Type::Integer:
      // The cast keeps the 64 bits, so -1 is handed over as 2^64 - 1.
      return plist_new_uint(static_cast<uint64_t>(std::get<int64_t>(v.storage())));
    case Value::Type::Unsigned: {
      uint64_t u = std::get<uint64_t>(v.storage());
      // Above INT64_MAX the same call would get the bit pattern of a negative Integer. Parsing the
      // number from XML text keeps 2^63 distinct from the smallest int64.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return plist_new_uint(u);
      std::string xml =
          "<plist version=\"1.0\"><integer>" + std::to_string(u) + "</integer></plist>";
      plist_t node = nullptr;
      plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
      return node;
    }
    case Value::Type::Double:
      return plist_new_real(std::get<double>(v.storage()));
    case Value::Type::String:
      // c_str() ends at the first zero byte, so strings compared here must hold none; the
      // generators below produce none.
      return plist_new_string(v.getString()->c_str());
    case Value::Type::Data:
      return plist_new_data(reinterpret_cast<const char*>(v.getData()->data()),
                            v.getData()->size());
    case Value::Type::Date: {
      double rel = v.getDate()->secondsSince1970 - kReferenceDateSince1970;
      // Rounding down keeps the microseconds from being negative: -99.5 becomes second -100 plus
      // 500000.
      double sec = std::floor(rel);
      auto usec = static_cast<int32_t>(std::llround((rel - sec) * 1e6));
      // Rounding can reach a full second: 0.9999996 gives 1000000 microseconds, which is carried
      // into second 1 and 0 microseconds.
      if (usec >= 1000000) {
        usec -= 1000000;
        sec += 1;
      }
      return plist_new_date(static_cast<int32_t>(sec), usec);
    }
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (const Value& e : *v.getArray()) plist_array_append_item(a, libplistNode(e));
      return a;
    }
    case Value::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [k, e] : *v.getDictionary())
        plist_dict_set_item(d, k.c_str(), libplistNode(e));
      return d;
    }
  }
  return nullptr;
}

std::string libplistXML(const Value& v) {
  plist_t node = libplistNode(v);
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  // The text is copied by its length before libplist's buffer is freed. Freeing the top node then
  // releases the whole tree.
  std::string text(xml, len);
  plist_to_xml_free(xml);
  plist_free(node);
  return text;
}

std::string ourXML(const Value& v) {
  ErrorPtr error;
  Data bytes = PropertyList::write(v, PropertyListFormat::XML, &error);
  EXPECT_EQ(error, nullptr);
  return std::string(bytes.begin(), bytes.end());
}

// Values with the awkward corners of each type.
Array edgeValues() {
  Array values;
  for (double d : {0.0, -0.0, 1.0, -1.0, 3.0, 0.1, 1e16, 1e17, 1e21, 5e-324, 2.5e-5, 123.456,
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), 1700000000.25, -978307200.5}) {
    values.emplace_back(d);
  }
  for (int64_t i : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    values.emplace_back(i);
  }
  for (uint64_t u : {uint64_t{7}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    values.emplace_back(u);
  }
  // Around the reference date, fractions on both sides, and the range's ends.
  for (double rel : {0.0, -0.000001, -0.5, -99.500001, -99.5, -99.499999, 100.999999, 0.9999996,
                     -2147483648.0, 2147483647.999999, 7e8 + 0.123}) {
    // Offsets stay within int32 seconds, since libplistNode narrows them to that. Negative
    // fractions test rounding down, and 0.9999996 the carry.
    values.emplace_back(Date{kReferenceDateSince1970 + rel});
  }
  for (const char* s : {"", "plain", "a<b>&c", "&amp;", "quote\"apos'", "\t\n\r\x01\x1f\x7f",
                        "caf\xC3\xA9 \xF0\x9F\x98\x80", "]]>", "\xFF\xFE not UTF-8"}) {
    values.emplace_back(s);
  }
  values.emplace_back(true);
  values.emplace_back(false);
  values.emplace_back(Array{});
  values.emplace_back(Dictionary{});
  return values;
}

TEST(PropertyListXMLTest, EdgeValuesAtEveryDepthMatchLibplist) {
  Array edges = edgeValues();
  // Base64 lines narrow with the depth and stop narrowing under eight tabs.
  Value nested = Value(Array{});
  for (int depth = 0; depth <= 12; ++depth) {
    Data bytes;
    // The length grows from 40 to 124 bytes over the 13 levels, so line breaks and padding fall
    // differently at each depth.
    for (int i = 0; i < 40 + depth * 7; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + depth));
    Array level = edges;
    level.emplace_back(bytes);
    level.emplace_back(Data{});
    // Keys need escaping as well as text does, and an empty key must still be written.
    level.emplace_back(Dictionary{{"<key&>", Value(bytes)}, {"", Value("empty key")}});
    // The previous level becomes the last element of the new one, so each round pushes the earlier
    // ones a step deeper.
    level.push_back(nested);
    nested = Value(std::move(level));
  }
  EXPECT_EQ(ourXML(nested), libplistXML(nested));
  // Each value is also compared on its own, at the top level, where a failure names the value
  // instead of the whole nested tree.
  for (const Value& v : edges) EXPECT_EQ(ourXML(v), libplistXML(v)) << v.description();
  Data topLevel(200, 0x5A);
  EXPECT_EQ(ourXML(Value(topLevel)), libplistXML(Value(topLevel)));
}

Value randomValue(std::mt19937_64& rng, int depth) {
  // Kinds 7 and 8 are the containers. Beyond depth 5 they can't be drawn, so the recursion ends
  // with plain values at depth 6.
  std::uniform_int_distribution<int> kind(0, depth > 5 ? 6 : 8);
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 24);
    // Gives bytes from 1 to 255: never zero, but often no valid UTF-8.
    for (int i = 0; i < n; ++i) s += static_cast<char>(1 + rng() % 255);
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return Value(rng() % 2 == 0);
    case 1:
      // Shifting by 0 to 63 bits spreads the sizes from full 64-bit numbers down to 0 and -1.
      return Value(static_cast<int64_t>(rng()) >> (rng() % 64));
    case 2:
      // The top bit is set, so the number is at least 2^63 and never fits int64.
      return Value(rng() | (uint64_t{1} << 63));
    case 3: {
      double d;
      uint64_t bits = rng();
      // Random bits reach infinities, NaNs and subnormal numbers. The other choice gives ordinary
      // multiples of 1/1024.
      std::memcpy(&d, &bits, sizeof d);
      return Value(rng() % 2 ? d : static_cast<double>(static_cast<int32_t>(rng())) / 1024);
    }
    case 4:
      return Value(text());
    case 5: {
      Data d(rng() % 120);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      return Value(std::move(d));
    }
    case 6: {
      // Whole seconds run from -2147483648 to 2147483646, so even a carry from the fraction still
      // fits int32.
      double rel = static_cast<double>(static_cast<int64_t>(rng() % 4294967295ULL) - 2147483648LL) +
                   static_cast<double>(rng() % 1000000) / 1e6;
      return Value(Date{kReferenceDateSince1970 + rel});
    }
    case 7: {
      Array a;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n)
        a.push_back(randomValue(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Dictionary d;
      // A repeated key replaces the earlier entry, so the dictionary may hold fewer than n
      // entries.
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) d[text()] = randomValue(rng, depth + 1);
      return Value(std::move(d));
    }
  }
}

TEST(PropertyListXMLTest, RandomTreesMatchLibplist) {
  // The fixed seed gives the same trees on each run with the same standard library, so a reported
  // tree number can be found again.
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    Value v = randomValue(rng, 0);
    ASSERT_EQ(ourXML(v), libplistXML(v)) << "tree " << i << ": " << v.description();
  }
}

}  // namespace
}  // namespace os
