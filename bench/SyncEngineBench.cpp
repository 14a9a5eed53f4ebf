// The sync engine and its LevelDB cache against plain references measured in
// the same run:
//  - BM_CacheStoreTree stores a 100,000-leaf server tree through the storage
//    engine; BM_RawLevelDBBatch writes the same keys and values straight into
//    LevelDB in one batch (the reference).
//  - BM_CacheLoadTree loads that tree back into a node; BM_RawLevelDBScan
//    iterates the same keys into a std::map (the reference).
//  - BM_LimitedChildChange/N changes one child of a listened location of N
//    children watched by a limit-100 query; the time per change should stay
//    flat from 1,000 to 100,000 children.
//  - BM_UserWritesAndAcks/N makes N user writes at distinct paths and
//    acknowledges them in order; the time per write should stay flat.
//
// bench-deps: rudivoze_database os_foundation leveldb
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <map>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FSyncTree.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

namespace {

constexpr int kGroups = 1000;
constexpr int kLeavesPerGroup = 100;

std::string pad(int i) {
  std::string s = std::to_string(i);
  return std::string(6 - s.size(), '0') + s;
}

// A one-letter prefix and a padded number ("g000042"), built by appending:
// GCC 12 warns (-Wrestrict) on a literal plus a temporary string.
std::string key(char prefix, int i) {
  std::string k(1, prefix);
  k += pad(i);
  return k;
}

// 1,000 records of 100 number leaves.
FNodePtr bigTree() {
  static const FNodePtr tree = [] {
    os::Dictionary root;
    for (int g = 0; g < kGroups; ++g) {
      os::Dictionary group;
      for (int l = 0; l < kLeavesPerGroup; ++l) group[key('f', l)] = g * kLeavesPerGroup + l;
      root[key('g', g)] = os::Value(std::move(group));
    }
    return FSnapshotUtilities::nodeFrom(os::Value(std::move(root)));
  }();
  return tree;
}

// The keys and values the engine stores for bigTree() at /bench.
const std::vector<std::pair<std::string, std::string>>& rawEntries() {
  static const auto entries = [] {
    std::vector<std::pair<std::string, std::string>> e;
    for (int g = 0; g < kGroups; ++g) {
      for (int l = 0; l < kLeavesPerGroup; ++l) {
        e.emplace_back("/server_cache//bench/g" + pad(g) + "/f" + pad(l) + "/",
                       std::to_string(g * kLeavesPerGroup + l));
      }
    }
    return e;
  }();
  return entries;
}

std::string freshRoot() {
  return os::Container::useTemporaryRoot();
}

void BM_CacheStoreTree(benchmark::State& state) {
  FNodePtr tree = bigTree();
  for (auto _ : state) {
    state.PauseTiming();
    freshRoot();
    auto engine = FLevelDBStorageEngine::engineWithPath("bench");
    state.ResumeTiming();
    engine->updateServerCache(tree, FPath("bench"), false);
    state.PauseTiming();
    engine->close();
    os::FileManager::remove(os::Container::root());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheStoreTree)->Unit(benchmark::kMillisecond);

void BM_RawLevelDBBatch(benchmark::State& state) {
  const auto& entries = rawEntries();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = os::FileManager::join(freshRoot(), "raw");
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    leveldb::DB::Open(options, dir, &db);
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : entries) batch.Put(k, v);
    db->Write(leveldb::WriteOptions(), &batch);
    state.PauseTiming();
    delete db;
    os::FileManager::remove(os::Container::root());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawLevelDBBatch)->Unit(benchmark::kMillisecond);

// A cache in a container of its own: the other benchmarks move the process's
// container root to fresh folders and delete them, so this one goes back to
// its own root whenever it opens the cache by name.
struct LoadedCache {
  std::string root;
  std::shared_ptr<FLevelDBStorageEngine> engine;
  void reopen() {
    os::Container::setRoot(root);
    engine = FLevelDBStorageEngine::engineWithPath("bench");
  }
};

LoadedCache& loadedCache() {
  static LoadedCache cache = [] {
    LoadedCache c;
    c.root = freshRoot();
    c.reopen();
    c.engine->updateServerCache(bigTree(), FPath("bench"), false);
    c.engine->close();
    c.reopen();
    return c;
  }();
  return cache;
}

void BM_CacheLoadTree(benchmark::State& state) {
  LoadedCache& cache = loadedCache();
  for (auto _ : state) {
    FNodePtr node = cache.engine->serverCacheAtPath(FPath("bench"));
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_CacheLoadTree)->Unit(benchmark::kMillisecond);

void BM_RawLevelDBScan(benchmark::State& state) {
  LoadedCache& cache = loadedCache();
  cache.engine->close();
  leveldb::DB* db = nullptr;
  leveldb::Options options;
  leveldb::Status opened = leveldb::DB::Open(
      options, os::FileManager::join(cache.engine->basePath(), "server_data"), &db);
  if (!opened.ok()) {
    state.SkipWithError(("the cache did not open: " + opened.ToString()).c_str());
    cache.reopen();
    return;
  }
  const std::string prefix = "/server_cache//bench/";
  size_t scanned = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> map;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      map.emplace(it->key().ToString(), it->value().ToString());
    }
    scanned = map.size();
    benchmark::DoNotOptimize(map);
  }
  delete db;
  cache.reopen();
  // A scan of nothing would be a meaningless reference.
  if (scanned != size_t(kGroups) * kLeavesPerGroup)
    state.SkipWithError(("scanned " + std::to_string(scanned) + " keys").c_str());
}
BENCHMARK(BM_RawLevelDBScan)->Unit(benchmark::kMillisecond);

