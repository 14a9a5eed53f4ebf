// Audience evaluation against its own scale, each comparison made in one run.
//  - BM_EvaluateOneEvent: one bundled event evaluated against 5, 50 and 500
//    audiences of 10 dynamic filters each (every filter is evaluated on every
//    event). "growth" is the time per filter at 500 audiences over that at
//    5. Target: at most 2. Events run 100 to a transaction (see below).
//  - BM_StoredResultsSteadyState: 50 audiences; the time per event over the
//    events 900 to 1,000 and over the events 99,900 to 100,000 of one stream.
//    "ratio" is the later over the earlier. Target: at most 1.5 (stored
//    results do not slow evaluation down).
//
// bench-deps: measurement_store
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBNumberFilter.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "platform/nano/NanoRuntime.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<APMDatabase> freshDatabase() {
  static bool rooted = false;
  if (!rooted) {
    os::Container::useTemporaryRoot();
    rooted = true;
  }
  os::FileManager::remove(APMApplicationSupportPath(kAPMDatabaseName), nullptr);
  return APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
}

os::Data filterData(int32_t filterID) {
  auto number = APMPBNumberFilter::initWithMessageInfo();
  NanoSetInt32(number.get(), APMPBNumberFilter::kComparisonType, 2);  // greater than
  NanoSetString(number.get(), APMPBNumberFilter::kComparisonValue, std::to_string(filterID));
  auto parameter = APMPBFilter::initWithMessageInfo();
  NanoSetMessage(parameter.get(), APMPBFilter::kNumberFilter, number.get());
  NanoSetString(parameter.get(), APMPBFilter::kParamName, "level");
  auto filter = APMPBEventFilter::initWithMessageInfo();
  NanoSetInt32(filter.get(), APMPBEventFilter::kFilterId, filterID);
  NanoSetString(filter.get(), APMPBEventFilter::kEventName, "level_up");
  std::vector<NanoObject> parameters{parameter};
  NanoSetRepeated(filter.get(), APMPBEventFilter::kFilters, parameters);
  NanoSetBool(filter.get(), APMPBEventFilter::kDynamic, true);
  return filter->protoBuffer().value();
}

std::shared_ptr<APMDatabase> databaseWithAudiences(int audiences, int filtersEach) {
  auto database = freshDatabase();
  std::vector<std::shared_ptr<APMEventFilter>> filters;
  for (int a = 0; a < audiences; ++a) {
    for (int f = 0; f < filtersEach; ++f) {
      filters.push_back(std::make_shared<APMEventFilter>(a, f, "level_up", filterData(f), false));
    }
  }
  database->performTransaction([&] { return database->updateEventFilters(filters, nullptr); });
  return database;
}

// Events are evaluated in runs of up to 100 inside one transaction, as a
// bundling run writes them, so the figures are not those of the disk's
// commits.
double secondsPerEvent(APMDatabase& database, APMAudience& audience, int events, double& t) {
  auto aggregates = APMEventAggregates::initWithName("level_up", 1, 0, 0, 0);
  APMParameters parameters{{"level", APMValue::initWithInt64(5)}};
  auto start = Clock::now();
  for (int done = 0; done < events;) {
    const int run = std::min(100, events - done);
    database.performTransaction([&] {
      for (int i = 0; i < run; ++i) {
        APMSequenceTimestampsCacheMap cache;
        t += 1;
        audience.evaluateFiltersForEventName("level_up", parameters, aggregates.get(), t, &cache);
      }
      return true;
    });
    done += run;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / events;
}

void BM_EvaluateOneEvent(benchmark::State& state) {
  double perFilter[3] = {};
  const int sizes[3] = {5, 50, 500};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto database = databaseWithAudiences(sizes[i], 10);
      APMAudience audience(database);
      double t = 1.7e9;
      secondsPerEvent(*database, audience, 3, t);  // results exist from here on
      const int events = std::max(5, 2000 / sizes[i]);
      perFilter[i] = secondsPerEvent(*database, audience, events, t) / (sizes[i] * 10);
    }
  }
  state.counters["ns_per_filter_5"] = perFilter[0] * 1e9;
  state.counters["ns_per_filter_50"] = perFilter[1] * 1e9;
  state.counters["ns_per_filter_500"] = perFilter[2] * 1e9;
  state.counters["growth"] = perFilter[2] / perFilter[0];
}
BENCHMARK(BM_EvaluateOneEvent)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_StoredResultsSteadyState(benchmark::State& state) {
  double early = 0, late = 0;
  for (auto _ : state) {
    auto database = databaseWithAudiences(50, 1);
    APMAudience audience(database);
    double t = 1.7e9;
    secondsPerEvent(*database, audience, 900, t);
    early = secondsPerEvent(*database, audience, 100, t);
    secondsPerEvent(*database, audience, 100000 - 1100, t);
    late = secondsPerEvent(*database, audience, 100, t);
  }
  state.counters["us_per_event_1000"] = early * 1e6;
  state.counters["us_per_event_100000"] = late * 1e6;
  state.counters["ratio"] = late / early;
}
BENCHMARK(BM_StoredResultsSteadyState)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
