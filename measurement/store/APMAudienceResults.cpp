// The stored results: their bits, clearing session-scoped ones at a new
// session, and handing them to the bundle.
#include <algorithm>

#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMAudienceInternal.h"
#include "measurement/store/APMPBMessageClass.h"

using apm_audience::audienceLog;
using apm_audience::decodeResultData;
using apm_audience::saveFilterResults;
using apm_audience::setMessages;
using apm_audience::setWords;
using apm_audience::words;

// True only when the filter has been evaluated (its status bit) and matched (its results bit).
// Filter n sits in word n / 64 at bit n % 64, so filter 70 is bit 6 of word 1.
bool APMAudience::isFilterResult(const APMFilterResult* result, int32_t filterID) {
  if (!result || result->currentResults().empty()) return false;
  auto data = decodeResultData(result->currentResults());
  // Data that does not decode leaves both lists empty and so ends in the same log line and false
  // as a missing list.
  std::vector<uint64_t> status =
      data ? words(data.get(), APMPBResultData::kStatus) : std::vector<uint64_t>{};
  std::vector<uint64_t> results =
      data ? words(data.get(), APMPBResultData::kResults) : std::vector<uint64_t>{};
  if (status.empty() || results.empty()) {
    audienceLog(2, 6023,
                "Audience filter result is non-nil and is missing status or results array. "
                "Audience result will not be bundled. Audience ID, result data",
                {result->audienceID()});
    return false;
  }
  // Must come before the index arithmetic: -1 / 64 is 0 and would pass the range check, but -1 %
  // 64 is -1, and shifting by a negative count is undefined.
  if (filterID < 0) return false;
  const size_t w = static_cast<size_t>(filterID / 64);
  // A word past the end of either list was never written for this filter, which counts as no
  // match.
  if (w >= status.size() || w >= results.size()) return false;
  const uint64_t bit = uint64_t{1} << (filterID % 64);
  return (status[w] & bit) && (results[w] & bit);
}

// Builds a new result with one filter's bits replaced and leaves the current one untouched. The
// answer maps to status and results bits as follows: nullopt gives 0 and 0, false gives 1 and 0,
// true gives 1 and 1. The other filters' bits are carried over.
std::shared_ptr<APMFilterResult> APMAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const APMFilterResult* currentFilterResult,
    APMFilterAnswer newEvaluationResult, const std::optional<DynamicTimestamps>& dynamicTimestamps,
    const std::optional<SequenceTimestamps>& sequenceTimestamps) {
  std::vector<uint64_t> status, results;
  // With no current result, or one that does not decode, the lists start empty and hold just the
  // new answer.
  if (currentFilterResult && !currentFilterResult->currentResults().empty()) {
    if (auto data = decodeResultData(currentFilterResult->currentResults())) {
      status = words(data.get(), APMPBResultData::kStatus);
      results = words(data.get(), APMPBResultData::kResults);
    }
  }
  // The two lists always have one length: the longer decides.
  const size_t length = std::max(status.size(), results.size());
  status.resize(length, 0);
  results.resize(length, 0);
  // A filter ID outside what a configuration can hold changes no bit (and
  // never grows the lists without bound).
  if (filterID >= 0 && filterID < kMaxFilterID) {
    // Filter 130 falls in word 2 at bit 2, so empty lists grow to three words, with zeros for the
    // filters before it that have no answer yet.
    const size_t w = static_cast<size_t>(filterID / 64);
    if (status.size() < w + 1) {
      status.resize(w + 1, 0);
      results.resize(w + 1, 0);
    }
    const uint64_t bit = uint64_t{1} << (filterID % 64);
    if (newEvaluationResult) {
      status[w] |= bit;
    } else {
      status[w] &= ~bit;
    }
    // An empty optional never equals true, so nullopt and false both clear the bit. Clearing
    // matters when an earlier evaluation had set it.
    if (newEvaluationResult == true) {
      results[w] |= bit;
    } else {
      results[w] &= ~bit;
    }
  }
  auto data = APMPBResultData::initWithMessageInfo();
  setWords(data.get(), APMPBResultData::kStatus, status);
  setWords(data.get(), APMPBResultData::kResults, results);
  // The message is new, so timestamps in the current result are not carried over by themselves. A
  // caller that wants them kept has to pass the full list, not just the changed entry.
  if (dynamicTimestamps) {
    setMessages(data.get(), APMPBResultData::kDynamicFilterTimestamps, *dynamicTimestamps);
  }
  if (sequenceTimestamps) {
    setMessages(data.get(), APMPBResultData::kSequenceFilterTimestamps, *sequenceTimestamps);
  }
  // The previous results pass through unchanged, so resultsForBundling can still compare against
  // them after any number of updates.
  return std::make_shared<APMFilterResult>(
      audienceID, data->protoBuffer().value_or(os::Data{}),
      currentFilterResult ? currentFilterResult->previousResults() : os::Data{});
}

