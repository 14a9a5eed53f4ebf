// The bundling pass that turns the raw rows of one metadata fingerprint into
// one queued bundle, and the queue's clean-up.
#include <cmath>
#include <limits>

#include "measurement/engine/APMEventMessageUtil.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBAudienceLeafFilterResult.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "measurement/store/APMSequenceTimestampsCache.h"
#include "os/foundation/Bundle.h"
#include "platform/nano/NanoRuntime.h"

namespace {

APMMonitor& bundleMonitor() {
  return *APMMonitor::shared();
}

// Element factory for NanoGetRepeated. Because it builds every decoded user attribute as an
// APMPBUserAttribute, the bundling pass can static_cast the messages to that type.
std::shared_ptr<NANOMessageBase> makeUserAttribute(const NanoMessageInfo* info) {
  return APMPBUserAttribute::initWithMessageInfo(info);
}

}  // namespace

bool APMMeasurementEngine::bundleRawEvents() {
  if (!database_) return false;
  bool progress = false;
  // One transaction covers the whole pass, so daily counts, aggregates, app metadata, the queued
  // bundle and the removal of its raw rows stand or fall together.
  const bool committed = database_->performTransaction([&] { return runBundlingPass(progress); });
  // Both tests are needed: the pass sets progress before the commit, so a failed commit can leave
  // it true, and a pass that found nothing waiting succeeds without progress.
  if (committed && progress) {
    suspendedUploadTimestamp_ = 0;
    return true;
  }
  return false;
}

// Removes the raw rows up to lastRowID, then the metadata row once no raw event refers to it. The
// order matters: asked before the deletion, the query would still see the rows of this batch and
// the metadata would stay behind.
bool APMMeasurementEngine::cleanUpRawEvents(int64_t lastRowID, int64_t fingerprint) {
  APMMonitor& monitor = bundleMonitor();
  os::ErrorPtr error;
  if (!database_->deleteRawEventsWithMaxRowID(lastRowID, &error)) {
    monitor.logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", lastRowID, error);
    return false;
  }
  auto remains = database_->containsRawEventWithMetadataFingerprint(fingerprint, &error);
  // An empty optional means the query failed, which is different from a stored false, meaning that
  // no rows remain.
  if (!remains) {
    monitor.logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error",
                         fingerprint, error);
    return false;
  }
  if (!*remains && !database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
    monitor.logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error",
                         fingerprint, error);
    return false;
  }
  return true;
}

