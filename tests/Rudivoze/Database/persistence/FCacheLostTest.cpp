// What the cache keeps of damaged files stays bounded: 20 starts on a
// damaged log leave the files of the last three repairs in "lost", and the
// repair's line says when it removed older ones. What stands in "lost" and
// is not the cache's own (a link to a folder elsewhere) is never followed:
// the folder it leads to stays as it was, and one line names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

// A repair on the log of "writes" at `name` (a flipped byte inside its
// first record): write, close, damage, start again.
void damageAndStart(const std::string& name, int64_t& id) {
  const fs::path writes = fs::path(FLevelDBStorageEngine::rudivozeDir()) / name / "writes";
  auto engine = FLevelDBStorageEngine::engineWithPath(name);
  ASSERT_TRUE(engine);
  for (int i = 0; i < 3; ++i, ++id) {
    ASSERT_TRUE(engine->saveUserOverwrite(
        FSnapshotUtilities::nodeFrom(os::Value(std::string(2000, 'a' + i))),
        FPath("w/" + std::to_string(id)), id));
  }
  engine->close();
  engine.reset();
  const fs::path logFile = newestLog(writes);
  ASSERT_FALSE(logFile.empty());
  {
    std::fstream f(logFile, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('!');
  }
  engine = FLevelDBStorageEngine::engineWithPath(name);
  ASSERT_TRUE(engine);
  engine->close();
}

// Every entry below `folder`, links not followed: its kind and, for a
// file, its bytes.
std::map<std::string, std::string> everythingBelow(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::path at = fs::relative(entry.path(), folder);
    if (entry.is_symlink()) {
      seen[at.string()] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      seen[at.string()] = "file " + bytes.str();
    } else {
      seen[at.string()] = "folder";
    }
  }
  return seen;
}

struct ForeignCase {
  const char* name;
  // Sets up "lost" below the database folder `writes`, with a link into
  // the folder `outside`; answers the link's path.
  fs::path (*setUp)(const fs::path& writes, const fs::path& outside);
  // Where the link is after the repair.
  const char* linkAfter;
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.name;
}

// Folders of earlier repairs, each with a file of the cache's own.
void earlierRepairs(const fs::path& lost, std::initializer_list<int> numbers) {
  for (int n : numbers) {
    const fs::path folder = lost / ("repair-" + std::to_string(n));
    fs::create_directories(folder);
    std::ofstream(folder / "000003.log") << "an earlier repair's log";
  }
}

const ForeignCase kForeignCases[] = {
    {"LostIsALink",
     [](const fs::path& writes, const fs::path& outside) {
       fs::create_directory_symlink(outside, writes / "lost");
       return writes / "lost";
     },
     "lost.moved-aside"},
    // The repair's files go to a folder of their own beside it; the oldest
    // real folder goes, the link stays.
    {"ARepairFolderIsALink",
     [](const fs::path& writes, const fs::path& outside) {
       earlierRepairs(writes / "lost", {2, 3, 4});
       fs::create_directory_symlink(outside, writes / "lost" / "repair-1");
       return writes / "lost" / "repair-1";
     },
     "lost/repair-1"},
    // The oldest repair's folder is removed but for the link in it.
    {"TheOldestRepairHoldsALink",
     [](const fs::path& writes, const fs::path& outside) {
       earlierRepairs(writes / "lost", {1, 2, 3});
       fs::create_symlink(outside / "keep", writes / "lost" / "repair-1" / "000009.log");
       return writes / "lost" / "repair-1" / "000009.log";
     },
     "lost/repair-1/000009.log"},
};

class ForeignLostTest : public LostFixture, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignLostTest, ARepairLeavesWhatItLeadsToAsItWasAndNamesIt) {
  const ForeignCase& c = GetParam();
  const std::string name = "db.example_test";
  const fs::path writes = fs::path(FLevelDBStorageEngine::rudivozeDir()) / name / "writes";
  const fs::path outside = fs::path(root) / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "keep") << "not the cache's";
  std::ofstream(outside / "inner" / "000005.log") << "not the cache's either";
  const auto before = everythingBelow(outside);

  int64_t id = 1;
  // The database folder as the cache makes it, then the link.
  {
    auto engine = FLevelDBStorageEngine::engineWithPath(name);
    ASSERT_TRUE(engine);
    engine->close();
  }
  const fs::path link = c.setUp(writes, outside);
  morvi_test::DatabaseLogLines log;
  damageAndStart(name, id);

  EXPECT_EQ(everythingBelow(outside), before);
  EXPECT_TRUE(fs::is_symlink(writes / c.linkAfter)) << c.linkAfter;
  // The repair kept the damaged log in a folder of the cache's own.
  size_t keptLogs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(writes / "lost")) {
    if (entry.is_symlink()) continue;
    if (entry.is_regular_file() && entry.path().extension() == ".log" &&
        entry.path().filename() != "000003.log")
      ++keptLogs;
  }
  EXPECT_GE(keptLogs, 1u);
  std::vector<std::string> naming;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines)
      if (l.find(link.string() + " is a symbolic link") != std::string::npos) naming.push_back(l);
  }
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming);
  EXPECT_NE(naming[0].find("left as it is"), std::string::npos) << naming[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignLostTest, ::testing::ValuesIn(kForeignCases),
                         [](const ::testing::TestParamInfo<ForeignCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
