// The measurement engine against references measured in the same run.
//  - BM_LogEventsUntilStored: 10,000 events logged through the facade until
//    the engine has stored their raw rows (limits, aggregates, metadata and
//    the row, each event in its own transactions), against raw sqlite3
//    making the same number of commits per event: the same rows inserted,
//    each in a transaction of its own, after as many one-row updates as the
//    engine made further commits per event (counted from the file's change
//    counter). "ratio" is subject / reference; "commitsPerEvent" is the
//    engine's. Target: at most 1.5.
//  - BM_BundleAndEncode: with 1,000, 10,000 or 100,000 raw events stored,
//    one bundling pass (which takes 1,000 of them) and the encoding of the
//    batch that uploads the bundle. "perEventMicros" is the worker thread's
//    CPU time of the pass and the encoding per bundled event; "growth" (printed by the 100,000
//    run) is that cost at 100,000 stored over the cost at 1,000. Target: at
//    most 2.
//
// bench-deps: measurement_engine
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/RawEventsReference.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/UserDefaults.h"
#include "platform/nano/NanoRuntime.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engine, started once per process through the facade.
std::shared_ptr<APMMeasurementEngine> engine() {
  static std::shared_ptr<APMMeasurementEngine> made = [] {
    const std::string root = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    const std::string bundle = os::FileManager::join(root, "Bench.app");
    os::FileManager::createDirectories(bundle);
    os::Bundle::setMainBundlePath(bundle);
    os::Bundle::mainBundle()->setInfoDictionary(
        {{"CFBundleIdentifier", os::Value("com.example.bench")},
         {"CFBundleShortVersionString", os::Value("1.0")}});
    // Uploads go nowhere: the bench measures the engine's own work.
    APMMeasurementEngine::setUploadURL("https://127.0.0.1:9/a");
    APMAnalytics::startWithAppID("1:1:ios:bench", "fa", {});
    std::shared_ptr<APMMeasurementEngine> engine;
    os::dispatch::waitUntil(
        [&] {
          engine = APMMeasurementEngine::engine();
          return engine && engine->database();
        },
        60);
    return engine;
  }();
  return made;
}

// CPU time of the calling thread: each pass commits, and the wait for the
// disk (the same at every size) would hide what the pass itself costs.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until everything logged so far has passed the facade's queues and
// the worker queue.
void waitForWorker() {
  os::dispatch::Semaphore done;
  APMAnalytics::queueOperationWithBlock([&done] {
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("Bench:1", [&done] { done.signal(); });
  });
  done.wait();
}

void onWorker(const std::function<void()>& block) {
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("Bench:2", block);
}

APMObjectMap parametersFor(int i) {
  return {{"item", APMObject("sku-" + std::to_string(i))},
          {"count", APMObject(int64_t{i % 7})},
          {"price", APMObject(9.99)}};
}

// The file change counter of a database in rollback-journal mode: one more
// for every commit that wrote.
uint32_t changeCounter(const std::string& path) {
  uint8_t header[28] = {};
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fread(header, 1, sizeof header, f) != sizeof header) header[24] = 0;
    std::fclose(f);
  }
  return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) |
         uint32_t{header[27]};
}