// Returning false reports a failure to the surrounding transaction; progress separately tells the
// caller whether the pass moved the queue on.
bool APMMeasurementEngine::runBundlingPass(bool& progress) {
  APMMonitor& monitor = bundleMonitor();
  progress = false;
  os::ErrorPtr error;
  auto fingerprint = database_->nextMetadataFingerprintToProcess(&error);
  if (!fingerprint) {
    // No fingerprint and no error means nothing is waiting, which is a success.
    if (!error) return true;
    monitor.logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", error);
    return false;
  }

  // Selection: consecutive rows of one clock hour, within the count and the
  // byte limits.
  const int64_t maxEvents = remoteConfig_->uploadMaxEventsPerBundle();
  const int64_t maxBytes = remoteConfig_->uploadMaxSizeLimitBytes();
  // The filter below updates these across its calls. lastRowID outlives the selection: it is the
  // upper bound for the clean-up, so it must cover exactly the rows taken into this batch.
  std::optional<int64_t> bundleHour;
  int64_t lastRowID = 0;
  int64_t totalSize = 0;
  auto filter = [&](size_t index, const APMSqliteRecord& row) {
    // With a limit of 100, indexes 0 to 99 pass. The first row is exempt, so even a limit of 0
    // lets one row through and the queue still moves.
    if (index >= 1 && static_cast<int64_t>(index) >= maxEvents) return false;
    auto rowIDIt = row.find("rowid");
    const int64_t rowID = rowIDIt != row.end() ? rowIDIt->second.asInt64() : 0;
    // The clean-up deletes by highest row ID, so a batch must not jump a gap. Given rows 10, 11
    // and 13, the batch ends at 11; taking 13 would put row 12, which may belong to another
    // fingerprint, inside the deleted range.
    if (index >= 1 && rowID != lastRowID + 1) return false;
    os::ErrorPtr rowError;
    auto raw = database_->rawEventDataFromDictionary(&row, &rowError);
    if (!raw || !raw->rawEvent()) {
      // An unreadable row goes with the bundle and is deleted with it, so a
      // damaged row never holds the queue.
      monitor.logWithLevel(4, 23096, "Failed to bundle raw event. Error", rowError);
      // Moving lastRowID on also keeps the next row consecutive; otherwise the gap check above
      // would end the batch here.
      lastRowID = rowID;
      return true;
    }
    // Whole hours of the timestamp in seconds: 7199 falls in hour 1 and 7200 in hour 2, so two
    // events one second apart can land in different bundles. The first readable row fixes the
    // hour.
    const int64_t hour = static_cast<int64_t>(raw->rawEvent()->timestamp()) / 3600;
    if (!bundleHour) {
      bundleHour = hour;
    } else if (hour != *bundleHour) {
      return false;
    }
    auto proto = raw->rawEvent()->protoEvent();
    // An event without a proto or buffer counts as 0 bytes. The comparison below refuses equality:
    // with a limit of 1000 and 900 bytes so far, a row of 100 bytes is refused and one of 99 is
    // taken.
    const int64_t size =
        proto ? static_cast<int64_t>(proto->protoBuffer().value_or(os::Data{}).size()) : 0;
    // The first row always goes, so an oversized row cannot stall the queue.
    if (index >= 1 && totalSize + size >= maxBytes) return false;
    totalSize += size;
    lastRowID = rowID;
    return true;
  };
  auto rows = database_->rawEventsWithMetadataFingerprint(*fingerprint, &error, filter);
  if (!rows) {
    monitor.logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", error);
    return false;
  }
  auto metadata = database_->queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
  if (!metadata) {
    monitor.logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                         *fingerprint, error);
    return false;
  }

  std::vector<std::shared_ptr<APMEvent>> events;
  const bool removeRedundant = remoteConfig_->redundantEngagementRemovalEnabled();
  // Events skipped in this loop are still covered by lastRowID, so the clean-up deletes their rows
  // along with the bundled ones.
  for (const auto& raw : *rows) {
    const auto& event = raw->rawEvent();
    if (!event) continue;
    if (remoteConfig_->isEventBlacklisted(event->name())) {
      monitor.logWithLevel(4, 23099, "Rejected event. Event name",
                           APMEventNameDescription(event->name()));
      continue;
    }
    // Drops "_e" events only when "_fr" is the integer 1; another type or value keeps the event.
    if (removeRedundant && event->name() == "_e") {
      auto fr = event->parameters().find("_fr");
      if (fr != event->parameters().end() && fr->second && fr->second->isInt64() &&
          fr->second->int64Value() == 1) {
        continue;
      }
    }
    events.push_back(event);
  }
  // The rows must go even though no bundle is made, or the next pass would select and reject them
  // again.
  if (events.empty()) {
    if (!cleanUpRawEvents(lastRowID, *fingerprint)) return false;
    monitor.logWithLevel(4, 23100, "Rejected all events.");
    return true;
  }

  double startTime = events.front()->timestamp();
  double endTime = startTime;
  std::optional<double> sessionStart;
  // Rows come in order of row ID, not of time, so the earliest or latest event can be anywhere in
  // the batch. If there are several "_s" events, the last one in row order supplies the session
  // start.
  for (const auto& event : events) {
    startTime = std::min(startTime, event->timestamp());
    endTime = std::max(endTime, event->timestamp());
    if (event->name() == "_s") sessionStart = event->timestamp();
  }

  APMSequenceTimestampsCacheMap cache;
  // This copies the pointer, not the message. The bundle starts out with the fields of the stored
  // metadata, and every write through b also changes metadata.
  auto bundle = metadata;
  auto* b = bundle.get();
  auto properties = NanoGetRepeated(b, APMPBMeasurementBundle::kUserAttributes, makeUserAttribute)
                        .value_or(std::vector<NanoObject>{});
  // A new session has to be prepared before the event loop. Old session-scoped results are cleared
  // and the user properties evaluated against the new start, and the session counts are reset
  // before the loop increments them; done later, the reset would wipe out this batch's own counts.
  if (sessionStart) {
    if (remoteConfig_->isAudienceScopedFiltersEnabled()) {
      if (!audience_->clearEvaluationResultsForSessionScopedFilters()) return false;
      for (const auto& property : properties) {
        auto* attribute = static_cast<const APMPBUserAttribute*>(property.message.get());
        if (!attribute ||
            !audience_->evaluateFiltersForNanoUserProperty(*attribute, &cache, *sessionStart)) {
          return false;
        }
      }
    }
    if (remoteConfig_->isSessionScopedEventAggregatesEnabled() &&
        !database_->clearCurrentSessionCounts(&error)) {
      monitor.logWithLevel(1, 23185, "Failed to clear event session counts. Error", error);
      return false;
    }
  }
  NanoSetInt64(b, APMPBMeasurementBundle::kStartTimestampMillis,
               APMMillisecondsFromSeconds(startTime).value_or(0));
  NanoSetInt64(b, APMPBMeasurementBundle::kEndTimestampMillis,
               APMMillisecondsFromSeconds(endTime).value_or(0));

  const bool debug = monitor.isDebugModeEnabled();
  const int64_t maxConversions = remoteConfig_->maxConversionsPerDay();
  const int64_t maxRealtime = remoteConfig_->maxRealtimeEventCountPerDay();
  bool bundleRealtime = false;
  int64_t engagement = 0;
  std::vector<std::shared_ptr<APMPBEvent>> protoEvents;
  // The loop holds its own pointer because event may be rebound to a copy below. The original
  // stays in events, which keeps the name reference valid after that. The flag setters, however,
  // change the shared original.
  for (auto event : events) {
    const std::string& name = event->name();
    // Configuration can only switch the conversion flag on; an event already marked keeps its
    // mark.
    if (remoteConfig_->isEventCustomConversion(name)) event->setConversion(true);
    auto counts = database_->dailyCounts(&error);
    if (!counts) {
      monitor.logWithLevel(1, 23101, "Failed to query daily event counts. Error", error);
      return false;
    }
    const int32_t day = database_->currentDayNumber();
    // A new day starts from zero, otherwise yesterday's totals would use up today's limits. The
    // reset alone is not saved: if no count changes, the next event simply repeats it.
    if (counts->day() != day) counts->resetWithNewDay(day);
    bool changed = false;
    const bool isPublic = !name.empty() && name[0] != '_';
    // Only names without a leading underscore are counted and capped. With a limit of 500, the
    // 500th conversion of the day sees a count of 499 and passes; the next sees 500 and loses its
    // flag.
    if (isPublic && event->isConversion()) {
      if (counts->conversionsCount() >= maxConversions) {
        event->setConversion(false);
        monitor.logWithLevel(4, 23102,
                             "Too many conversion events. Not logging event as conversion. Name, "
                             "limit",
                             APMEventNameDescription(name), maxConversions);
      } else {
        counts->incrementCountsForCurrentDay(day, false, true);
        changed = true;
      }
    }
    // This has to follow the conversion cap, since a conversion that survives is treated as
    // real-time as well. One that was just demoted gets here only if it was real-time already.
    if (event->isRealtime() || event->isConversion()) {
      if (APMIsSubjectToRealtimeLimit(*event)) {
        if (counts->realtimeCount() >= maxRealtime) {
          // Only the real-time flag is taken away; a conversion over this limit remains a
          // conversion.
          event->setRealtime(false);
          monitor.logWithLevel(4, 23104,
                               "Number of real-time events is over the real-time event count daily "
                               "limit. Event is no longer real-time. Event name, parameters",
                               APMEventNameDescription(name),
                               APMParametersDescription(event->parameters()));
        } else {
          counts->incrementRealtimeCountsForCurrentDay(day);
          event->setRealtime(true);
          changed = true;
          monitor.logWithLevel(7, 23103,
                               "Event is under real-time event count daily limit. Marking the "
                               "event as real-time. Event name, parameters",
                               APMEventNameDescription(name),
                               APMParametersDescription(event->parameters()));
        }
      } else {
        event->setRealtime(true);
        monitor.logWithLevel(7, 23105,
                             "Event is not subject to real-time event count daily limit. Marking "
                             "an event as real-time. Event name, parameters",
                             APMEventNameDescription(name),
                             APMParametersDescription(event->parameters()));
      }
    }
    if (changed && !database_->updateDailyCounts(counts.get(), &error)) {
      monitor.logWithLevel(1, 23106, "Failed to update daily event counts. Name, error",
                           APMEventNameDescription(name), error);
      return false;
    }

    auto aggregates = database_->eventAggregatesWithName(name, &error);
    // No aggregates without an error means this name has not been recorded yet; it is created
    // below with all three counts at 1.
    if (!aggregates && error) {
      monitor.logWithLevel(1, 23107, "Failed to query event aggregates. Name, error",
                           APMEventNameDescription(name), error);
      return false;
    }
    if (aggregates) {
      // The previous fire time must be read before setLastFireTimestamp replaces it. If no copy
      // can be made, the event goes on without it.
      if (auto copy = event->copyWithPreviousTimestamp(aggregates->lastFireTimestamp())) {
        event = copy;
      }
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      aggregates = APMEventAggregates::initWithName(name, 1, 1, 1, event->timestamp());
    }
    // Saved inside the loop so that a repeated name builds on the row just written: a lifetime
    // count of 7 becomes 8 and then 9 for two events in one batch.
    if (!aggregates || !database_->updateEventAggregates(aggregates.get(), &error)) {
      monitor.logWithLevel(1, 23108, "Failed to update event aggregates. Error", error);
      return false;
    }
    if (name == "_iap" && remoteConfig_->parsePurchaseDataEnabled() && APMAEU::isASRS()) {
      APMObjectMap parameters = APMObjectMapFromParameters(event->parameters());
      // The parameter is added before the filters run and the proto is built, so both see it.
      parameters["sandbox"] = APMObject(APMValue::initWithInt64(1));
      if (auto copy = event->copyWithParameters(parameters)) event = copy;
    }
    const auto& parameters = event->parameters();
    auto et = parameters.find("_et");
    // Sums integer "_et" values of events that carry no "_fr". Values of 3000 and 4500 give 7500,
    // and the saturating addition keeps extreme values from overflowing.
    if (et != parameters.end() && !parameters.count("_fr") && et->second && et->second->isInt64()) {
      engagement = APMSaturatingAdd(engagement, et->second->int64Value());
    }
    // The aggregates passed here already include this event, so filters see the count with it, not
    // before it.
    if (!audience_->evaluateFiltersForEvent(*event, aggregates.get(), &cache)) return false;
    // The proto is taken last, after the flags, previous timestamp and parameters are settled.
    auto proto = event->protoEvent();
    if (!proto) return false;
    protoEvents.push_back(proto);
    // A single real-time event makes the whole bundle real-time.
    bundleRealtime = bundleRealtime || event->isRealtime();
  }

  const double now = os::dispatch::now();
  if (engagement >= 1) {
    auto stored = database_->userAttributeWithName("_lte", &error);
    if (!stored && error) {
      monitor.logWithLevel(
          1, 23164, "Failed to query for user engagement lifetime user property. Error", error);
      return false;
    }
    // Adds this batch to the stored lifetime total: 60000 stored and 7500 new give 67500. A
    // missing or non-integer stored value is ignored and the total starts from this batch.
    int64_t total = engagement;
    if (stored && stored->value() && stored->value()->isInt64()) {
      total = APMSaturatingAdd(engagement, stored->value()->int64Value());
    }
    auto lifetime =
        APMUserAttribute::initWithOrigin("auto", "_lte", APMValue::initWithInt64(total), now);
    if (!lifetime || !setUserPropertyInDatabaseOnWorkerQueue(*lifetime)) return false;
    auto lifetimeProto = lifetime->protoUserAttribute();
    bool replaced = false;
    // The property list came from metadata saved with the raw events, so its "_lte" is replaced by
    // the new total, or appended if absent. Without this the bundle and the database would
    // disagree.
    for (auto& property : properties) {
      auto* attribute = property.message.get();
      if (attribute && NanoGetString(attribute, APMPBUserAttribute::kName) == "_lte") {
        property = NanoObject(lifetimeProto);
        replaced = true;
      }
    }
    if (!replaced) properties.emplace_back(lifetimeProto);
    NanoSetRepeated(b, APMPBMeasurementBundle::kUserAttributes, properties);
  }

  // Sampling comes after the event loop, so dropped events have still counted towards aggregates,
  // daily limits and filters. Debug mode keeps every event.
  if (remoteConfig_->isEventSamplingEnabled() && !debug) {
    auto kept = sampleEvents(protoEvents, &error);
    if (!kept) return false;
    if (kept->empty()) {
      monitor.logWithLevel(4, 23159,
                           "Bundle was dropped because no events were left after sampling");
      // The counts made so far remain, but no bundle index is used up, since the app metadata is
      // only changed further down.
      if (!cleanUpRawEvents(lastRowID, *fingerprint)) return false;
      progress = true;
      return true;
    }
    protoEvents = std::move(*kept);
  }
  std::vector<NanoObject> eventList(protoEvents.begin(), protoEvents.end());
  NanoSetRepeated(b, APMPBMeasurementBundle::kEvents, eventList);

  auto appMetadata = database_->queryAppMetadata(&error);
  if (!appMetadata) {
    monitor.logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error",
                         error);
    return false;
  }
  // Read before the setters below overwrite them with the times of this bundle.
  const double lastStart = appMetadata->lastBundleStartTimestamp();
  const double lastEnd = appMetadata->lastBundleEndTimestamp();
  if (lastEnd > 0) {
    NanoSetInt64(b, APMPBMeasurementBundle::kPreviousBundleEndTimestampMillis,
                 APMMillisecondsFromSeconds(lastEnd).value_or(0));
  }
  if (lastStart > 0) {
    NanoSetInt64(b, APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis,
                 APMMillisecondsFromSeconds(lastStart).value_or(0));
  } else if (lastEnd > 0) {
    // If only the previous end is known, it stands in for the start too. An end of 5000 seconds
    // with no start gives 5000000 for both fields.
    NanoSetInt64(b, APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis,
                 APMMillisecondsFromSeconds(lastEnd).value_or(0));
  }
  // Incremented before it is read into the bundle: after a stored index of 41, this bundle carries
  // 42.
  appMetadata->incrementLastBundleIndex();
  appMetadata->setLastBundleStartTimestamp(startTime);
  appMetadata->setLastBundleEndTimestamp(endTime);
  NanoSetInt32(b, APMPBMeasurementBundle::kBundleIndex, appMetadata->lastBundleIndex());
  if (!database_->updateAppMetadata(appMetadata.get(), &error)) {
    monitor.logWithLevel(1, 23112, "Unable to update the app metadata. Error", error);
    return false;
  }

  // Runs after "_lte" was refreshed, so filters judge the new total, and before the results are
  // collected, so these evaluations are part of them. No session start is given here.
  for (const auto& property : properties) {
    auto* attribute = static_cast<const APMPBUserAttribute*>(property.message.get());
    if (!attribute ||
        !audience_->evaluateFiltersForNanoUserProperty(*attribute, &cache, std::nullopt)) {
      return false;
    }
  }
  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> results;
  if (!audience_->resultsForBundling(&results) || !results) {
    monitor.logWithLevel(1, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results->empty()) {
    std::vector<NanoObject> list(results->begin(), results->end());
    NanoSetRepeated(b, APMPBMeasurementBundle::kAudienceEvaluationResults, list);
  }
  auto experiments = remoteConfig_->experimentIDs();
  if (!experiments.empty()) {
    std::vector<NanoObject> list;
    for (int64_t id : experiments) list.emplace_back(os::Value(id));
    NanoSetRepeated(b, APMPBMeasurementBundle::kExperimentIds, list);
  }
  auto monitoring = monitor.monitoringDataForDispatchWithSamplePeriod(
      remoteConfig_->monitoringSamplePeriod(), persistedConfig_->lastMonitorDataSampledTimestamp());
  if (monitoring && !monitoring->empty()) {
    NanoSetString(b, APMPBMeasurementBundle::kMonitoringData, *monitoring);
    // The sample time moves only when data was really attached, so an empty result does not start
    // a new sampling period.
    persistedConfig_->setLastMonitorDataSampledTimestamp(now);
  }
  // A negative version is not written to the bundle.
  if (remoteConfig_->version() >= 0) {
    NanoSetInt64(b, APMPBMeasurementBundle::kConfigVersion, remoteConfig_->version());
  }
  if (NanoGetString(b, APMPBMeasurementBundle::kAppId).value_or("").empty()) {
    // The engine's identity is asked first, then the main bundle's identifier. If neither has one,
    // an empty ID is written.
    std::string appID = identity_ ? identity_->appID() : "";
    if (appID.empty()) {
      auto mainBundle = os::Bundle::mainBundle();
      appID = mainBundle ? mainBundle->bundleIdentifier() : "";
    }
    NanoSetString(b, APMPBMeasurementBundle::kAppId, appID);
    monitor.logWithLevel(4, 23114, "Added missing App ID to event metadata.");
  }
  if (!database_->insertBundle(*bundle, bundleRealtime, &error)) {
    monitor.logWithLevel(1, 23115, "Unable to insert bundle. Error", error);
    return false;
  }
  monitor.logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                       appMetadata->lastBundleIndex(),
                       APMMillisecondsFromSeconds(endTime).value_or(0));
  // Raw rows are removed only after the bundle is in the queue. A failure here fails the pass, so
  // the same events are not left both queued and waiting.
  if (!cleanUpRawEvents(lastRowID, *fingerprint)) return false;
  progress = true;
  return true;
}

// Raw rows count as data too, because a bundling pass can still turn them into a bundle. A failed
// query is logged and answered with false, so the caller cannot tell it from an empty store.
bool APMMeasurementEngine::hasDataToUpload() {
  if (!database_) return false;
  APMMonitor& monitor = bundleMonitor();
  os::ErrorPtr error;
  auto queueEmpty = database_->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    monitor.logWithLevel(1, 23117, "Failed to check if queue table is empty. Error", error);
    return false;
  }
  if (!*queueEmpty) return true;
  auto rawEmpty = database_->isRawEventsTableEmpty(&error);
  if (!rawEmpty) {
    monitor.logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error", error);
    return false;
  }
  return !*rawEmpty;
}

bool APMMeasurementEngine::removeBundlesFromDatabaseWithIDs(const os::Array& rowIDs) {
  if (!database_) return false;
  // All the IDs go in one transaction, and the result is true only if both the deletion and the
  // commit succeed.
  return database_->performTransaction([&] {
    os::ErrorPtr error;
    if (database_->deleteBundlesWithRowIDs(rowIDs, &error)) return true;
    bundleMonitor().logWithLevel(1, 23122, "Failed to delete bundles from database. Error", error);
    return false;
  });
}
