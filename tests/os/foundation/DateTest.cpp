/*
 * Pins down how a count of seconds since 1970 turns into ISO 8601 and RFC 1123 text and back.
 * Formatting and parsing share the instant 784111777, so each direction can be checked against the
 * other. The last test puts a virtual clock in place and reads the current date through it.
 */
#include <gtest/gtest.h>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

namespace os {
namespace {

TEST(DateTest, FormatsInUTC) {
  EXPECT_EQ(Date{784111777}.rfc1123(), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The short form cuts the fraction, so 37.9999 stays at 37; with milliseconds it is rounded and
  // carries into 38.000.
  EXPECT_EQ(Date{784111777.9999}.iso8601(), "1994-11-06T08:49:37Z");
  EXPECT_EQ(Date{784111777.9999}.iso8601(true), "1994-11-06T08:49:38.000Z");
  // Half a second before 1970 must go down to the previous day with .500 left, not toward zero.
  EXPECT_EQ(Date{-0.5}.iso8601(true), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(Date{951782400}.iso8601(), "2000-02-29T00:00:00Z");
  EXPECT_EQ(Date{4102444800}.rfc1123(), "Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_EQ(Date{1e300}.iso8601(), "invalid date");
  EXPECT_EQ(Date{-1e300}.rfc1123(), "invalid date");
}

TEST(DateTest, ParsesWhatItAcceptsAndRefusesTheRest) {
  // Offsets are taken off to reach UTC: 09:49:37 less one hour and 03:19:37 plus 5:30 both give
  // 08:49:37.
  const std::pair<const char*, double> good[] = {
      {"1994-11-06T08:49:37Z", 784111777},      {"1994-11-06T08:49:37.25Z", 784111777.25},
      {"1994-11-06T09:49:37+01:00", 784111777}, {"1994-11-06T03:19:37-0530", 784111777},
      {"2000-02-29 00:00:00z", 951782400},
  };
  for (const auto& [text, secs] : good) {
    auto d = Date::parseISO8601(text);
    ASSERT_TRUE(d) << text;
    EXPECT_DOUBLE_EQ(d->secondsSince1970, secs) << text;
  }
  // A zone is required, and a dot needs digits after it.
  for (const char* bad : {"", "1994-11-06", "1994-11-06T08:49:37", "1994-13-06T08:49:37Z",
                          "1999-02-29T00:00:00Z", "1994-11-06T24:00:00Z", "1994-11-06T08:49:37Zx",
                          "94-11-06T08:49:37Z", "1994-11-06T08:49:37.Z"}) {
    EXPECT_FALSE(Date::parseISO8601(bad)) << bad;
  }

  for (const char* http : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto d = Date::parseRFC1123(http);
    ASSERT_TRUE(d) << http;
    EXPECT_EQ(d->secondsSince1970, 784111777) << http;
  }
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(Date::parseRFC1123(bad)) << bad;
  }
}

TEST(DateTest, NowFollowsTheProcessClock) {
  dispatch::VirtualTime time(1700000000.0);
  EXPECT_EQ(Date::now(), Date{1700000000.0});
  time.setWall(1600000000.0);
  EXPECT_EQ(Date::now(), Date{1600000000.0});
  EXPECT_DOUBLE_EQ(Date{1600000010.0}.timeIntervalSinceNow(), 10.0);
}

}  // namespace
}  // namespace os