// Removes the bits and timestamps of session-scoped filters from each audience's stored result,
// and deletes a result in which no evaluated filter remains. The first failed write ends the loop
// with false, leaving later audiences unprocessed.
bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  os::ErrorPtr error;
  auto scoped = database_->allSessionScopedFilters(&error);
  if (!scoped) {
    audienceLog(1, 6040,
                "Unable to query all session scoped filters. Session scoped results will not be "
                "cleared. Error",
                {APMMonitorContext(error)});
    return false;
  }
  auto results = database_->allFilterResults(&error);
  if (!results) {
    audienceLog(1, 6041,
                "Unable to query all filter results. Session scoped results will not be cleared. "
                "Error",
                {APMMonitorContext(error)});
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *scoped) {
    auto found = results->find(audienceID);
    // An audience with scoped filters but no stored result has nothing to clear.
    if (found == results->end()) continue;
    auto data = decodeResultData(found->second->currentResults());
    std::vector<uint64_t> status =
        data ? words(data.get(), APMPBResultData::kStatus) : std::vector<uint64_t>{};
    std::vector<uint64_t> bits =
        data ? words(data.get(), APMPBResultData::kResults) : std::vector<uint64_t>{};
    // As a set, the IDs lose their duplicates and can be looked up quickly when the timestamps are
    // filtered below.
    std::set<int32_t> scopedIDs(filterIDs.begin(), filterIDs.end());
    for (int32_t id : scopedIDs) {
      if (id < 0) continue;
      const size_t w = static_cast<size_t>(id / 64);
      const uint64_t bit = uint64_t{1} << (id % 64);
      // The two lists are checked separately because nothing here has made their lengths equal. A
      // bit beyond the end is already unset, so neither list needs to grow.
      if (w < status.size()) status[w] &= ~bit;
      if (w < bits.size()) bits[w] &= ~bit;
    }
    // Status decides, not results, since a filter evaluated to false is still known. With status
    // 0b0110, clearing filter 1 leaves 0b0100 and the result is kept; clearing filters 1 and 2
    // leaves 0 and it is deleted.
    const bool anyKnown = std::any_of(status.begin(), status.end(), [](uint64_t w) { return w; });
    if (anyKnown) {
      auto next = APMPBResultData::initWithMessageInfo();
      setWords(next.get(), APMPBResultData::kStatus, status);
      setWords(next.get(), APMPBResultData::kResults, bits);
      // Timestamps of the remaining filters are copied over. The data is not null here, because a
      // nonzero status word can only have come from decoded data.
      DynamicTimestamps dynamic;
      for (auto& stamp : APMPBRepeatedMessages<APMPBDynamicFilterResultTimestamp>(
               data.get(), APMPBResultData::kDynamicFilterTimestamps)) {
        if (!scopedIDs.count(
                NanoGetInt32(stamp.get(), APMPBDynamicFilterResultTimestamp::kFilterId))) {
          dynamic.push_back(stamp);
        }
      }
      SequenceTimestamps sequence;
      for (auto& stamp : APMPBRepeatedMessages<APMPBSequenceFilterResultTimestamp>(
               data.get(), APMPBResultData::kSequenceFilterTimestamps)) {
        if (!scopedIDs.count(
                NanoGetInt32(stamp.get(), APMPBSequenceFilterResultTimestamp::kFilterId))) {
          sequence.push_back(stamp);
        }
      }
      setMessages(next.get(), APMPBResultData::kDynamicFilterTimestamps, dynamic);
      setMessages(next.get(), APMPBResultData::kSequenceFilterTimestamps, sequence);
      // The results as they stood before the clearing become the previous results.
      auto result = std::make_shared<APMFilterResult>(
          audienceID, next->protoBuffer().value_or(os::Data{}), found->second->currentResults());
      if (!database_->updateFilterResults({result}, &error)) {
        audienceLog(1, 6043,
                    "Unable to update filter results. Session scoped results will not be "
                    "cleared. Error",
                    {APMMonitorContext(error)});
        return false;
      }
    } else if (!database_->deleteFilterResults({found->second}, &error)) {
      audienceLog(1, 6042,
                  "Unable to delete filter results. Session scoped results will not be cleared. "
                  "Error",
                  {APMMonitorContext(error)});
      return false;
    }
  }
  return true;
}

