// Fuzzes the database client's disk cache read back from arbitrary LevelDB
// contents: the records an earlier build, a crash half-way or a damaged disk
// may have left.
//
// Input: one record a line, "<db><key>\t<value>": <db> is 'w' for the
// pending writes, 's' for the server data (server cache leaves under
// "/server_cache/", tracked queries and their keys) or 'l' for the old
// single-file cache's pending writes (keyed archives, here in their XML
// form on one line). The records are written into fresh LevelDB databases,
// then the cache is opened as at start: its legacy migration, the pending
// writes, the persistence manager with its tracked queries, the server
// cache at several paths and for the tracked keys, server merges at "a" and
// "a/b", and one overwrite on top.
//
// Checks: nothing read back crashes the client or escapes as an exception;
// a server merge written over what was read back (also below a leaf) reads
// back as the merge applied in memory.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/FileManager.h"

namespace fuzz_database_cache {

constexpr const char* kName = "fuzz.example_cache";
constexpr const char* kHost = "fuzz.example";
constexpr const char* kNamespace = "cache";

void writeRecords(const std::string& folder,
                  const std::vector<std::pair<std::string, std::string>>& records) {
  if (records.empty()) return;
  auto db = APLevelDB::levelDBWithPath(folder);
  if (!db) return;
  for (const auto& [key, value] : records) db->setString(value, key);
  db->close();
}

}  // namespace fuzz_database_cache

MORVI_FUZZ_TARGET(database_cache) {
  using namespace fuzz_database_cache;
  morvi_fuzz::workFolder();
  std::map<char, std::vector<std::pair<std::string, std::string>>> records;
  std::string_view input = morvi_fuzz::text(data, size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    std::string key(line.substr(1, tab == std::string_view::npos ? line.size() - 1 : tab - 1));
    std::string value(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    records[line[0]].emplace_back(std::move(key), std::move(value));
  }
  const std::string base = os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kName);
  const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNamespace);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::filesystem::remove_all(legacy, ec);
  writeRecords(os::FileManager::join(base, "writes"), records['w']);
  writeRecords(os::FileManager::join(base, "server_data"), records['s']);
  writeRecords(os::FileManager::join(legacy, "outstanding_puts"), records['l']);

  auto engine = FLevelDBStorageEngine::engineWithPath(kName);
  if (!engine) return 0;
  engine->runLegacyMigration(kHost, kNamespace);
  (void)engine->userWrites();
  {
    FPersistenceManager manager(engine, std::make_shared<FLRUCachePolicy>(1 << 20));
    (void)manager.userWrites();
    const FQueryParamsPtr& all = FQueryParams::defaultInstance();
    for (const char* path : {"", "a", "a/b", "users"}) {
      auto spec = std::make_shared<const FQuerySpec>(FPath::pathWithString(path), all);
      (void)manager.serverCacheForQuery(spec);
      (void)manager.serverCacheForQuery(std::make_shared<const FQuerySpec>(
          FPath::pathWithString(path), all->limitToFirst(2)));
    }
    for (const auto& query : engine->loadTrackedQueries()) {
      std::set<std::string> keys = engine->trackedQueryKeysForQuery(query->queryId());
      (void)engine->serverCacheForKeys(keys, *query->query()->path());
      (void)manager.serverCacheForQuery(query->query());
    }
    (void)engine->serverCacheEstimatedSizeInBytes();
    // A server merge below what the records hold (below a leaf, when they
    // put one there): the cache reads back what the merge makes in memory.
    for (const char* path : {"a", "a/b"}) {
      const FPath at(path);
      FNodePtr before = engine->serverCacheAtPath(at);
      FCompoundWritePtr merge =
          FCompoundWrite::emptyWrite()
              ->addWrite(FSnapshotUtilities::nodeFrom(os::Value(2)), FPath("b/c"))
              ->addWrite(FSnapshotUtilities::nodeFrom(os::Value("x")), FPath("d"));
      if (!engine->updateServerCacheWithMerge(*merge, at)) continue;
      if (!(engine->serverCacheAtPath(at)->valForExport(true) ==
            merge->applyToNode(before)->valForExport(true)))
        std::abort();
    }
    engine->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(os::Dictionary{{"x", 1}})),
                              FPath("a"), false);
    (void)engine->serverCacheAtPath(FPath(""));
    manager.close();
  }
  engine->close();
  std::filesystem::remove_all(base, ec);
  std::filesystem::remove_all(legacy, ec);
  return 0;
}
