/*
 * Counts messages while keeping one of them, picked with equal chance, and turns the result into
 * an upload parameter. The insert methods create or update the single entry;
 * monitoringDataForDispatchWithSamplePeriod hands it out and clears it once it has aged, so the
 * next insert starts a new count at 1.
 */
#include "measurement/runtime/APMMonitoringSampledData.h"

#include <cmath>

#include "os/dispatch/Dispatch.h"

APMMonitoringSampledData::APMMonitoringSampledData(const os::Value& array) {
  // Later code indexes the four elements and dereferences the date unchecked, so an array that
  // fails this check must not get in.
  if (isValidUserDefaultsArrayEntry(array)) sampledData_ = *array.getArray();
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const os::Value& array) {
  const os::Array* a = array.getArray();
  return a && a->size() == 4 && (*a)[0].isString() && (*a)[1].isNumber() && (*a)[2].isString() &&
         (*a)[3].isDate();
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key,
                                                                int64_t population,
                                                                const std::string& context) {
  std::string out = std::to_string(population) + ":" + key;
  if (!context.empty()) out += ":" + context;
  return out;
}

os::Value APMMonitoringSampledData::sampledDataEntryWithKey(
    const std::optional<std::string>& key, std::optional<os::Date> timestamp,
    const std::optional<std::string>& context, std::optional<int64_t> population) {
  if (!key || !timestamp || !context || !population) return {};
  return os::Value(os::Array{os::Value(*context), os::Value(*population), os::Value(*key),
                             os::Value(*timestamp)});
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
  insertOrUpdateSampledDataWithKeyMaker([&key] { return key; }, encodedContext);
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKeyMaker(
    const std::function<std::string()>& makeKey, const std::string& encodedContext) {
  if (!sampledData_) {
    // All four parts are given, so the entry is a real array and the dereference below holds.
    os::Value entry = sampledDataEntryWithKey(makeKey(), os::Date::now(), encodedContext, 1);
    sampledData_ = *entry.getArray();
    return;
  }
  os::Array& e = *sampledData_;
  const int64_t population = e[1].asInt64() + 1;
  e[1] = os::Value(population);
  // Reservoir sampling of size one: the n-th message replaces the kept one
  // with probability 1/n.
  const uint32_t bound =
      population > INT64_C(0xFFFFFFFF) ? UINT32_MAX : static_cast<uint32_t>(population);
  // The second message replaces the first with chance 1/2; the third wins with 1/3, leaving each
  // earlier one 1/2 × 2/3 = 1/3. Capping the bound stops the cast from wrapping on huge counts.
  // The date stays that of the first message.
  if (os::dispatch::randomUniform(bound) == 0) {
    e[0] = os::Value(encodedContext);
    e[2] = os::Value(makeKey());
  }
}

std::optional<std::string> APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
  const double now = os::dispatch::now();
  if (sampledData_) {
    const os::Array& e = *sampledData_;
    // Population 3, key "k" and context "c" give "3:k:c".
    if (e[3].getDate()->secondsSince1970 < now - samplePeriod) {
      std::string out = monitoringURLParamWithKey(e[2].asString(), e[1].asInt64(), e[0].asString());
      sampledData_.reset();
      return out;
    }
    return std::nullopt;
  }
  // The absolute difference also covers a last sampling that lies in the future, as after the
  // clock was set back.
  if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) {
    return std::string("0:");
  }
  return std::nullopt;
}

os::Value APMMonitoringSampledData::sampledData() const {
  if (!sampledData_) return {};
  return os::Value(*sampledData_);
}
