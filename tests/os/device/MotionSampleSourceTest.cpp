/*
 * Checks the way of recorded motion from CSV text to the sample a reader gets. Parsing yields rows
 * that pair a time in nanoseconds with a sample, or yields nothing and fills in an error that
 * names the line. The replay test hands such a recording to the shared source and reads the
 * current sample as virtual time advances. That source outlives a single test, so it is reset
 * before and after use.
 */
#include <gtest/gtest.h>

#include "os/device/MotionSampleSource.h"
#include "os/dispatch/Dispatch.h"

namespace os::device {
namespace {

TEST(MotionRecordingTest, ParsesColumnsInAnyOrderWithCommentsAndBlankLines) {
  ErrorPtr error;
  auto rec = MotionRecording::parseCSV(
      "# phone on a table\n"
      "az, time, ax, ay, gx, gy, gz\n"
      "\n"
      "-1.0, 0.00, 0.0, 0.0, 0, 0, 0\n"
      "-0.98,0.05,0.1,-0.02,0.5,0,0\r\n",
      &error);
  // The error is null after a successful parse. Reading it here is sound because the streamed
  // message is evaluated only when the assertion fails.
  ASSERT_TRUE(rec) << error->localizedDescription();
  ASSERT_EQ(rec->rows.size(), 2u);
  // Times are converted from seconds to whole nanoseconds: 0.05 becomes 50,000,000. Values go by
  // header name, so the leading -0.98 lands in z, and the row's CRLF ending does no harm.
  EXPECT_EQ(rec->rows[1].timeNanos, 50'000'000u);
  EXPECT_DOUBLE_EQ(rec->rows[1].sample.acceleration.x, 0.1);
  EXPECT_DOUBLE_EQ(rec->rows[1].sample.acceleration.z, -0.98);
  EXPECT_DOUBLE_EQ(rec->rows[1].sample.rotationRate.x, 0.5);
}

// The header the program's help used to show names the acceleration x, y, z.
TEST(MotionRecordingTest, TakesXYZForTheAcceleration) {
  ErrorPtr error;
  auto rec = MotionRecording::parseCSV("time,x,y,z\n0,0.1,0.2,-1\n", &error);
  ASSERT_TRUE(rec) << error->localizedDescription();
  ASSERT_EQ(rec->rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rec->rows[0].sample.acceleration.x, 0.1);
  EXPECT_DOUBLE_EQ(rec->rows[0].sample.acceleration.y, 0.2);
  EXPECT_DOUBLE_EQ(rec->rows[0].sample.acceleration.z, -1);
}

TEST(MotionRecordingTest, RefusesMalformedTextNamingTheLine) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : {
           Case{"", "line 1: no header"},
           Case{"0,0,0,-1\n0.1,0,0,-1\n",
                "line 1: no header line (time,ax,ay,az) before the first row"},
           Case{"# a comment\n\n0, 0.5, 0, -1\n",
                "line 3: no header line (time,ax,ay,az) before the first row"},
           Case{"time,x,y,z,ax\n", "line 1: column \"ax\" twice"},
           Case{"time,ax,ay\n0,0,0\n", "line 1: the columns time, ax, ay and az are required"},
           Case{"time,ax,ay,az,speed\n", "line 1: unknown column \"speed\""},
           Case{"time,ax,ay,az,ax\n", "line 1: column \"ax\" twice"},
           Case{"time,ax,ay,az\n0,0,0\n", "line 2: expected 4 values"},
           Case{"time,ax,ay,az\n0,0,x,0\n", "line 2: not a number: \"x\""},
           Case{"time,ax,ay,az\n0,0,nan,0\n", "line 2: not a number: \"nan\""},
           Case{"time,ax,ay,az\n1,0,0,0\n0.5,0,0,0\n", "line 3: time goes backwards"},
           Case{"time,ax,ay,az\n-1,0,0,0\n", "line 2: negative time"},
       }) {
    // A fresh error for each case keeps an earlier message from passing for this one.
    ErrorPtr error;
    EXPECT_FALSE(MotionRecording::parseCSV(c.text, &error)) << c.text;
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->domain, kMotionRecordingErrorDomain);
    EXPECT_EQ(error->localizedDescription(), c.expected);
  }
  ErrorPtr error;
  EXPECT_FALSE(MotionRecording::readCSV("/nonexistent/motion.csv", &error));
  ASSERT_TRUE(error);
  // Failure to open the file carries the system's errno, here ENOENT, and its text.
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localizedDescription(), "No such file or directory");
}

TEST(MotionSampleSourceTest, ReplayFollowsTheClockThenHoldsItsLastRow) {
  os::dispatch::VirtualTime vt;
  auto& source = MotionSampleSource::shared();
  source.reset();
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.z, -1);
  // The live x of 0.2 differs from the rows' 1 and 2, so each reading below tells where it came
  // from.
  source.setLiveAcceleration(0.2, 0, -1);

  auto rec = MotionRecording::parseCSV(
      "time,ax,ay,az\n"
      "0.10,1,0,0\n"
      "0.20,2,0,0\n");
  ASSERT_TRUE(rec);
  source.play(*rec);
  EXPECT_TRUE(source.isReplaying());
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 0.2) << "before the first row: live";
  vt.advance(0.1);
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 1);
  // At 0.15 s, halfway between the rows, x is still 1 and not 1.5: a row holds until the next is
  // due, with no interpolation.
  vt.advance(0.05);
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 1);
  vt.advance(0.05);
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 2);
  vt.advance(10);
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 2);
  // Stopping brings back the live value set before the replay, which playing did not overwrite.
  source.stopReplay();
  EXPECT_DOUBLE_EQ(source.currentSample().acceleration.x, 0.2);
  source.reset();
}

}  // namespace
}  // namespace os::device
