// The kit's request URLs: escaping of every byte value, the query a builder
// opens and joins, and which texts count as URLs.
#include <gtest/gtest.h>

#include "kit/FABURLBuilder.h"
#include "tests/support/PercentEncodingTable.h"

namespace {

// Escaping keeps every visible ASCII character but " % < > \ ^ ` { | } and
// turns controls, space, DEL and every non-ASCII byte into %XX.
TEST(FABURLBuilderTest, EscapingOfEveryByte) {
  auto table = testsupport::percentEncodingTable(
      [](std::string_view text) { return FABURLBuilder::escapeString(std::string(text)); });
  EXPECT_EQ(table.kept, testsupport::visibleASCIIExcept("\"%<>\\^`{|}"));
  EXPECT_TRUE(table.other.empty());
}

TEST(FABURLBuilderTest, QueryAndValidity) {
  auto builder = FABURLBuilder::URLWithBase("https://settings.example/spi");
  builder.escapeAndAppendComponent("/a b");
  builder.appendValue(os::Value("x y&z"), "q");
  builder.appendValue(os::Value(), "skipped");
  builder.appendValue(os::Value(3), "n");
  EXPECT_EQ(builder.URLString(), "https://settings.example/spi/a%20b?q=x%20y&z&n=3");
  EXPECT_EQ(builder.queryParams(), 2u);
  EXPECT_EQ(builder.URL(), builder.URLString());
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : {Case{"https://h/p", true}, Case{"http://h", true}, Case{"://h", false},
                        Case{"https://", false}, Case{"no scheme", false},
                        Case{"https://h/a b", false}, Case{"https://h/\x7F", false}}) {
    EXPECT_EQ(FABURLBuilder::URLWithBase(c.text).URL().has_value(), c.valid) << c.text;
  }
}

}  // namespace
