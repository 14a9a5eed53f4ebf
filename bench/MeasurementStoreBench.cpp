// The measurement database against raw SQLite, each pair measured in the same
// run (the "ratio" counter is subject / reference).
//  - BM_InsertRawEvents: 100,000 raw events inserted through the database in
//    one transaction, against raw sqlite3 prepared inserts of the same rows
//    (names, times, fingerprints and the event encodings made beforehand)
//    into a table of the same schema. Target: ratio at most 1.5.
//  - BM_StorageStep: the engine's per-event storage step (limit check,
//    metadata check, insert, one transaction each) with 1,000, 10,000 and
//    100,000 rows already stored; "growth" is the per-event cost at 100,000
//    over that at 1,000. Target: at most 2. Run with the default stored-event
//    limit (100,000: the largest table is full, every event also deletes the
//    oldest) and with the limit raised to 1,000,000 (below the limit). The
//    cost is the thread's CPU time: each step commits, and the wait for the
//    disk would hide what the step itself costs.
//  - BM_ReadQueuedBundles: 100 queued bundles read through the database,
//    against a raw select of the same blobs plus zlib inflate. Target: ratio
//    at most 1.5.
//
// bench-deps: measurement_store
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "bench/RawEventsReference.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBEvent.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "platform/nano/NanoRuntime.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchEngine : public APMMeasurement {
 public:
  std::shared_ptr<APMRemoteConfig> config = std::make_shared<APMRemoteConfig>();
  std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const override { return config; }
  static std::shared_ptr<BenchEngine> install() {
    auto engine = std::make_shared<BenchEngine>();
    setSharedInstance(engine);
    return engine;
  }
};

std::shared_ptr<APMDatabase> freshDatabase() {
  static bool rooted = false;
  if (!rooted) {
    os::Container::useTemporaryRoot();
    rooted = true;
  }
  os::FileManager::remove(APMApplicationSupportPath(kAPMDatabaseName), nullptr);
  return APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
}

std::vector<std::shared_ptr<APMEvent>> makeEvents(int n) {
  std::vector<std::shared_ptr<APMEvent>> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    events.push_back(APMEvent::initWithOrigin("app", false, "event_" + std::to_string(i % 50),
                                              1700000000.0 + i, 0,
                                              {{"item", APMObject("sku-" + std::to_string(i))},
                                               {"count", APMObject(i % 7)},
                                               {"price", APMObject(9.99)}}));
  }
  return events;
}

// CPU time of the calling thread: the waits for the disk at each commit are
// left out, so a scan per event shows.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_InsertRawEvents(benchmark::State& state) {
  constexpr int kRows = 100000;
  auto events = makeEvents(kRows);
  // The rows the raw reference writes: what the database writes for them.
  std::vector<os::Data> encodings;
  for (const auto& e : events) {
    auto proto = e->protoEvent();
    NanoClearField(proto.get(), APMPBEvent::kName);
    encodings.push_back(*proto->protoBuffer());
  }
  double subject = 0, reference = 0;
  for (auto _ : state) {
    {
      sqlite3* db = bench_reference::openRawEvents(os::Container::tmp() + "/reference.sql");
      auto start = Clock::now();
      sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
      sqlite3_stmt* insert = bench_reference::prepareInsert(db);
      for (int i = 0; i < kRows; ++i) {
        bench_reference::insertRow(insert, encodings[i].data(), encodings[i].size(),
                                   events[i]->name(), events[i]->timestamp());
      }
      sqlite3_finalize(insert);
      sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
      reference += seconds(start);
      sqlite3_close(db);
    }
    {
      auto db = freshDatabase();
      auto start = Clock::now();
      db->performTransaction([&] {
        for (const auto& e : events) {
          if (!db->insertRawEvent(e.get(), 42, false, nullptr)) return false;
        }
        return true;
      });
      subject += seconds(start);
    }
  }
  state.counters["ratio"] = subject / reference;
  state.counters["subject_ms"] = subject * 1000 / state.iterations();
  state.counters["reference_ms"] = reference * 1000 / state.iterations();
}
BENCHMARK(BM_InsertRawEvents)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StorageStep(benchmark::State& state) {
  auto engine = BenchEngine::install();
  if (state.range(0) != 0) {
    engine->config->cachedValueByRemoteConfigKeys()->setObject(
        os::Value("1000000"), "measurement.store.max_stored_events_per_app");
  }
  constexpr int kSteps = 200;
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NanoSetString(metadata.get(), APMPBMeasurementBundle::kAppId, "bench-app");
  int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  auto filler = makeEvents(100000);
  auto steps = makeEvents(kSteps);
  std::vector<double> perEvent(3, 0.0);
  for (auto _ : state) {
    int index = 0;
    for (int stored : {1000, 10000, 100000}) {
      auto db = freshDatabase();
      db->performTransaction([&] {
        db->insertIfNotExistsRawEventMetadata(*metadata, nullptr);
        for (int i = 0; i < stored; ++i) {
          db->insertRawEvent(filler[i].get(), fingerprint, false, nullptr);
        }
        return true;
      });
      double start = threadCPUSeconds();
      for (const auto& e : steps) {
        db->performTransaction([&] {
          return db->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
                 db->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
                 db->insertRawEvent(e.get(), fingerprint, false, nullptr);
        });
      }
      perEvent[index++] = (threadCPUSeconds() - start) / kSteps;
    }
  }
  state.counters["us_1k"] = perEvent[0] * 1e6;
  state.counters["us_10k"] = perEvent[1] * 1e6;
  state.counters["us_100k"] = perEvent[2] * 1e6;
  state.counters["growth"] = perEvent[2] / perEvent[0];
}
BENCHMARK(BM_StorageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

os::Data inflate(const uint8_t* bytes, size_t length) {
  os::Data out(length * 8 + 64);
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = const_cast<uint8_t*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  size_t produced = 0;
  int rc;
  do {
    if (produced == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = ::inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
  } while (rc == Z_OK);
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

void BM_ReadQueuedBundles(benchmark::State& state) {
  BenchEngine::install();
  auto db = freshDatabase();
  auto events = makeEvents(30);
  for (int b = 0; b < 100; ++b) {
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
    NanoSetString(bundle.get(), APMPBMeasurementBundle::kAppId, "bench-app");
    NanoSetInt64(bundle.get(), APMPBMeasurementBundle::kEndTimestampMillis,
                 static_cast<int64_t>(os::Date::now().secondsSince1970 * 1000) - b);
    std::vector<NanoObject> protos;
    for (const auto& e : events) protos.push_back(e->protoEvent());
    NanoSetRepeated(bundle.get(), APMPBMeasurementBundle::kEvents, &protos);
    db->insertBundle(*bundle, false, nullptr);
  }
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db->sqliteStore()->databasePath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp "
                     "ASC LIMIT ?",
                     -1, &select, nullptr);
  double subject = 0, reference = 0;
  size_t sink = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    sqlite3_bind_int64(select, 1, 100);
    while (sqlite3_step(select) == SQLITE_ROW) {
      auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
      sink += inflate(bytes, sqlite3_column_bytes(select, 1)).size();
    }
    sqlite3_reset(select);
    reference += seconds(start);
    start = Clock::now();
    auto bundles = db->queryBundlesWithCountLimit(100, 1 << 30, nullptr);
    subject += seconds(start);
    sink += bundles->size();
  }
  sqlite3_finalize(select);
  sqlite3_close(raw);
  benchmark::DoNotOptimize(sink);
  state.counters["ratio"] = subject / reference;
}
BENCHMARK(BM_ReadQueuedBundles)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