// Builds one leaf per audience with evaluated filters and records in the store what was handed
// out. On success the output is a list, possibly empty; on failure it is nullopt. The saving takes
// place even when the output pointer is null.
bool APMAudience::resultsForBundling(
    std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>* out) {
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> list;
  if (out) *out = list;
  os::ErrorPtr error;
  auto results = database_->allFilterResults(&error);
  if (!results) {
    audienceLog(1, 6019,
                "Unable to query Audience filter results. Audience results will not be bundled. "
                "Error",
                {APMMonitorContext(error)});
    if (out) out->reset();
    return false;
  }
  // Read once, so that all audiences in this call are treated alike.
  const bool sequenceOn = APMMeasurement::remoteConfig()->isAudienceSequenceFiltersEnabled();
  std::vector<std::shared_ptr<APMFilterResult>> noted;
  for (const auto& [audienceID, stored] : *results) {
    auto current = decodeResultData(stored->currentResults());
    if (!current) {
      audienceLog(1, 6020,
                  "Current result data is nil. Audience result will not be bundled. Audience ID",
                  {audienceID});
      continue;
    }
    auto status = words(current.get(), APMPBResultData::kStatus);
    // No filter of this audience has an answer. It is skipped without being noted, so its stored
    // result stays as it is.
    if (std::none_of(status.begin(), status.end(), [](uint64_t w) { return w; })) {
      audienceLog(1, 6021,
                  "Current result status is 0. Audience result will not be bundled. Audience ID",
                  {audienceID});
      continue;
    }
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo();
    NanoSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, audienceID);
    // Empty previous results mark an audience that has not been recorded as bundled before, and it
    // is reported as new.
    if (!stored->previousResults().empty()) {
      NanoSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kNewAudience, false);
      auto previous = decodeResultData(stored->previousResults());
      // Both sides are encoded again before comparing, so the messages are compared and not the
      // stored bytes. Previous data is attached to the leaf only when it differs from the current
      // data.
      if (previous && previous->protoBuffer() == current->protoBuffer()) {
        auto sequences = APMPBRepeatedMessages<APMPBSequenceFilterResultTimestamp>(
            current.get(), APMPBResultData::kSequenceFilterTimestamps);
        if (sequenceOn && !sequences.empty()) {
          auto times = NanoGetRepeated(sequences.front().get(),
                                       APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
          // With nothing changed since the previous results, older evaluation times are dropped
          // and the latest is kept: 10, 20, 30 becomes 30. A single time is left alone.
          if (times && times->size() >= 2) {
            std::vector<NanoObject> last{times->back()};
            NanoSetRepeated(sequences.front().get(),
                            APMPBSequenceFilterResultTimestamp::kEvalTimestamps, last);
            setMessages(current.get(), APMPBResultData::kSequenceFilterTimestamps, sequences);
          }
        }
      } else if (previous) {
        NanoSetMessage(leaf.get(), APMPBAudienceLeafFilterResult::kPreviousData, previous.get());
      }
    } else {
      NanoSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kNewAudience, true);
    }
    NanoSetMessage(leaf.get(), APMPBAudienceLeafFilterResult::kCurrentData, current.get());
    list.push_back(leaf);
    // The stored current results move into the previous slot, which is what the next call compares
    // against.
    noted.push_back(std::make_shared<APMFilterResult>(
        audienceID, current->protoBuffer().value_or(os::Data{}), stored->currentResults()));
  }
  // Saved before the list is handed out. If the save fails the caller gets nullopt, so no leaf is
  // bundled whose state was not recorded.
  if (!noted.empty() && !saveFilterResults(*database_, noted, &error)) {
    audienceLog(1, 6022,
                "Unable to save updated Audience filter results. Audience results will not be "
                "bundled. Error",
                {APMMonitorContext(error)});
    if (out) out->reset();
    return false;
  }
  if (out) *out = std::move(list);
  return true;
}
