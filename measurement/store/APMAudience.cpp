// The evaluation pass that event and property filters share: which filters
// are evaluated again, the times of dynamic and sequence matches, and the
// changed results written back in one call.
#include "measurement/store/APMAudience.h"

#include <cmath>
#include <map>

#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMAudienceInternal.h"
#include "measurement/store/APMPBMessageClass.h"

using apm_audience::audienceLog;
using apm_audience::decodeResultData;
using apm_audience::flagOf;
using apm_audience::saveFilterResults;

namespace {

// Drops the fraction toward zero: 12.9 gives 12 and -12.9 gives -12. Converting a double outside
// the int64_t range is undefined, so large values are clamped from 9.2e18 on, just inside the real
// limit of about 9.22e18, and NaN or infinity becomes 0.
int64_t truncatedSeconds(double t) {
  if (!std::isfinite(t)) return 0;
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

}  // namespace

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

// Takes the filters one by one and gathers one new result per audience, which is saved only after
// the loop. A failed read or save ends the pass with false; a filter whose data does not decode is
// logged and skipped.
template <class Record>
bool APMAudience::runPass(Pass& pass, const std::vector<std::shared_ptr<Record>>& filters, double t,
                          APMSequenceTimestampsCacheMap* cache) {
  auto config = APMMeasurement::remoteConfig();
  const bool dynamicOn = config->isAudienceDynamicFiltersEnabled();
  const bool sequenceOn = config->isAudienceSequenceFiltersEnabled();
  const bool scopedOn = config->isAudienceScopedFiltersEnabled();

  std::map<int32_t, std::shared_ptr<APMFilterResult>> updated;
  std::map<int32_t, std::shared_ptr<APMFilterResult>> currentRead;
  std::map<int32_t, std::map<int32_t, double>> dynamicTimes;
  std::set<int32_t> met;

  for (const auto& filter : filters) {
    const int32_t audienceID = filter->audienceID();
    const int32_t filterID = filter->filterID();
    // Valid IDs run from 0 to kMaxFilterID - 1; others are passed over without a log entry.
    if (filterID < 0 || filterID >= kMaxFilterID) continue;

    std::shared_ptr<APMFilterResult> current;
    // The result already updated in this pass must be looked up first: a second filter of the same
    // audience builds on it, and starting from the stored one would lose the first filter's
    // answer.
    if (auto found = updated.find(audienceID); found != updated.end()) {
      current = found->second;
    } else if (auto read = currentRead.find(audienceID); read != currentRead.end()) {
      current = read->second;
    } else {
      os::ErrorPtr error;
      current = database_->filterResultForAudienceID(audienceID, &error);
      // A null result without an error means that nothing is stored yet, and the filter is still
      // evaluated. Only an error stops the pass, dropping the results gathered so far.
      if (!current && error) {
        audienceLog(1, pass.queryResultCode, pass.queryResultMessage,
                    {pass.name, APMMonitorContext(error)});
        return false;
      }
      if (current) currentRead[audienceID] = current;
    }

    // The insert succeeds only for the first filter of an audience, so the stored times are loaded
    // once and cannot overwrite newer times set later in this pass.
    if (dynamicOn && met.insert(audienceID).second) {
      auto data = current ? decodeResultData(current->currentResults()) : nullptr;
      auto& times = dynamicTimes[audienceID];
      if (data) {
        for (const auto& stamp : APMPBRepeatedMessages<APMPBDynamicFilterResultTimestamp>(
                 data.get(), APMPBResultData::kDynamicFilterTimestamps)) {
          times[NanoGetInt32(stamp.get(), APMPBDynamicFilterResultTimestamp::kFilterId)] =
              static_cast<double>(
                  NanoGetInt64(stamp.get(), APMPBDynamicFilterResultTimestamp::kTimestamp));
        }
      }
      // An entry already in the caller's cache is kept, since it may hold times newer than the
      // stored ones.
      if (sequenceOn && cache->find(audienceID) == cache->end()) {
        auto entry = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        if (data) {
          for (const auto& stamp : APMPBRepeatedMessages<APMPBSequenceFilterResultTimestamp>(
                   data.get(), APMPBResultData::kSequenceFilterTimestamps)) {
            auto list =
                NanoGetRepeated(stamp.get(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
            // Only the last time of each stored list is taken over: from 100, 200 the entry
            // receives 200.
            if (list && !list->empty()) {
              entry->addTimestamp(
                  static_cast<double>(list->back().value.asInt64()),
                  NanoGetInt32(stamp.get(), APMPBSequenceFilterResultTimestamp::kFilterId));
            }
          }
        }
        (*cache)[audienceID] = entry;
      }
    }

    const bool wasTrue = isFilterResult(current.get(), filterID);
    APMFilterAnswer r;
    if (dynamicOn) {
      bool dynamic = false, sequence = false;
      if (!filter->data().empty()) {
        if (pass.isEvent) {
          if (auto m = APMPBEventFilter::initWithBuffer(filter->data())) {
            dynamic = flagOf(*m, APMPBEventFilter::kDynamic);
            sequence = flagOf(*m, APMPBEventFilter::kSequence);
          }
        } else if (auto m = APMPBPropertyFilter::initWithBuffer(filter->data())) {
          dynamic = flagOf(*m, APMPBPropertyFilter::kDynamic);
          sequence = flagOf(*m, APMPBPropertyFilter::kSequence);
        }
      }
      const bool scoped = scopedOn && filter->isSessionScoped();
      // A filter that is already true needs no new evaluation unless it is dynamic, sequence or
      // session scoped.
      if (wasTrue && !dynamic && !sequence && !scoped) continue;
      bool decoded = false;
      r = pass.evaluate(filter->data(), &decoded);
      if (!decoded) {
        audienceLog(1, pass.noDataDynamicCode, pass.noDataDynamicMessage,
                    {pass.name, filterID, audienceID, dynamic});
        continue;
      }
      // Tests for a missing answer, not for false; a filter without an answer leaves the
      // audience's result as it was.
      if (!r) continue;
      if (pass.isEvent) {
        if (!*r && wasTrue) r = true;
      }
      // Sequence is tested first, so a filter that is both sequence and dynamic records its time
      // only in the cache. The entry can be missing here, because the loading step above depends
      // on sequenceOn.
      if (*r && sequence) {
        auto& entry = (*cache)[audienceID];
        if (!entry) entry = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        entry->addTimestamp(t, filterID);
      } else if (*r && (dynamic || scoped)) {
        // A reference into the map, so the assignment below updates the audience's times. The
        // latest time wins: with 200 held, 250 replaces it, while 150 or another 200 is only
        // logged.
        auto& held = dynamicTimes[audienceID][filterID];  // missing counts as 0
        if (t > held) {
          held = t;
        } else {
          audienceLog(5, 6037,
                      "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
        }
      }
      // A property filter may go from true back to false only when it is dynamic and not scoped;
      // otherwise a false answer gives way to the earlier one. This comes after the time steps, so
      // falling back to true records no new time.
      if (!pass.isEvent && !(*r || (dynamic && !scoped))) r = wasTrue;
      DynamicTimestamps list;
      // Lists the times of all the audience's filters known so far, not just this one's, so those
      // loaded from the stored result are passed on too.
      for (const auto& [id, time] : dynamicTimes[audienceID]) {
        auto stamp = APMPBDynamicFilterResultTimestamp::initWithMessageInfo();
        NanoSetInt32(stamp.get(), APMPBDynamicFilterResultTimestamp::kFilterId, id);
        NanoSetInt64(stamp.get(), APMPBDynamicFilterResultTimestamp::kTimestamp,
                     truncatedSeconds(time));
        list.push_back(std::move(stamp));
      }
      // Stays without a value when the cache has no entry for the audience, which differs from
      // passing an empty list.
      std::optional<SequenceTimestamps> sequenceList;
      if (auto entry = cache->find(audienceID); entry != cache->end() && entry->second) {
        sequenceList = entry->second->sequenceFilterResultTimestamps();
      }
      updated[audienceID] = updatedFilterResultWithFilterID(filterID, audienceID, current.get(), r,
                                                            list, sequenceList);
      currentRead.erase(audienceID);
    } else {
      // Without dynamic filters a true answer is final, and neither the time lists nor the cache
      // are touched.
      if (wasTrue) continue;
      bool decoded = false;
      r = pass.evaluate(filter->data(), &decoded);
      if (!decoded) {
        audienceLog(1, pass.noDataStaticCode, pass.noDataStaticMessage,
                    {pass.name, filterID, audienceID});
        continue;
      }
      if (!r) continue;
      updated[audienceID] = updatedFilterResultWithFilterID(filterID, audienceID, current.get(), r,
                                                            std::nullopt, std::nullopt);
    }
  }
  // No filter produced an answer, so the pass succeeds without a database write.
  if (updated.empty()) return true;
  std::vector<std::shared_ptr<APMFilterResult>> results;
  for (auto& [id, result] : updated) results.push_back(result);
  os::ErrorPtr error;
  if (!saveFilterResults(*database_, results, &error)) {
    audienceLog(1, pass.saveCode, pass.saveMessage, {pass.name, APMMonitorContext(error)});
    return false;
  }
  return true;
}

// The template's body is in this source file, so code elsewhere can link only against the record
// types instantiated here; a further record type needs its own line.
template bool APMAudience::runPass(Pass& pass,
                                   const std::vector<std::shared_ptr<APMEventFilter>>& filters,
                                   double t, APMSequenceTimestampsCacheMap* cache);
template bool APMAudience::runPass(Pass& pass,
                                   const std::vector<std::shared_ptr<APMPropertyFilter>>& filters,
                                   double t, APMSequenceTimestampsCacheMap* cache);
