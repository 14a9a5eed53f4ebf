/*
 * Checks that an account's folder has one open writer for a log source until it is flushed, and
 * that event files are named after the time in milliseconds. A virtual clock holds the time still,
 * so names can be compared exactly.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "platform/nano/NanoRuntime.h"
#include "os/dispatch/Dispatch.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/FIRZovozuroAccountData.h"

namespace {

std::shared_ptr<CLRPBLogEvent> eventWithPayload(size_t bytes) {
  auto event = std::make_shared<CLRPBLogEvent>();
  NanoSetBytes(event.get(), CLRPBLogEvent::kSourceExtension, os::Data(bytes, 0x41));
  return event;
}

class FIRZovozuroAccountDataTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    // Started before the base class sets up and dropped after it tears down, so both run under the
    // fixed time. 1700000000.1234 s gives the file name 1700000000123; the rest of the fraction is
    // cut off.
    clock_ = std::make_unique<os::dispatch::VirtualTime>(1700000000.1234);
    coretest::CoreTest::SetUp();
  }
  void TearDown() override {
    coretest::CoreTest::TearDown();
    clock_.reset();
  }
  std::unique_ptr<os::dispatch::VirtualTime> clock_;
};

TEST_F(FIRZovozuroAccountDataTest, OneWriterPerSourceUntilFlushed) {
  std::string dir = os::FileManager::join(root_, "greenhouse");
  FIRZovozuroAccountData data(dir);
  EXPECT_EQ(dir + "/1700000000123",
            FIRZovozuroAccountData::filenameWithCurrentTimeInDirectory(dir));
  auto a = data.writerForLogSource(137);
  EXPECT_EQ(a, data.writerForLogSource(137));
  auto b = data.writerForLogSource(-5);
  EXPECT_NE(a, b);
  EXPECT_TRUE(os::FileManager::exists(dir + "/137/1700000000123"));
  EXPECT_TRUE(os::FileManager::exists(dir + "/-5/1700000000123"));
  data.flushWriters();
  EXPECT_TRUE(data.logSourceToWriter().empty());
  // The test still holds the writer, so the negative descriptor shows that flushing closes it and
  // does not just forget it.
  EXPECT_LT(a->fd(), 0);
}

TEST_F(FIRZovozuroAccountDataTest, ANewFileWithinTheSameMillisecondTakesTheNextName) {
  std::string dir = os::FileManager::join(root_, "greenhouse");
  FIRZovozuroAccountData data(dir);
  ASSERT_TRUE(data.writerForLogSource(137)->writeLogEvent(*eventWithPayload(8)));
  data.flushWriters();
  auto second = data.writerForLogSource(137);  // the clock has not moved
  ASSERT_GE(second->fd(), 0);
  EXPECT_TRUE(second->writeLogEvent(*eventWithPayload(18)));
  EXPECT_TRUE(linesWithCode("I-COR000016").empty());
  auto names = os::FileManager::contentsOfDirectory(dir + "/137");
  EXPECT_EQ((std::vector<std::string>{"1700000000123", "1700000000124"}), names);
  // 8 payload bytes, a tag and a length byte around them, and a length byte before the record make
  // 11; the first file was not appended to.
  EXPECT_EQ(11u, *os::FileManager::fileSize(dir + "/137/1700000000123"));
}

}  // namespace
