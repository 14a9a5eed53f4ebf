// The tracker's hot paths against what they stand on:
//  - BM_QueueHits/N queues N finished hits through the dispatcher on its
//    thread (sampling check, hit number from the properties database, then
//    the hit added to the hit store and saved: one save per hit, the cap
//    off). BM_RawSqliteInserts/N
//    is the reference: the same rows (time and the archived parameters)
//    inserted with SQLite directly, one transaction each, with the store's
//    journal settings. Compare time per hit across N for the growth.
//  - BM_BuildBatchPayload builds the body of a 20-hit batch from stored
//    hits; BM_SnprintfPayload formats the same name=value pairs with
//    snprintf (values that need no escaping, so the texts are equal).
//
// bench-deps: analytics_library os_coredata os_foundation os_dispatch sqlite3
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Analytics/Library/ZOR.h"
#include "Analytics/Library/ZORBatchingDispatcher.h"
#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORThread.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/foundation/UserDefaults.h"

namespace {

// A hit as a tracker model builds it.
os::Dictionary sampleHit(int i) {
  return {{"&t", "event"},
          {"&tid", "UA-BENCH-1"},
          {"&cid", "35009a79-1a05-49d7-b876-2b884d0f825b"},
          {"&ul", "en-us"},
          {"&dm", "x86_64"},
          {"&sr", "375x667"},
          {"&a", "1234567"},
          {"&_crc", "0"},
          {"&ds", "app"},
          {"&an", "Morvi"},
          {"&av", "2.4"},
          {"&aid", "com.example.morvi"},
          {"zorVersion", "3.17"},
          {"&_v", "mi3.1.7"},
          {"&v", "1"},
          {"&ec", "alarm"},
          {"&ea", "armed"},
          {"&el", "label-" + std::to_string(i)},
          {"&_u", ".L"},
          {"&z", std::to_string(9000000000000000000ull + i)}};
}

void quietEnvironment() {
  static bool once = [] {
    auto logger = std::make_shared<ZORDefaultLogger>();
    logger->setLogLevel(kZORLogLevelNone);
    zorReplaceLogger(logger);
    return true;
  }();
  (void)once;
  std::string root = os::Container::useTemporaryRoot();
  os::Bundle::setMainBundlePath(root);
  os::UserDefaults::resetAll();
}

void BM_QueueHits(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    quietEnvironment();
    auto store = ZORDataStore::dataStore();
    store->setMaxHitCount(0);
    auto dispatcher = ZORBatchingDispatcher::dispatcherWithDataStore(store);
    dispatcher->setHostReachable(false);
    store->isSetUp();
    state.ResumeTiming();
    // On the tracker thread, where queued hits are handled: the store and
    // numbering work per hit, without the hand-over between threads.
    ZORThread::perform(
        [&] {
          // Each hit made as it is queued, as trackers hand them over.
          for (int i = 0; i < n; ++i) dispatcher->queueDispatch(sampleHit(i));
        },
        true);
    state.PauseTiming();
    if (store->hitCount() != n) state.SkipWithError("hits missing");
    dispatcher.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_hit"] = benchmark::Counter(
      static_cast<double>(n) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueHits)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_RawSqliteInserts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    quietEnvironment();
    std::vector<os::Data> archives;
    for (int i = 0; i < n; ++i) {
      archives.push_back(os::KeyedArchiver::archivedData({"NSDictionary", sampleHit(i)}));
    }
    const std::string path = os::FileManager::join(os::Container::root(), "raw.sql");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE ZORHit (Z_PK INTEGER PRIMARY KEY, timestamp REAL, parameters BLOB);"
                 "CREATE INDEX Z_ZORHit_timestamp ON ZORHit (timestamp)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ZORHit (Z_PK, timestamp, parameters) VALUES (?, ?, ?)", -1,
                       &insert, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(insert, 1, i + 1);
      sqlite3_bind_double(insert, 2, 720000000.0 + i);
      sqlite3_bind_blob(insert, 3, archives[i].data(), static_cast<int>(archives[i].size()),
                        SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["us_per_hit"] = benchmark::Counter(
      static_cast<double>(n) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawSqliteInserts)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

std::vector<os::Dictionary> storedHits() {
  std::vector<os::Dictionary> hits;
  for (int i = 0; i < 20; ++i) {
    hits.push_back({{"timestamp", os::Date{1700000000.0 + i}}, {"parameters", sampleHit(i)}});
  }
  return hits;
}

void BM_BuildBatchPayload(benchmark::State& state) {
  quietEnvironment();
  static auto dispatcher =
      ZORBatchingDispatcher::dispatcherWithDataStore(ZORDataStore::dataStore());
  dispatcher->setHostReachable(false);
  const auto hits = storedHits();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = dispatcher->buildPayload(hits);
    bytes += payload.size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildBatchPayload);

void BM_SnprintfPayload(benchmark::State& state) {
  // The same pairs: names without "&", values as they stand, "ht", "qt" and
  // "z" last.
  struct Pair {
    std::string name, value;
  };
  std::vector<std::vector<Pair>> lines;
  for (const auto& hit : storedHits()) {
    std::vector<Pair> pairs;
    for (const auto& [k, v] : *hit.at("parameters").getDictionary()) {
      if (k[0] == '&' && k != "&z") pairs.push_back({k.substr(1), v.asString()});
    }
    pairs.push_back({"ht", std::to_string(static_cast<int64_t>(
                               hit.at("timestamp").getDate()->secondsSince1970 * 1000))});
    pairs.push_back({"qt", "123456"});
    pairs.push_back({"z", hit.at("parameters")["&z"].asString()});
    lines.push_back(std::move(pairs));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload;
    char buffer[512];
    for (size_t l = 0; l < lines.size(); ++l) {
      if (l) payload += '\n';
      for (size_t p = 0; p < lines[l].size(); ++p) {
        int n = snprintf(buffer, sizeof buffer, p ? "&%s=%s" : "%s=%s", lines[l][p].name.c_str(),
                         lines[l][p].value.c_str());
        payload.append(buffer, static_cast<size_t>(n));
      }
    }
    bytes += payload.size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SnprintfPayload);

}  // namespace
