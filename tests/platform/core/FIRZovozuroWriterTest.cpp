/*
 * Checks how log events are laid down in a file as length-prefixed records, and how such a file is
 * cut back to its complete records. Events of a known encoded size go through a writer into a path
 * under the fixture's root_, and the bytes read back are compared with offsets worked out by hand.
 * The failure cases also search the lines logged during the test, since a writer that cannot open
 * its file reports it through a negative descriptor and a log line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "CoreTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/FIRZovozuroAccountData.h"
#include "platform/core/FIRZovozuroWriter.h"
#include "platform/nano/NanoRuntime.h"

namespace {

// An event whose encoding is exactly `size` bytes (a bytes field of size-3).
std::shared_ptr<CLRPBLogEvent> eventOfSize(size_t size) {
  auto event = std::make_shared<CLRPBLogEvent>();
  // The field costs one tag byte plus a length varint, so 10 leaves 8 payload bytes and 300 leaves
  // 297. No event of exactly 130 bytes can be built this way, because 127 payload bytes make 129
  // and 128 make 131. A size below 2 would wrap the unsigned subtraction.
  size_t payload = size - (size - 2 > 127 ? 3 : 2);
  NanoSetBytes(event.get(), CLRPBLogEvent::kSourceExtension, os::Data(payload, 0x41));
  EXPECT_EQ(size, event->protoBuffer()->size());
  return event;
}

unsigned modeOf(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0 rather than stray bits.
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 0777;
}

class FIRZovozuroWriterTest : public coretest::CoreTest {};

TEST_F(FIRZovozuroWriterTest, LengthPrefixesAreBase128Varints) {
  struct Case {
    uint64_t length;
    os::Data prefix;
  };
  // Each byte holds seven bits, lowest group first, with the top bit set while more follow: 300 is
  // 2 * 128 + 44, giving 0x2C | 0x80 = 0xAC and then 0x02.
  for (const auto& c : std::vector<Case>{{0, {0x00}},
                                         {127, {0x7F}},
                                         {128, {0x80, 0x01}},
                                         {300, {0xAC, 0x02}},
                                         {16383, {0xFF, 0x7F}},
                                         {16384, {0x80, 0x80, 0x01}},
                                         {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}) {
    EXPECT_EQ(c.prefix, FIRZovozuroWriter::lengthPrefix(c.length)) << c.length;
  }
}

TEST_F(FIRZovozuroWriterTest, RecordsAreAppendedToAFreshOwnerOnlyFile) {
  std::string path = os::FileManager::join(root_, "deep/er/137/1700000000000");
  FIRZovozuroWriter writer(path);  // the folders are made on the way
  ASSERT_GE(writer.fd(), 0);
  EXPECT_EQ(0600u, modeOf(path));
  for (size_t size : {127, 128, 300}) ASSERT_TRUE(writer.writeLogEvent(*eventOfSize(size)));
  // The prefixes take 1, 2 and 2 bytes, so the records start at offsets 0, 128 and 258, and the
  // last event's own bytes at 260.
  EXPECT_EQ(128u + 130u + 302u, writer.numBytes());
  writer.close();
  EXPECT_EQ(-1, writer.fd());
  EXPECT_FALSE(writer.writeLogEvent(*eventOfSize(10)));

  auto file = os::FileManager::readFile(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(560u, file->size());
  EXPECT_EQ(0x7F, (*file)[0]);
  EXPECT_EQ(0x80, (*file)[128]);
  EXPECT_EQ(0x01, (*file)[129]);
  EXPECT_EQ(0xAC, (*file)[258]);
  EXPECT_EQ(0x02, (*file)[259]);
  EXPECT_EQ(*eventOfSize(300)->protoBuffer(), os::Data(file->begin() + 260, file->end()));
}

// And the line names the file as valid text, a stray byte escaped.
TEST_F(FIRZovozuroWriterTest, AnExistingFileIsNeverReused) {
  for (const auto& [name, shown] :
       {std::pair<std::string, std::string>{"taken", "taken"}, {"taken\xff", "taken\\xff"}}) {
    // Drops the first name's line, which would otherwise spoil the count of one on the second
    // pass.
    clearLines();
    std::string path = os::FileManager::join(root_, name);
    ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string("old")));
    FIRZovozuroWriter writer(path);
    EXPECT_LT(writer.fd(), 0);
    EXPECT_FALSE(writer.writeLogEvent(*eventOfSize(10)));
    auto lines = linesWithCode("I-COR000016");
    ASSERT_EQ(1u, lines.size());
    // 17 is EEXIST: creation must fail on a file that is already there, which is what keeps "old"
    // intact.
    EXPECT_EQ("Failed to create " + root_ + "/" + shown + ", error (17)", lines[0].message);
    os::Data kept = *os::FileManager::readFile(path);
    EXPECT_EQ("old", std::string(kept.begin(), kept.end()));
  }
}

TEST_F(FIRZovozuroWriterTest, AFolderThatCannotBeMadeIsLogged) {
  std::string blocker = os::FileManager::join(root_, "blocker");
  ASSERT_TRUE(os::FileManager::writeAtomically(blocker, std::string("file")));
  // A regular file stands where a folder is needed. The failed folder step does not end the
  // attempt, so the failed creation logs its own line as well.
  FIRZovozuroWriter writer(blocker + "/137/1");
  EXPECT_LT(writer.fd(), 0);
  EXPECT_EQ(1u, linesWithCode("I-COR000015").size());
  EXPECT_EQ(1u, linesWithCode("I-COR000016").size());
}

TEST_F(FIRZovozuroWriterTest, OnlyWholeRecordsAreKept) {
  os::Data one = FIRZovozuroWriter::lengthPrefix(3);
  one.insert(one.end(), {1, 2, 3});
  os::Data big = FIRZovozuroWriter::lengthPrefix(200);
  struct Case {
    os::Data file;
    os::Data whole;
  };
  os::Data oneThenPrefix = one;
  oneThenPrefix.insert(oneThenPrefix.end(), big.begin(), big.end());  // event never written
  os::Data oneThenHalfPrefix = one;
  oneThenHalfPrefix.push_back(0x80);  // prefix cut after its first byte
  os::Data oneThenShortEvent = oneThenPrefix;
  // The prefix promises 200 bytes and only 50 follow, so the cut falls back to the end of the
  // first record, after 4 bytes.
  oneThenShortEvent.insert(oneThenShortEvent.end(), 50, 0x42);
  os::Data two = one;
  two.insert(two.end(), one.begin(), one.end());
  for (const auto& c : std::vector<Case>{{{}, {}},
                                         {one, one},
                                         {two, two},
                                         {oneThenPrefix, one},
                                         {oneThenHalfPrefix, one},
                                         {oneThenShortEvent, one},
                                         {big, {}}}) {
    EXPECT_EQ(c.whole, FIRZovozuroWriter::wholeRecords(c.file));
  }
}

}  // namespace
