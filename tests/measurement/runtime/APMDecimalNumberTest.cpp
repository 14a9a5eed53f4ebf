/*
 * Checks how decimal text is parsed, normalized, refused and compared. Parsing goes through the
 * logging entry point, where a refusal shows twice: as an empty result and as a code that reaches
 * the logger's sink later from another queue. Comparison uses the plain parser, so it needs no
 * log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "measurement/runtime/APMDecimalNumber.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/rarivu/GULLogger.h"

namespace {

TEST(APMDecimalNumberTest, FromStringAcceptsExactDecimalsOnly) {
  os::Container::useTemporaryRoot();
  GULLoggerReset();
  std::vector<std::string> codes;
  std::mutex mu;
  // The sink refers to the local list and mutex and is called from another queue, hence the lock,
  // and hence its removal at the end of the test.
  GULLoggerSetSink([&](const GULLoggerLine& line) {
    std::lock_guard lock(mu);
    codes.push_back(line.code);
  });
  // Accepted text comes back in one normal form: no plus sign, no needless zeros, a digit before
  // the point and no negative zero. Only significant digits count towards the limit, so a 1
  // followed by more than 38 zeros is kept while 39 differing digits are refused.
  struct Case {
    const char* text;
    const char* value;  // nullptr: refused
    const char* code;   // the code logged when refused
  } cases[] = {
      {"-.5", "-0.5", nullptr},
      {"12.50", "12.5", nullptr},
      {"+.5", "0.5", nullptr},
      {".5", "0.5", nullptr},
      {"5.", "5", nullptr},
      {"007", "7", nullptr},
      {"-0", "0", nullptr},
      {"100", "100", nullptr},
      {"1e5", nullptr, "I-ACS026001"},
      {"", nullptr, "I-ACS026001"},
      {"1,5", nullptr, "I-ACS026001"},
      {" 1", nullptr, "I-ACS026001"},
      {".", nullptr, "I-ACS026001"},
      {"+", nullptr, "I-ACS026001"},
      {"1.2.3", nullptr, "I-ACS026001"},
      // 38 significant digits are kept, more lose precision.
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", nullptr},
      {"123456789012345678901234567890123456789", nullptr, "I-ACS026003"},
      {"1000000000000000000000000000000000000000000", "1000000000000000000000000000000000000000000",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::lock_guard lock(mu);
      // Emptied for each case, so a code seen in an earlier one cannot satisfy this wait.
      codes.clear();
    }
    auto number = APMDecimalNumberFromString(c.text);
    ASSERT_EQ(number.has_value(), c.value != nullptr);
    if (number) {
      EXPECT_EQ(number->stringValue(), c.value);
    } else {
      // Reported through the shared monitor, whose console lines come from its
      // queue.
      EXPECT_TRUE(os::dispatch::waitUntil([&] {
        // Locked for each poll only, which lets the sink add lines between polls.
        std::lock_guard lock(mu);
        return std::find(codes.begin(), codes.end(), c.code) != codes.end();
      }));
    }
  }
  // Takes the sink away before the list and mutex it refers to go out of scope.
  GULLoggerSetSink({});
}

TEST(APMDecimalNumberTest, PatternAndComparison) {
  EXPECT_TRUE(APMDecimalNumberRegex("+12"));
  EXPECT_TRUE(APMDecimalNumberRegex("-0.25"));
  EXPECT_FALSE(APMDecimalNumberRegex("--1"));
  EXPECT_FALSE(APMDecimalNumberRegex("0x10"));

  auto d = [](const char* t) { return *APMDecimalNumber::parse(t); };
  EXPECT_EQ(d("12.50").compare(d("12.5")), 0);
  EXPECT_LT(d("-3").compare(d("2")), 0);
  EXPECT_GT(d("0.11").compare(d("0.1")), 0);
  // Below zero the larger magnitude is the smaller number, the reverse of the line above.
  EXPECT_LT(d("-0.11").compare(d("-0.1")), 0);
  EXPECT_GT(d("100").compare(d("99.999")), 0);
  EXPECT_LT(d("0").compare(d("0.001")), 0);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so plainly negating it as int64_t would
  // overflow.
  EXPECT_EQ(APMDecimalNumber::fromInt64(INT64_MIN).stringValue(), "-9223372036854775808");
  EXPECT_DOUBLE_EQ(d("-12.5").doubleValue(), -12.5);
}

}  // namespace
