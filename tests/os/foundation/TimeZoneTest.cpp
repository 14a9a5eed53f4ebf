#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "os/foundation/Strings.h"
#include "os/foundation/TimeZone.h"
#include "tests/support/ScopedEnvironment.h"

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

// The system zone's name from TZ, as text whatever its bytes; without TZ,
// the zone /etc/localtime names (or UTC): text too.
TEST(TimeZoneTest, TheSystemZonesNameIsText) {
  morvi_test::ScopedEnvironment environment;
  environment.set("TZ", ":Europe/Zurich");
  EXPECT_EQ(os::TimeZone::systemTimeZoneName(), "Europe/Zurich");
  environment.set("TZ", "America/Bogot\xE1");
  EXPECT_EQ(os::TimeZone::systemTimeZoneName(), "America/Bogot\xC3\xA1");
  environment.set("TZ", std::nullopt);
  const std::string system = os::TimeZone::systemTimeZoneName();
  EXPECT_FALSE(system.empty());
  EXPECT_TRUE(os::Strings::isValidUTF8(system));
}

}  // namespace
