// FCacheLogScan on logs LevelDB wrote itself: a sound log is kept whole and
// framed again byte for byte; a damaged one keeps what LevelDB's own
// checked reading keeps (judged by its Python binding on the damaged
// files). And FCacheRepair's child process: an abort there is reported,
// not shared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCacheLogScan.h"
#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace cache_log_scan_test {

namespace fs = std::filesystem;

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text that does not compress.
std::string noise(uint64_t seed, size_t length) {
  std::string text;
  // The added 7 keeps the state from being zero at seed 0. Shifts and xors turn zero into zero, so
  // the text would otherwise be one repeated character.
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 7;
  while (text.size() < length) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text.push_back("0123456789abcdef"[x & 15]);
  }
  return text;
}

// The keys a batch puts.
std::vector<std::string> putKeys(const std::string& batch) {
  std::vector<std::string> keys;
  // Skips the batch header, an 8-byte sequence number and a 4-byte count. A batch of 12 bytes or
  // fewer yields no keys.
  size_t at = 12;
  auto varint = [&] {
    uint32_t v = 0;
    // Seven bits a byte, lowest group first, with the high bit set while more follow. A length of
    // 200 is stored as c8 01 and read as 72 + (1 << 7).
    for (int shift = 0; at < batch.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(batch[at++]);
      v |= static_cast<uint32_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (at < batch.size()) {
    const char tag = batch[at++];
    const uint32_t keyLength = varint();
    std::string key = batch.substr(at, keyLength);
    at += keyLength;
    if (tag == 1) {
      // C++17 evaluates the right side first, so `at` already stands behind the length bytes when
      // the value's length is added to it.
      at += varint();
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// writeLog() and judged() share the folder "db" below `dir`: the first leaves a log there, the
// test may damage it, and the second lets LevelDB recover whatever then stands on disk.
class CacheLogScan : public ::testing::Test {
 protected:
  morvi_test::ScopedTempDir dir{"log scan"};

  // A database left with its writes in its log: `n` puts of values that do
  // not compress, the 100th of 70 KB (it spans blocks).
  std::string writeLog(int n) {
    const std::string path = (dir.path() / "db").string();
    auto db = APLevelDB::levelDBWithPath(path);
    EXPECT_TRUE(db);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(db->setData(noise(i, i == 100 ? 70000 : 200), "key" + std::to_string(1000 + i)));
    // LevelDB locks an open database, so judged() could not open it from another process without
    // this.
    db->close();
    for (const auto& entry : fs::directory_iterator(path))
      if (entry.path().extension() == ".log" && entry.file_size() > 0) return entry.path().string();
    ADD_FAILURE() << "no log";
    return {};
  }

  // The keys LevelDB's recovery reads from the database, checksums checked.
  std::set<std::string> judged() {
    // plyvel does not create a missing database by default, so a wrong path shows as a failing
    // exit code and not as an empty set. Opening also runs recovery, which changes the folder.
    morvi_test::ToolResult result = morvi_test::runPython(
        "import plyvel, sys\n"
        "db = plyvel.DB(sys.argv[1])\n"
        "for k, v in db.iterator(): print(k.decode())\n",
        {(dir.path() / "db").string()});
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    std::set<std::string> keys;
    size_t start = 0;
    while (start < result.output.size()) {
      size_t end = result.output.find('\n', start);
      // The last line counts even without a newline at its end.
      if (end == std::string::npos) end = result.output.size();
      if (end > start) keys.insert(result.output.substr(start, end - start));
      start = end + 1;
    }
    return keys;
  }
};

TEST_F(CacheLogScan, ChecksumsAreLevelDBs) {
  // The check value of CRC-32C.
  EXPECT_EQ(FCacheLogScan::crc32c("123456789"), 0xe3069283u);
  // The second argument continues an earlier checksum, so a record's checksum can be built piece
  // by piece.
  EXPECT_EQ(FCacheLogScan::crc32c("6789", FCacheLogScan::crc32c("12345")), 0xe3069283u);
}

TEST_F(CacheLogScan, ASoundLogIsKeptWholeAndFramedAsLevelDBFramedIt) {
  const std::string log = writeLog(300);
  const std::string bytes = readAll(log);
  // Makes sure that the log crosses several of LevelDB's 32768-byte blocks. The values alone come
  // to 299 * 200 + 70000 = 129800 bytes.
  ASSERT_GT(bytes.size(), 3u * 32768);
  const FCacheLogScan scan = FCacheLogScan::scan(bytes);
  EXPECT_TRUE(scan.drops().empty()) << scan.dropText();
  EXPECT_EQ(scan.cutOffBytes(), 0u);
  EXPECT_EQ(scan.batches().size(), 300u);
  EXPECT_EQ(scan.log(), bytes);
}

TEST_F(CacheLogScan, ADamagedLogKeepsWhatLevelDBsCheckedReadingKeeps) {
  struct Case {
    const char* name;
    double at;
  };
  for (const Case& c :
       {Case{"early", 0.1}, Case{"inside the large value", 0.3}, Case{"late", 0.8}}) {
    // judged() has recovered the previous case's database, so each case starts from a new one.
    fs::remove_all(dir.path() / "db");
    const std::string log = writeLog(300);
    std::string bytes = readAll(log);
    // The log is about 139000 bytes long, so 0.3 lands near 41600. The large value's record begins
    // near 23000, after 100 records of about 230 bytes, and ends near 93000.
    const size_t at = static_cast<size_t>(bytes.size() * c.at);
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    // The temporary stream closes at the end of this statement, so the damaged bytes are in the
    // file before judged() reads it.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
    const FCacheLogScan scan = FCacheLogScan::scan(bytes);
    EXPECT_FALSE(scan.drops().empty()) << c.name;
    EXPECT_NE(scan.dropText().find("checksum mismatch"), std::string::npos) << c.name;
    std::set<std::string> kept;
    for (const std::string& batch : scan.batches())
      for (const std::string& key : putKeys(batch)) kept.insert(key);
    // No exact count is expected: after a checksum mismatch LevelDB skips the rest of the block,
    // so one flipped bit can cost many records.
    EXPECT_LT(kept.size(), 300u) << c.name;
    EXPECT_EQ(kept, judged()) << c.name;
    // What was kept reads back as it is.
    EXPECT_EQ(FCacheLogScan::scan(scan.log()).batches(), scan.batches()) << c.name;
  }
}

TEST_F(CacheLogScan, ALogCutInsideARecordLosesThatRecordWithoutADrop) {
  const std::string log = writeLog(300);
  const std::string bytes = readAll(log);
  // Inside the large value's record, which spans blocks.
  const FCacheLogScan scan = FCacheLogScan::scan(bytes.substr(0, 40000));
  EXPECT_TRUE(scan.drops().empty()) << scan.dropText();
  EXPECT_GT(scan.cutOffBytes(), 0u);
  // The 100 small puts before the large one are complete. The cut tail is counted in cutOffBytes()
  // and not as a drop, as a write that never finished looks the same.
  EXPECT_EQ(scan.batches().size(), 100u);
  EXPECT_EQ(FCacheRepair::cutOffTailBytes(bytes.substr(0, 40000)), scan.cutOffBytes());
}

TEST_F(CacheLogScan, BatchesWhoseFramingOrSequenceIsWrongAreDropped) {
  // Lays out a batch as LevelDB does, both numbers with the lowest byte first: sequence 10 becomes
  // 0a and seven zero bytes.
  auto batch = [](uint64_t sequence, uint32_t count, const std::string& records) {
    std::string b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((sequence >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    return b + records;
  };
  // Tag 1 for a put, then key "k" and value "v", each behind its length of 1.
  const std::string put = std::string("\x01\x01k\x01v", 5);
  // Dropped batches must not advance the sequence. The second claims 11 and 12; if it counted, the
  // last one, starting at 11, would go back and be dropped too.
  const std::vector<std::string> records = {
      batch(10, 1, put),        // kept
      batch(11, 2, put),        // wrong count
      batch(11, 1, "\x07"),     // unknown tag
      batch(5, 1, put),         // goes back
      std::string("short"),     // too small
      batch(11, 2, put + put),  // kept
  };
  const FCacheLogScan scan = FCacheLogScan::scan(FCacheLogScan::frame(records));
  ASSERT_EQ(scan.batches().size(), 2u);
  EXPECT_EQ(scan.batches()[0], records[0]);
  EXPECT_EQ(scan.batches()[1], records[5]);
  EXPECT_EQ(scan.drops().size(), 4u) << scan.dropText();
  for (const char* reason :
       {"wrong count", "unknown write batch tag", "sequence number goes back", "too small"})
    EXPECT_NE(scan.dropText().find(reason), std::string::npos) << scan.dropText();
}

TEST(CacheRepairChild, AnAbortEndsTheChildOnlyAndIsReported) {
  std::vector<std::string> lines;
  std::string why;
  const auto crashed = FCacheRepair::runOutOfProcess(
      [](const APLevelDB::LogSink& sink, std::string*) {
        // This runs in the child, so the line has to reach the parent's `lines` before the abort.
        sink("a line before the end");
        std::abort();
        // Never reached, but it gives the lambda its bool return type.
        return true;
      },
      [&](const std::string& line) { lines.push_back(line); }, &why);
  EXPECT_EQ(crashed, FCacheRepair::Outcome::kCrashed);
  EXPECT_NE(why.find("signal " + std::to_string(SIGABRT)), std::string::npos) << why;
  EXPECT_EQ(lines, std::vector<std::string>{"a line before the end"});

  // Cleared so that the text compared below can only come from the second run.
  why.clear();
  const auto refused = FCacheRepair::runOutOfProcess(
      [](const APLevelDB::LogSink&, std::string* answer) {
        *answer = "IO error: no room";
        return false;
      },
      {}, &why);
  // A job that returns false has ended normally: the outcome is kFailed, not kCrashed, and its own
  // answer arrives in `why` unchanged.
  EXPECT_EQ(refused, FCacheRepair::Outcome::kFailed);
  EXPECT_EQ(why, "IO error: no room");

  const auto done = FCacheRepair::runOutOfProcess(
      [](const APLevelDB::LogSink&, std::string*) { return true; }, {}, &why);
  EXPECT_EQ(done, FCacheRepair::Outcome::kRepaired);
}

}  // namespace cache_log_scan_test
