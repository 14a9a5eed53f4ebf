#include <gtest/gtest.h>
#include <stdlib.h>

#include "os/foundation/KeyedArchiver.h"
#include "tests/support/ExternalTool.h"

namespace os {
namespace {

Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

TEST(KeyedArchiverTest, RoundTripAndPlistlibReadsTheArchive) {
  ArchivedObject object{"FIRInstanceIDTokenInfo",
                        {{"token", Value("tok:en&1")},
                         {"nested", Value(bytes(std::string("\0\1\2", 3)))},
                         {"count", Value(int64_t(9007199254740993))},
                         {"flag", Value(true)},
                         {"cache_time", Value(Date{1700000000.5})}}};
  ErrorPtr error;
  Data archive = KeyedArchiver::archivedData(object, &error);
  ASSERT_FALSE(error);
  auto back = KeyedUnarchiver::unarchive(archive, &error);
  ASSERT_TRUE(back) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(back->className, "FIRInstanceIDTokenInfo");
  EXPECT_EQ(back->values, object.values);

  // plistlib resolves the references by itself and finds the same values.
  std::string script = R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
objs = a['$objects']
def deref(v): return objs[v['CF$UID']]
root = deref(a['$top']['root'])
cls = deref(root['$class'])
date = deref(root['cache_time'])
print(cls['$classname'], deref(root['token']), deref(root['nested']).hex(), root['count'],
      root['flag'], deref(date['$class'])['$classname'], date['NS.time'] + 978307200)
)";
  std::string input(archive.begin(), archive.end());
  auto judged = morvi_test::runPython(script, {}, input);
  EXPECT_EQ(judged.output,
            "FIRInstanceIDTokenInfo tok:en&1 000102 9007199254740993 True NSDate 1700000000.5\n");
}

TEST(KeyedArchiverTest, DamagedArchivesAreReportedNotCrashedOn) {
  Data good = KeyedArchiver::archivedData({"C", {{"k", Value("v")}}});
  std::string text(good.begin(), good.end());
  std::string outOfRange = text;
  outOfRange.replace(outOfRange.find("<integer>2</integer>"), 20, "<integer>99</integer>");
  std::vector<Data> bad = {Data(), bytes("not a plist"),
                           Data(good.begin(), good.begin() + good.size() / 2), bytes(outOfRange),
                           bytes("<plist><dict><key>$archiver</key><string>NSKeyedArchiver</string>"
                                 "</dict></plist>")};
  for (const Data& d : bad) {
    ErrorPtr error;
    EXPECT_FALSE(KeyedUnarchiver::unarchive(d, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kCoderReadCorruptError);
  }
  ErrorPtr error;
  EXPECT_TRUE(KeyedArchiver::archivedData({"C", {{"a", Value(Array{})}}}, &error).empty());
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace os