FListenProvider silentProvider() {
  FListenProvider provider;
  provider.startListening = [](auto&&...) { return std::vector<FEventPtr>{}; };
  provider.stopListening = [](auto&&...) {};
  return provider;
}

void BM_LimitedChildChange(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  auto tree = std::make_shared<FSyncTree>(silentProvider());
  FPathPtr list = FPath::pathWithString("/list");
  tree->addEventRegistration(
      std::make_shared<FValueEventRegistration>(1, nullptr, nullptr),
      std::make_shared<const FQuerySpec>(list, FQueryParams::defaultInstance()));
  tree->addEventRegistration(
      std::make_shared<FValueEventRegistration>(2, nullptr, nullptr),
      std::make_shared<const FQuerySpec>(list, FQueryParams::defaultInstance()->limitToFirst(100)));
  os::Dictionary data;
  for (int i = 0; i < children; ++i) data[key('k', i)] = i;
  tree->applyServerOverwriteAtPath(list, FSnapshotUtilities::nodeFrom(os::Value(std::move(data))));
  // Inside the window: a removal pulls in the next child, the re-add pushes
  // it out again.
  FPathPtr changed = FPath::pathWithString("/list/k" + pad(50));
  FNodePtr value = FSnapshotUtilities::nodeFrom(os::Value(50));
  bool present = true;
  for (auto _ : state) {
    auto events =
        tree->applyServerOverwriteAtPath(changed, present ? FEmptyNode::emptyNode() : value);
    present = !present;
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitedChildChange)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

class ZeroClock : public FClock {
 public:
  double currentTime() const override { return 0; }
};

void BM_UserWritesAndAcks(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  std::vector<FPathPtr> paths;
  for (int i = 0; i < writes; ++i) paths.push_back(FPath::pathWithString("/w/" + pad(i)));
  FNodePtr value = FSnapshotUtilities::nodeFrom(os::Value(1));
  ZeroClock clock;
  for (auto _ : state) {
    auto tree = std::make_shared<FSyncTree>(silentProvider());
    for (int i = 0; i < writes; ++i) tree->applyUserOverwriteAtPath(paths[i], value, i + 1, true);
    for (int i = 0; i < writes; ++i) tree->ackUserWriteWithWriteId(i + 1, false, true, clock);
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * writes);
}
BENCHMARK(BM_UserWritesAndAcks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
