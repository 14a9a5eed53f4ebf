// APMAudience: which filters of each server-configured audience the app's
// user has satisfied. It evaluates every bundled event and user property
// against the stored filters of its name, folds the answers into each
// audience's stored result (two bit lists, "known" and "true", with the
// times of dynamic and sequence matches) and writes the changed results back
// in one call; it replaces the stored filters when a new configuration
// arrives, clears session-scoped results at a new session, and hands the
// results to the bundle, remembering what was sent.
//
// What a caller may rely on:
//  - Every operation answers false when a database step fails (logged); the
//    results stored before stay as they were. An unknown answer never
//    changes a stored result.
//  - A static filter that was true is not evaluated again; a dynamic,
//    sequence or session-scoped filter is evaluated every time; an event
//    filter that was true stays true.
//  - Filter IDs are checked when a configuration is accepted (0 up to the
//    per-audience limit); a stored filter whose ID lies outside [0,
//    kMaxFilterID) is skipped, so a result never grows beyond two words.
//  - resultsForBundling() sends every audience with a known filter, with its
//    previous data only when it changed since the last bundle.
// One thread: the worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/store/APMAudienceFilterMatching.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMFilterResult.h"
#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBAudienceLeafFilterResult.h"
#include "measurement/store/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "measurement/store/APMSequenceTimestampsCache.h"
#include "os/foundation/Error.h"

class APMAudience {
 public:
  // The largest per-audience filter limit the settings allow.
  static constexpr int32_t kMaxFilterID = 100;

  explicit APMAudience(std::shared_ptr<APMDatabase> database);

  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates* eventAggregates,
                               APMSequenceTimestampsCacheMap* cachedSequenceEvaluationTimestamps);
  bool evaluateFiltersForEventName(
      const std::string& name, const APMParameters& eventParameters,
      const APMEventAggregates* eventAggregates, double eventTimestamp,
      APMSequenceTimestampsCacheMap* cachedSequenceEvaluationTimestamps);
  bool evaluateFiltersForUserProperty(
      const APMUserAttribute& property,
      APMSequenceTimestampsCacheMap* cachedSequenceEvaluationTimestamps,
      double evaluationTimestamp);
  bool evaluateFiltersForUserProperty(const APMUserAttribute& property);
  bool evaluateFiltersForNanoUserProperty(
      const APMPBUserAttribute& property,
      APMSequenceTimestampsCacheMap* cachedSequenceEvaluationTimestamps,
      std::optional<double> evaluationTime);

  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences);
  static bool isValidAudienceProto(const APMPBAudience& audience,
                                   const std::set<int32_t>& usedAudienceIDs, os::ErrorPtr* error);
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs);
  bool clearEvaluationResultsForSessionScopedFilters();
  // On failure the list is nothing.
  bool resultsForBundling(
      std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>* results);

  static bool isFilterResult(const APMFilterResult* result, int32_t filterID);
  using DynamicTimestamps = std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>;
  using SequenceTimestamps = std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>;
  static std::shared_ptr<APMFilterResult> updatedFilterResultWithFilterID(
      int32_t filterID, int32_t audienceID, const APMFilterResult* currentFilterResult,
      APMFilterAnswer newEvaluationResult,
      const std::optional<DynamicTimestamps>& dynamicTimestamps,
      const std::optional<SequenceTimestamps>& sequenceTimestamps);

 private:
  // One evaluation pass: what differs between the event and the property
  // pass.
  struct Pass {
    std::string name;
    bool isEvent = true;
    std::function<APMFilterAnswer(const os::Data& data, bool* decoded)> evaluate;
    int64_t queryResultCode, saveCode, noDataDynamicCode, noDataStaticCode;
    const char* queryResultMessage;
    const char* saveMessage;
    const char* noDataDynamicMessage;
    const char* noDataStaticMessage;
  };
  template <class Record>
  bool runPass(Pass& pass, const std::vector<std::shared_ptr<Record>>& filters, double t,
               APMSequenceTimestampsCacheMap* cache);

  std::shared_ptr<APMDatabase> database_;
};
