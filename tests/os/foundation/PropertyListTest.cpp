/*
 * Holds property list reading and writing against python's plistlib, in XML and in binary form.
 * One sample value exists twice, as a C++ Value and as a Python literal; each side writes it and
 * the other reads and compares. Further tests feed in null values, cut and altered bytes, a
 * self-containing array, Latin-1 text and heavily shared objects, and check the error codes or the
 * values that come back. Files go below Container::tmp(), after the tests that need it have called
 * Container::useTemporaryRoot().
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "PythonJudge.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"

namespace os {
namespace {

// The same value as the Python literal below.
Value sample() {
  // The smallest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed literal. 5e-324 is the smallest positive double, and the two large unsigned values lie
  // above the int64 range.
  return Value(Dictionary{
      {"int", -42},
      {"min", -9223372036854775807LL - 1},
      {"umax", 18446744073709551615ULL},
      {"u63", 9223372036854775808ULL},
      {"real", 0.1},
      {"tiny", 5e-324},
      {"yes", true},
      {"no", false},
      {"str", "caf\xC3\xA9 <&> \xF0\x9F\x98\x80"},
      {"empty", ""},
      {"data", Data{0, 1, 2, 0xFF}},
      {"date", Date{1700000000.25}},
      {"arr", Array{1, "two", Array{}, Dictionary{}}},
      {"dict", Dictionary{{"nested", Dictionary{{"k", 3.5}}}}},
  });
}

// This must be changed together with sample(). The date is the same moment: 1700000000.25 seconds
// after 1970 is 2023-11-14 22:13:20 UTC and 250000 microseconds.
constexpr const char* kPythonSample = R"(
import datetime
expected = {
    "int": -42, "min": -2**63, "umax": 2**64 - 1, "u63": 2**63,
    "real": 0.1, "tiny": 5e-324, "yes": True, "no": False,
    "str": "caf\u00e9 <&> \U0001F600", "empty": "", "data": b"\x00\x01\x02\xff",
    "date": datetime.datetime(2023, 11, 14, 22, 13, 20, 250000),
    "arr": [1, "two", [], {}], "dict": {"nested": {"k": 3.5}},
}
)";

class PropertyListTest : public ::testing::TestWithParam<PropertyListFormat> {
 protected:
  void SetUp() override { Container::useTemporaryRoot(); }
  bool binary() const { return GetParam() == PropertyListFormat::Binary; }
};

TEST_P(PropertyListTest, PythonReadsWhatWeWrite) {
  std::string path = Container::tmp() + "/ours.plist";
  ErrorPtr error;
  ASSERT_TRUE(PropertyList::writeFile(sample(), path, GetParam(), &error, 0600))
      << (error ? error->localizedDescription() : "");
  // The literal is put in front of the script, so `expected` is already defined there. Type checks
  // follow the comparison because Python holds True == 1 and 1 == 1.0 to be equal.
  auto r = testing::runPython(std::string(kPythonSample) + R"(
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    raw = f.read()
v = plistlib.loads(raw)
assert raw.startswith(b"bplist00") == (sys.argv[2] == "binary")
if sys.argv[2] != "binary":  # XML dates carry whole seconds only
    expected["date"] = expected["date"].replace(microsecond=0)
assert v == expected, v
assert type(v["yes"]) is bool and type(v["real"]) is float and type(v["int"]) is int
print("ok")
)",
                              {path, binary() ? "binary" : "xml"});
  // "ok" is printed last, so a failed assertion in the script shows here as missing output.
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.status, 0);
}

TEST_P(PropertyListTest, WeReadWhatPythonWrites) {
  std::string path = Container::tmp() + "/theirs.plist";
  // With sort_keys=False the keys are stored in the literal's order, so the reader meets keys that
  // are not sorted.
  auto r = testing::runPython(std::string(kPythonSample) + R"(
import plistlib, sys
fmt = plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML
with open(sys.argv[1], "wb") as f:
    plistlib.dump(expected, f, fmt=fmt, sort_keys=False)
print("ok")
)",
                              {path, binary() ? "binary" : "xml"});
  ASSERT_EQ(r.out, "ok\n");
  ErrorPtr error;
  PropertyListFormat format;
  Value v = PropertyList::readFile(path, &error, &format);
  // The message is evaluated only when the assertion fails, which is when error is not null.
  ASSERT_EQ(error, nullptr) << error->localizedDescription();
  EXPECT_EQ(format, GetParam());
  Value expected = sample();
  // The XML form drops the fraction of a second: 1700000000.25 comes back as 1700000000.
  if (!binary()) expected.getDictionary()->at("date") = Value(Date{1700000000});
  EXPECT_EQ(v, expected) << v.description();
  // The stored type matters beyond the comparison: 2^64 - 1 fits only Unsigned, -2^63 must stay
  // signed, and true must not turn into a number.
  EXPECT_EQ(v["umax"].type(), Value::Type::Unsigned);
  EXPECT_EQ(v["min"].type(), Value::Type::Integer);
  EXPECT_EQ(v["yes"].type(), Value::Type::Boolean);
}

TEST_P(PropertyListTest, RoundTripsInProcess) {
  ErrorPtr error;
  Data bytes = PropertyList::write(sample(), GetParam(), &error);
  ASSERT_EQ(error, nullptr);
  Value back = PropertyList::read(bytes, &error);
  ASSERT_EQ(error, nullptr);
  Value expected = sample();
  if (!binary()) expected.getDictionary()->at("date") = Value(Date{1700000000});
  EXPECT_EQ(back, expected) << back.description();
  // A top-level scalar is a property list too.
  EXPECT_EQ(PropertyList::read(PropertyList::write(Value(-1), GetParam())), Value(-1));
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListTest,
                         ::testing::Values(PropertyListFormat::XML, PropertyListFormat::Binary),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test's name, which may
                           // hold only letters, digits and underscores.
                           return info.param == PropertyListFormat::XML ? "XML" : "Binary";
                         });

TEST(PropertyListErrorsTest, RefusesWhatIsNotAPropertyList) {
  Container::useTemporaryRoot();
  // The refused values are a null at the top, in an array and in a dictionary, a string with a
  // zero byte inside (the length 3 keeps it from ending at "a"), and a date some 31,700 years
  // after 1970.
  for (const Value& v : {Value(), Value(Array{1, nullptr}), Value(Dictionary{{"k", nullptr}}),
                         Value(std::string("a\0b", 3)), Value(Date{1e12})}) {
    ErrorPtr error;
    EXPECT_TRUE(PropertyList::write(v, PropertyListFormat::Binary, &error).empty())
        << v.description();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error->code, 3851);
  }
  std::string path = Container::tmp() + "/x.plist";
  // No error pointer is passed here, so the false result alone tells of the failure. Nothing may
  // be left at the path either.
  EXPECT_FALSE(PropertyList::writeFile(Value(), path, PropertyListFormat::XML));
  EXPECT_FALSE(FileManager::exists(path));

  // These fail at different points: no content, no known format, a binary header without room for
  // the 32-byte trailer, elements left open, and a closing tag that does not match.
  const std::string unreadable[] = {
      "",
      "hello",
      "bplist00garbage",
      "<plist><dict><key>a</key>",
      "<?xml version=\"1.0\"?><plist><dict><key>a</key><integer>1</integer></dict>",
      "<plist><string>x</plist>"};
  for (const auto& text : unreadable) {
    ErrorPtr error;
    Value v = PropertyList::read(Data(text.begin(), text.end()), &error);
    EXPECT_TRUE(v.isNull()) << text;
    ASSERT_NE(error, nullptr) << text;
    EXPECT_EQ(error->code, 3840) << text;
  }
  ErrorPtr error;
  PropertyList::readFile(Container::tmp() + "/absent.plist", &error);
  ASSERT_NE(error, nullptr);
  // A file that can't be found has its own code, apart from the 3840 for bytes that can't be
  // parsed.
  EXPECT_EQ(error->code, 260);
}

TEST(PropertyListErrorsTest, DamagedBinaryInputIsAnErrorNotACrash) {
  const Data good = PropertyList::write(sample(), PropertyListFormat::Binary);
  // Takes each proper prefix, from no bytes up to all but the last. The trailer sits at the end of
  // a binary document, so every cut damages it.
  for (size_t n = 0; n < good.size(); ++n) {
    ErrorPtr error;
    PropertyList::read(Data(good.begin(), good.begin() + static_cast<long>(n)), &error);
    EXPECT_NE(error, nullptr) << "prefix " << n;
  }
  // Starting at 8 keeps the "bplist00" header, so the binary reader gets the bytes. Some changes
  // still leave a readable document, so the check asks only that a null value and an error come
  // together.
  for (size_t i = 8; i < good.size(); ++i) {
    for (uint8_t b : {0x00, 0x0F, 0x7F, 0xFF}) {
      Data bad = good;
      bad[i] = b;
      ErrorPtr error;
      Value v = PropertyList::read(bad, &error);
      EXPECT_EQ(v.isNull(), error != nullptr);
    }
  }
  // An array that contains itself: the header, the array, then the trailer.
  const uint8_t file[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08, 0, 0, 0, 0,
                          0,   0,   1,   1,   0,   0,   0,   0,   0,    0,    0,    1, 0, 0, 0,
                          0,   0,   0,   0,   0,   0,   0,   0,   0,    0,    0,    0, 10};
  // At offset 8, 0xA1 is an array of one element, and the reference 0x00 after it names object 0,
  // the array itself. The offset table at 10 holds the 8; the trailer gives one-byte offsets and
  // references, one object, top object 0 and table offset 10.
  const Data cyclic(std::begin(file), std::end(file));
  ErrorPtr error;
  EXPECT_TRUE(PropertyList::read(cyclic, &error).isNull());
  EXPECT_NE(error, nullptr);
}

// Text is UTF-8 once read: a binary document's ASCII text holding other
// bytes, or an XML document's text or key with bytes that are no UTF-8, is a
// damaged document, as plistlib judges too, not text that changes when it is
// written back.
// An XML document another program wrote in an eight-bit encoding (text or
// keys that are not UTF-8) reads as Latin-1 text, as python decodes it, and
// what was read reads back the same once written in either form.
TEST(PropertyListTextTest, XMLTextThatIsNoUTF8ReadsAsLatin1) {
  // Each line carries the damaged document, then the key and value expected from it, all in hex so
  // that odd bytes survive the output. For example valu\xe9 is expected as 76616c75c3a9, its
  // Latin-1 reading in UTF-8.
  auto judged = os::testing::runPython(R"(
import plistlib
good = plistlib.dumps({'name': 'value'}, fmt=plistlib.FMT_XML)
for old, new in ((b'value', b'valu\xe9'), (b'name', b'n\xffme')):
    key = new if old == b'name' else b'name'
    value = new if old == b'value' else b'value'
    bad = good.replace(b'>' + old + b'<', b'>' + new + b'<')
    print(bad.hex(), key.decode('latin-1').encode('utf-8').hex(),
          value.decode('latin-1').encode('utf-8').hex())
)");
  ASSERT_EQ(judged.status, 0) << judged.out;
  auto unhex = [](const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  };
  std::istringstream lines(judged.out);
  std::string doc, key, value;
  int documents = 0;
  while (lines >> doc >> key >> value) {
    ++documents;
    const std::string bytes = unhex(doc);
    ErrorPtr error;
    Value v = PropertyList::read(Data(bytes.begin(), bytes.end()), &error);
    EXPECT_EQ(error, nullptr) << doc;
    const Value expected(Dictionary{{unhex(key), unhex(value)}});
    EXPECT_EQ(v, expected) << doc << ": " << v.description();
    // After reading, the text is UTF-8, so writing and reading it again must not convert it a
    // second time: C3 A9 stays C3 A9.
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
      ErrorPtr writeError;
      Data written = PropertyList::write(v, format, &writeError);
      ASSERT_EQ(writeError, nullptr);
      EXPECT_EQ(PropertyList::read(written, nullptr), expected);
    }
  }
  // Without this count, a script that printed nothing would pass, as the loop would check nothing.
  EXPECT_EQ(documents, 2) << judged.out;
}

// A binary document may refer to one object from many places; each use is
// a copy here, so a few hundred bytes can stand for trillions of values.
// plistlib (which shares the objects) judges every document well-formed.
TEST(PropertyListErrorsTest, SharedObjectsExpandOnlyWithinTheDocumentsSize) {
  // Each round makes a list that holds the previous one twice, and the file stores it once. Depth
  // 10 takes 8 header bytes, 10 arrays of 3, a 5-byte leaf, 11 offsets and a 32-byte trailer: 86
  // bytes. Depth 44 takes 222 by the same sum.
  auto judged = os::testing::runPython(R"(
import plistlib
for depth in (10, 44):
    v = 'leaf'
    for i in range(depth):
        v = [v, v]
    data = plistlib.dumps(v, fmt=plistlib.FMT_BINARY)
    back, d = plistlib.loads(data), 0
    while isinstance(back, list):
        assert back[0] is back[1]
        back, d = back[0], d + 1
    assert (back, d) == ('leaf', depth)
    print(depth, len(data), data.hex())
)");
  ASSERT_EQ(judged.status, 0) << judged.out;
  std::istringstream lines(judged.out);
  int depth = 0;
  size_t size = 0;
  std::string hex;
  int cases = 0;
  while (lines >> depth >> size >> hex) {
    ++cases;
    Data bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(bytes.size(), size);
    ErrorPtr error;
    Value v = PropertyList::read(bytes, &error);
    if (depth == 10) {
      // 2^10 leaves: well inside what 86 bytes may expand to.
      ASSERT_EQ(error, nullptr) << error->userInfo.at("NSDebugDescription").asString();
      size_t leaves = 0;
      // Walks the tree with a list of pointers into v, which stays unchanged meanwhile. Copies of
      // a shared object count separately, so ten doublings must give 1024 leaves.
      std::vector<const Value*> todo{&v};
      while (!todo.empty()) {
        const Value* at = todo.back();
        todo.pop_back();
        if (const Array* a = at->getArray()) {
          ASSERT_EQ(a->size(), 2u);
          for (const Value& e : *a) todo.push_back(&e);
        } else {
          EXPECT_EQ(at->asString(), "leaf");
          ++leaves;
        }
      }
      EXPECT_EQ(leaves, 1024u);
    } else {
      // 2^44 leaves from 222 bytes: refused before any value is built.
      EXPECT_TRUE(v.isNull());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, 3840);
      // Code 3840 also covers other unreadable input, so the text is checked to show that the size
      // limit was the reason.
      EXPECT_NE(error->userInfo.at("NSDebugDescription").asString().find("expand to more than"),
                std::string::npos)
          << error->userInfo.at("NSDebugDescription").asString();
    }
  }
  EXPECT_EQ(cases, 2);
}

}  // namespace
}  // namespace os
