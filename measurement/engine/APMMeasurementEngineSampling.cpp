// Event sampling inside the bundling pass: about one in N occurrences of an
// event with sampling rate N is kept, the first of each day always (marked
// exempt), and the children of a complex event share their main event's fate.
// The memory of sampling lives in the event aggregates.
#include <cmath>
#include <map>

#include "measurement/engine/APMEventMessageUtil.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMNameTables.h"
#include "platform/nano/NanoRuntime.h"

namespace {

APMMonitor& samplingMonitor() {
  return *APMMonitor::shared();
}

void addSamplingParameter(APMPBEvent& event, const char* name, int64_t value) {
  if (!APMEventMessageAddIntParameter(event, name, value)) {
    samplingMonitor().logWithLevel(4, 23156, "Event parameter already exists. Parameter name",
                                   name);
  }
}

}  // namespace

// Draws a number from 0 to rate - 1 and keeps the event on 0, so a rate of 10 keeps one in ten on
// average. Rates of 1 or less keep it without a draw, which also keeps negative values out of the
// unsigned cast.
bool APMMeasurementEngine::isEventBundledAfterRoll(int32_t rate) {
  if (rate <= 1) return true;
  return os::dispatch::randomUniform(static_cast<uint32_t>(rate)) == 0;
}

// False means the event is exempt from the roll, not that it is dropped: sampleEvents keeps it. A
// configured rate of 1 or less is logged and handled this way.
bool APMMeasurementEngine::canEventBeSampled(const APMPBEvent& event) {
  if (!remoteConfig_ || !remoteConfig_->isEventSamplingEnabled()) return false;
  const std::string name = NanoGetString(&event, APMPBEvent::kName).value_or("");
  if (!remoteConfig_->eventHasSamplingRate(name)) return false;
  if (remoteConfig_->samplingRateForEvent(name) <= 1) {
    samplingMonitor().logWithLevel(4, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

// Loads all aggregates into memory, decides event by event, then writes the sampling state back.
// No value means a database failure; an empty list means every event was dropped. Order matters: a
// complex event must come before its "_ep" children, which read the verdict it left behind.
std::optional<std::vector<std::shared_ptr<APMPBEvent>>> APMMeasurementEngine::sampleEvents(
    const std::vector<std::shared_ptr<APMPBEvent>>& events, os::ErrorPtr* error) {
  APMMonitor& monitor = samplingMonitor();
  os::ErrorPtr readError;
  auto all = database_->allEventAggregates(&readError);
  if (readError) {
    monitor.logWithLevel(1, 23157, "Unable to query all event aggregates for cache. error",
                         readError);
    if (error) *error = readError;
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<APMEventAggregates>> byName;
  for (const auto& aggregates : all) {
    if (aggregates) byName[aggregates->name()] = aggregates;
  }
  auto aggregatesFor = [&](const std::string& name) {
    // Events of one name share one object, so each decision sees the state left by the one before.
    // A name without a stored row gets a blank object that serves this pass only; the write-back
    // skips it.
    auto& slot = byName[name];
    if (!slot) slot = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
    return slot;
  };
  const double offset = remoteConfig_->analyticsAccountTimeZoneOffsetMinutes() * 60.0;
  // Shifts the time into the account's time zone before counting days. With an offset of 60
  // minutes, 86000 s becomes 89600 s and falls on day 1, while without it the day is 0.
  auto dayOf = [offset](double t) { return static_cast<int32_t>((t + offset) / 86400); };

  std::vector<std::shared_ptr<APMPBEvent>> kept;
  for (const auto& event : events) {
    if (!event) continue;
    auto name = NanoGetString(event.get(), APMPBEvent::kName);
    if (!name || name->empty()) {
      monitor.logWithLevel(1, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    // A child names its main event in "_en" and the occurrence in "_eid". Without both it cannot
    // be matched to a verdict and is left out.
    if (*name == "_ep") {
      auto mainName = APMEventMessageStringParameter(*event, "_en");
      auto eid = APMEventMessageIntParameter(*event, "_eid");
      if (!mainName || !eid) {
        monitor.logWithLevel(1, 23160,
                             "Missing parameter(s) from an extra param event. Event name, "
                             "parameters",
                             APMEventNameDescription(*name));
        continue;
      }
      auto main = aggregatesFor(*mainName);
      if (!main) continue;
      // The stored ID is that of the last complex event that was dropped, so a match drops the
      // child too.
      if (main->lastSampledComplexEventID() == eid) continue;
      // A rate of 1 means the main event was not sampled, so the child gets no "_sr" either.
      if (main->lastSamplingRate() >= 2) {
        addSamplingParameter(*event, "_sr", main->lastSamplingRate());
      }
      if (main->lastExemptFromSampling()) addSamplingParameter(*event, "_efs", 1);
      kept.push_back(event);
      continue;
    }
    auto aggregates = aggregatesFor(*name);
    if (!aggregates) continue;
    auto eid = APMEventMessageIntParameter(*event, "_eid");
    // A different occurrence, or an event without an ID, clears the previous verdict so that its
    // children do not inherit it.
    if (!eid || eid != aggregates->lastSampledComplexEventID()) {
      aggregates->setLastSampledComplexEventID(std::nullopt);
      aggregates->setLastSamplingRate(1);
      aggregates->setLastExemptFromSampling(false);
    }
    const double t = NanoGetInt64(event.get(), APMPBEvent::kTimestampMillis) / 1000.0;
    const int32_t day = dayOf(t);
    if (!canEventBeSampled(*event)) {
      // Unsampled events also move the last bundled time and day, which the first-of-day test uses
      // if the name is sampled later.
      aggregates->setLastBundledTimestamp(t);
      aggregates->setLastBundledDay(day);
      kept.push_back(event);
      continue;
    }
    const int32_t rate = remoteConfig_->samplingRateForEvent(*name);
    if (isEventBundledAfterRoll(rate)) {
      aggregates->setLastSamplingRate(rate);
      aggregates->setLastSampledComplexEventID(std::nullopt);
      aggregates->setLastBundledTimestamp(t);
      aggregates->setLastBundledDay(day);
      addSamplingParameter(*event, "_sr", rate);
      kept.push_back(event);
      continue;
    }
    bool firstOfDay;
    if (remoteConfig_->isTimeZoneOffsetEnabled()) {
      int32_t lastDay = aggregates->lastBundledDay();
      // Day 0 stands for no recorded day, so the event's own previous timestamp supplies one.
      if (lastDay == 0) {
        const double previous =
            NanoGetInt64(event.get(), APMPBEvent::kPreviousTimestampMillis) / 1000.0;
        lastDay = dayOf(previous);
      }
      firstOfDay = lastDay != day;
    } else {
      // Without the time zone offset, a day is a gap of at least 24 hours in either direction:
      // 100000 and 186400 are exactly 86400 apart and count.
      firstOfDay = std::fabs(aggregates->lastBundledTimestamp() - t) >= 86400;
    }
    if (firstOfDay) {
      aggregates->setLastBundledTimestamp(t);
      aggregates->setLastBundledDay(day);
      addSamplingParameter(*event, "_sr", rate);
      addSamplingParameter(*event, "_efs", 1);
      aggregates->setLastExemptFromSampling(true);
      aggregates->setLastSamplingRate(rate);
      kept.push_back(event);
      continue;
    }
    // The event is dropped, and its ID is kept so its children follow. The bundled time and day
    // stay as they were, so the next occurrence can still be the first of its day.
    if (eid) aggregates->setLastSampledComplexEventID(eid);
    aggregates->setLastSamplingRate(rate);
  }

  // Each row is read afresh and only its sampling fields are replaced, so its counts are not
  // overwritten from the copy loaded at the start.
  for (const auto& [name, sampled] : byName) {
    if (!sampled) continue;
    os::ErrorPtr writeError;
    auto current = database_->eventAggregatesWithName(name, &writeError);
    // Null with an error is a failed read and ends the pass; null without one means there is no
    // row to update.
    if (!current && writeError) {
      monitor.logWithLevel(1, 23151,
                           "Unable to query event aggregates to update database. Name, error",
                           APMEventNameDescription(name), writeError);
      if (error) *error = writeError;
      return std::nullopt;
    }
    if (!current) continue;
    // Zero means no bundled time is known, and it must not replace one in the row.
    if (sampled->lastBundledTimestamp() != 0) {
      current->setLastBundledTimestamp(sampled->lastBundledTimestamp());
    }
    current->setLastSamplingRate(sampled->lastSamplingRate());
    current->setLastSampledComplexEventID(sampled->lastSampledComplexEventID());
    current->setLastExemptFromSampling(sampled->lastExemptFromSampling());
    current->setLastBundledDay(sampled->lastBundledDay());
    if (!database_->updateEventAggregates(current.get(), &writeError)) {
      monitor.logWithLevel(1, 23152,
                           "Failed to update event aggregates after removing removing events due "
                           "to sampling. Error",
                           writeError);
      if (error) *error = writeError;
      return std::nullopt;
    }
  }
  return kept;
}