void BM_LogEventsUntilStored(benchmark::State& state) {
  constexpr int kEvents = 10000;
  double commitsPerEvent = 0;
  auto subjectEngine = engine();
  std::vector<std::string> names;
  for (int i = 0; i < kEvents; ++i) names.push_back("event_" + std::to_string(i % 50));
  double subject = 0, reference = 0;
  for (auto _ : state) {
    onWorker([&] { subjectEngine->database()->reset(); });
    const std::string storedPath =
        os::Container::applicationSupport() + "/Rarivu/Measurement/" + kAPMDatabaseName;
    const uint32_t commitsBefore = changeCounter(storedPath);
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) APMAnalytics::logEventWithName(names[i], parametersFor(i));
    waitForWorker();
    subject += seconds(start);
    const uint32_t commits = changeCounter(storedPath) - commitsBefore;
    const int perEvent = std::max(1, static_cast<int>(std::lround(double(commits) / kEvents)));
    commitsPerEvent = double(commits) / kEvents;

    // The same rows: names, times and encodings as the engine stored them.
    std::vector<std::tuple<std::string, double, os::Data>> rows;
    {
      sqlite3* stored = nullptr;
      sqlite3_open_v2(
          (os::Container::applicationSupport() + "/Rarivu/Measurement/" + kAPMDatabaseName).c_str(),
          &stored, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* select = nullptr;
      sqlite3_prepare_v2(stored, "SELECT name, timestamp, data FROM raw_events ORDER BY rowid", -1,
                         &select, nullptr);
      while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select, 2));
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                          sqlite3_column_double(select, 1),
                          os::Data(data, data + sqlite3_column_bytes(select, 2)));
      }
      sqlite3_finalize(select);
      sqlite3_close(stored);
    }
    sqlite3* db = bench_reference::openRawEvents(os::Container::tmp() + "/reference.sql");
    sqlite3_exec(db,
                 "CREATE TABLE counts (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                 "INSERT INTO counts VALUES (0, 0), (1, 0), (2, 0), (3, 0), (4, 0), (5, 0)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = bench_reference::prepareInsert(db);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE counts SET n = n + 1 WHERE id = ?", -1, &update, nullptr);
    start = Clock::now();
    for (const auto& [name, timestamp, data] : rows) {
      for (int j = 0; j + 1 < perEvent; ++j) {
        sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_bind_int(update, 1, j % 6);
        sqlite3_step(update);
        sqlite3_reset(update);
        sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
      }
      sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
      bench_reference::insertRow(insert, data.data(), data.size(), name, timestamp);
      sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    }
    reference += seconds(start);
    sqlite3_finalize(update);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    if (rows.size() != static_cast<size_t>(kEvents)) state.SkipWithError("rows missing");
  }
  state.counters["subjectMillis"] = subject * 1000 / static_cast<double>(state.iterations());
  state.counters["referenceMillis"] = reference * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = subject / reference;
  state.counters["commitsPerEvent"] = commitsPerEvent;
}
BENCHMARK(BM_LogEventsUntilStored)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::map<int64_t, double>& perEventCost() {
  static std::map<int64_t, double> cost;
  return cost;
}

void BM_BundleAndEncode(benchmark::State& state) {
  const int64_t stored = state.range(0);
  constexpr int kPerBundle = 1000;
  auto subjectEngine = engine();
  auto database = subjectEngine->database();
  auto metadata = subjectEngine->createRawEventMetadataWithUserAttributes({});
  const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  int64_t serial = 0;
  auto addRows = [&](int64_t count) {
    onWorker([&] {
      database->performTransaction([&] {
        if (!database->insertIfNotExistsRawEventMetadata(*metadata, nullptr)) return false;
        for (int64_t i = 0; i < count; ++i, ++serial) {
          auto event = APMEvent::initWithOrigin("app", true, "event_" + std::to_string(serial % 50),
                                                os::dispatch::now(), 0,
                                                parametersFor(static_cast<int>(serial)));
          if (!database->insertRawEvent(event.get(), fingerprint, false, nullptr)) return false;
        }
        return true;
      });
    });
  };
  onWorker([&] { database->reset(); });
  addRows(stored);
  double total = 0;
  int64_t bundled = 0;
  for (auto _ : state) {
    double pass = 0;
    onWorker([&] {
      const double start = threadCPUSeconds();
      if (!subjectEngine->bundleRawEvents()) return;
      auto queued = database->queryBundlesWithCountLimit(1, 1 << 30, nullptr);
      if (!queued || queued->empty()) return;
      auto batch = APMPBMeasurementBatch::initWithMessageInfo();
      std::vector<NanoObject> bundles{NanoObject(queued->front().bundle)};
      NanoSetRepeated(batch.get(), APMPBMeasurementBatch::kBundles, bundles);
      benchmark::DoNotOptimize(batch->protoBuffer());
      pass = threadCPUSeconds() - start;
      os::Array rowIDs{os::Value(queued->front().rowID)};
      database->deleteBundlesWithRowIDs(rowIDs, nullptr);
    });
    state.SetIterationTime(pass);
    total += pass;
    bundled += kPerBundle;
    // Back to the same number of stored events.
    state.PauseTiming();
    addRows(kPerBundle);
    state.ResumeTiming();
  }
  const double perEvent = total / static_cast<double>(bundled) * 1e6;
  state.counters["perEventMicros"] = perEvent;
  perEventCost()[stored] = perEvent;
  if (stored == 100000 && perEventCost().count(1000)) {
    state.counters["growth"] = perEvent / perEventCost()[1000];
  }
}
BENCHMARK(BM_BundleAndEncode)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
