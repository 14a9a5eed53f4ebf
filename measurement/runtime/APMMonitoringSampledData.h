// APMMonitoringSampledData: the monitor's sampled health record, a reservoir
// sample of size one per sample period.
//
// The record is empty or holds one entry of four elements: [encoded context
// (string), population (integer), health key (string), creation time (date)].
// Every monitorable message of a period has the same chance of being the one
// kept; the population counts them all. Not thread-safe: the monitor uses it
// on its own queue only. Random draws come from the dispatch clock's source
// (seeded under a virtual clock); times from the dispatch clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class APMMonitoringSampledData {
 public:
  // Keeps `array` when it is a valid stored entry, else starts empty.
  explicit APMMonitoringSampledData(const os::Value& array = {});

  // Creates the entry (population 1) or counts one more message, replacing
  // key and context with probability 1/population.
  void insertOrUpdateSampledDataWithKey(const std::string& key, const std::string& encodedContext);
  // The same, with the key made only when it is kept (most messages of a
  // busy period are counted without it).
  void insertOrUpdateSampledDataWithKeyMaker(const std::function<std::string()>& makeKey,
                                             const std::string& encodedContext);

  // The parameter to upload, or nothing: "<population>:<key>:<context>"
  // ("<population>:<key>" without context) once the entry is older than the
  // sample period (the entry is then dropped); "0:" when there is no entry and
  // the last sampling (> 0) lies more than a sample period from now.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);

  // A copy of the entry, or Null when there is none.
  os::Value sampledData() const;

  // An array of exactly [string, number, string, date].
  static bool isValidUserDefaultsArrayEntry(const os::Value& array);
  static std::string monitoringURLParamWithKey(const std::string& key, int64_t population,
                                               const std::string& context);
  // [context, population, key, timestamp]; Null unless all four are given.
  static os::Value sampledDataEntryWithKey(const std::optional<std::string>& key,
                                           std::optional<os::Date> timestamp,
                                           const std::optional<std::string>& context,
                                           std::optional<int64_t> population);

 private:
  std::optional<os::Array> sampledData_;
};
