// The measurement runtime's two hot paths against plain references, measured
// in the same run (the "ratio" counter is subject / reference):
//  - BM_ResolvedSettingLookup: a setting already resolved by an earlier lookup
//    (APMRemoteConfig::uploadingInterval()) against a std::unordered_map
//    lookup of the same key. Target: at most 3x.
//  - BM_MonitorableReports: the caller's cost of 100,000 reports at a counted,
//    never printed level (2) with a number and a string context, against
//    formatting the same texts with snprintf. The health record is written on
//    the monitor's own queue, not by the caller. Target: at most 3x.
//
// bench-deps: measurement_runtime
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "os/foundation/Container.h"
#include "os/rarivu/GULLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ResolvedSettingLookup(benchmark::State& state) {
  APMRemoteConfig config;
  config.cachedValueByRemoteConfigKeys()->setObject(os::Value("7200000"),
                                                    "measurement.upload.interval");
  benchmark::DoNotOptimize(config.uploadingInterval());  // resolves the server text once
  std::unordered_map<std::string, double> reference{{"measurement.upload.interval", 7200.0}};
  for (int i = 0; i < 60; ++i) reference.emplace("measurement.other." + std::to_string(i), i);
  const std::string key = "measurement.upload.interval";

  constexpr int kLookups = 10000;
  double subject = 0, ref = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(reference.find(key)->second);
    ref += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(config.uploadingInterval());
    subject += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = double(state.iterations()) * kLookups;
  state.counters["setting_ns"] = subject / n * 1e9;
  state.counters["unordered_map_ns"] = ref / n * 1e9;
  state.counters["ratio"] = subject / ref;
}
BENCHMARK(BM_ResolvedSettingLookup)->Iterations(50);

void BM_MonitorableReports(benchmark::State& state) {
  os::Container::useTemporaryRoot();
  GULLoggerReset();
  APMMonitor monitor(6, nullptr, 60001);
  constexpr int kReports = 100000;
  char buffer[256];
  double subject = 0, ref = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kReports; ++i) {
      benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%s: %lld, %s",
                                             "Failed to store the raw event. Row ID", 1234LL + i,
                                             "measurement.sql"));
      benchmark::ClobberMemory();
    }
    ref += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kReports; ++i) {
      monitor.logWithLevel(2, 12001, "Failed to store the raw event. Row ID", 1234 + i,
                           "measurement.sql");
    }
    subject += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = double(state.iterations()) * kReports;
  state.counters["report_ns"] = subject / n * 1e9;
  state.counters["snprintf_ns"] = ref / n * 1e9;
  state.counters["ratio"] = subject / ref;
}
BENCHMARK(BM_MonitorableReports)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
