#include <gtest/gtest.h>

#include "os/foundation/TimeZone.h"

namespace {

TEST(TimeZoneTest, DefaultZoneGovernsTheLocalZone) {
  os::TimeZone::setDefaultTimeZone(os::TimeZone::forSecondsFromGMT(19800));
  EXPECT_EQ(os::TimeZone::localTimeZone().secondsFromGMT(), 19800);
  EXPECT_EQ(os::TimeZone::localTimeZone().secondsFromGMT(os::Date{0}), 19800);
  os::TimeZone::setDefaultTimeZone(os::TimeZone::forSecondsFromGMT(-12600));
  EXPECT_EQ(os::TimeZone::localTimeZone().secondsFromGMT(), -12600);
  os::TimeZone::setDefaultTimeZone(std::nullopt);
  // Back to the system's zone: whatever it is, within a day of GMT.
  const int system = os::TimeZone::localTimeZone().secondsFromGMT();
  EXPECT_EQ(system, os::TimeZone::systemTimeZone().secondsFromGMT());
  EXPECT_LE(std::abs(system), 14 * 3600);
}

}  // namespace
