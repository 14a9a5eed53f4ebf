// Test support: a cache of the old single-file layout, made the way the old
// client kept it: a LevelDB database "outstanding_puts" in
// <cache root>/1/<host>_<namespace>/v1 holding one keyed archive per pending
// write under its write id.
//
// DatabaseLogLines captures the database client's log lines.
//
// standardLegacyWrites() is the fixture most tests use: the three record
// kinds, a priority, nested merges, one record of a class the migration does
// not know, and ids whose key order (10 before 9) is not their order.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPendingPut.h"
#include "Rudivoze/Database/persistence/FPendingPutPriority.h"
#include "Rudivoze/Database/persistence/FPendingUpdate.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"

namespace morvi_test {

struct LegacyEntry {
  std::string key;
  os::Data archive;
};

inline os::Data archived(const os::ArchiveNode& root) {
  os::ErrorPtr error;
  os::Data data = os::KeyedArchiver::archivedDataWithRootObject("root", root, &error);
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(data.empty());
  return data;
}

inline os::Value jsonValue(const std::string& text) {
  os::JSONReadOptions options;
  options.allowFragments = true;
  return os::JSON::parse(text, options);
}

// A write the fixture holds and how it reaches the server: "p" or "m", the
// path as the server records it and the data it receives.
struct ExpectedWrite {
  int64_t writeId;
  const char* action;
  std::string serverPath;
  std::string data;  // JSON
};

inline std::vector<LegacyEntry> standardLegacyWrites() {
  auto path = [](const char* p) { return FPath::pathWithString(p); };
  return {
      {"1", archived(FPendingPut(path("/users/u1"),
                                 jsonValue(R"({"name":"Ada","tags":{"a":true,"b":[1,2]}})"),
                                 os::Value(5))
                         .archiveNode())},
      {"2", archived(FPendingPutPriority(path("/users/u1"), os::Value("vip")).archiveNode())},
      {"3", archived(FPendingUpdate(path("/users"),
                                    jsonValue(R"({"u2/name":"Bo","u3":{"deep":{"x":1}}})"))
                         .archiveNode())},
      {"4", archived(os::ArchiveNode::object("FPendingTransaction",
                                             {{"path", os::ArchiveNode::of(os::Value("/x"))}}))},
      {"9", archived(FPendingPut(path("/log/a"), os::Value("nine"), os::Value()).archiveNode())},
      {"10", archived(FPendingUpdate(path("/log"), jsonValue(R"({"b":"ten","c/d":{"e":2.5}})"))
                          .archiveNode())},
  };
}

// What the standard fixture's writes are, in write-id order.
inline std::vector<ExpectedWrite> standardExpectedWrites() {
  return {
      {1, "p", "users/u1", R"({".priority":5,"name":"Ada","tags":{"a":true,"b":{"0":1,"1":2}}})"},
      {2, "p", "users/u1/.priority", R"("vip")"},
      {3, "m", "users", R"({"u2/name":"Bo","u3":{"deep":{"x":1}}})"},
      {9, "p", "log/a", R"("nine")"},
      {10, "m", "log", R"({"b":"ten","c/d":{"e":2.5}})"},
  };
}

// Writes `entries` as the old cache of host/namespace under the current
// container.
inline void writeLegacyCache(const std::string& host, const std::string& ns,
                             const std::vector<LegacyEntry>& entries) {
  const std::string folder = FLevelDBStorageEngine::legacyFolder(host, ns);
  ASSERT_TRUE(os::FileManager::createDirectories(folder));
  os::ErrorPtr error;
  auto db = APLevelDB::levelDBWithPath(os::FileManager::join(folder, "outstanding_puts"), &error);
  ASSERT_TRUE(db) << (error ? error->localizedDescription() : "");
  for (const auto& entry : entries) {
    ASSERT_TRUE(db->setData(
        std::string_view(reinterpret_cast<const char*>(entry.archive.data()), entry.archive.size()),
        entry.key));
  }
  db->close();
}

// The database client's log lines while it lives: "code message".
struct DatabaseLogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  DatabaseLogLines() {
    GULLoggerReset();
    FIRLoggerResetForTesting();
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> g(mu);
      if (line.service == kFIRLoggerDatabase) lines.push_back(line.code + " " + line.message);
    });
  }
  ~DatabaseLogLines() {
    GULLoggerSetSink({});
    GULLoggerReset();
    FIRLoggerResetForTesting();
  }
  // The lines of the migration (I-RDB076002 ... I-RDB076008), in order.
  std::vector<std::string> migration() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.compare(0, 10, "I-RDB07600") == 0 && l[10] >= '2' && l[10] <= '8') out.push_back(l);
    }
    return out;
  }
  bool has(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
};

}  // namespace morvi_test
