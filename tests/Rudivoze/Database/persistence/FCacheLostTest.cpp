// What the cache keeps of damaged files stays bounded: 20 starts on a
// damaged log leave the files of the last three repairs in "lost", and the
// repair's line says when it removed older ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"

namespace {

namespace fs = std::filesystem;

// The newest log of a database folder.
fs::path newestLog(const fs::path& folder) {
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".log") continue;
    if (newest.empty() || entry.path().filename() > newest.filename()) newest = entry.path();
  }
  return newest;
}

uint64_t bytesBelow(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) bytes += it->file_size();
  return bytes;
}

struct LostFixture : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::string root;
};

TEST_F(LostFixture, TwentyDamagedStartsKeepTheFilesOfTheLastThreeRepairs) {
  const fs::path writes =
      fs::path(FLevelDBStorageEngine::rudivozeDir()) / "db.example_test" / "writes";
  const fs::path lost = writes / "lost";
  morvi_test::DatabaseLogLines log;
  uint64_t largestRepair = 0;
  int64_t id = 1;
  for (int start = 0; start < 20; ++start) {
    auto engine = FLevelDBStorageEngine::engineWithPath("db.example_test");
    ASSERT_TRUE(engine);
    for (int i = 0; i < 5; ++i, ++id) {
      ASSERT_TRUE(engine->saveUserOverwrite(
          FSnapshotUtilities::nodeFrom(os::Value(std::string(2000, 'a' + i))),
          FPath("w/" + std::to_string(id)), id));
    }
    engine->close();
    engine.reset();
    // A flipped byte inside the log's first record.
    const fs::path logFile = newestLog(writes);
    ASSERT_FALSE(logFile.empty());
    {
      std::fstream f(logFile, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put('!');
    }
    engine = FLevelDBStorageEngine::engineWithPath("db.example_test");
    ASSERT_TRUE(engine);
    engine->close();
    engine.reset();

    // Only folders of repairs, at most three of them.
    size_t repairs = 0;
    for (const auto& entry : fs::directory_iterator(lost)) {
      EXPECT_TRUE(entry.is_directory()) << entry.path();
      EXPECT_EQ(entry.path().filename().string().rfind("repair-", 0), 0u) << entry.path();
      ++repairs;
      largestRepair = std::max(largestRepair, bytesBelow(entry.path()));
    }
    EXPECT_LE(repairs, FCacheRepair::kKeptRepairs) << "start " << start;
    EXPECT_LE(bytesBelow(lost), FCacheRepair::kKeptRepairs * largestRepair);
  }
  size_t said = 0;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076050 Repaired the damaged database persistence file 'writes'", 0) != 0)
        continue;
      if (l.find("; removed the files of 1 older repair from " + lost.string() +
                 ", which keeps those of the last 3") != std::string::npos)
        ++said;
    }
  }
  // Every repair after the third removed the oldest one's files, and said so.
  EXPECT_EQ(said, 17u);
}

}  // namespace
