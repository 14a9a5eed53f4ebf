#include "measurement/store/APMAudience.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBResultData.h"

namespace {

void audienceLog(int level, int64_t code, std::string_view message,
                 const APMMonitorContexts& contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, contexts);
}

std::vector<uint64_t> words(const NANOMessageBase* message, int32_t slot) {
  std::vector<uint64_t> out;
  for (const auto& e : NanoGetRepeated(message, slot).value_or(std::vector<NanoObject>{})) {
    out.push_back(e.value.type() == os::Value::Type::Integer
                      ? static_cast<uint64_t>(e.value.asInt64())
                      : e.value.asUInt64());
  }
  return out;
}

void setWords(NANOMessageBase* message, int32_t slot, const std::vector<uint64_t>& values) {
  std::vector<NanoObject> items;
  for (uint64_t v : values) items.emplace_back(os::Value(static_cast<unsigned long long>(v)));
  NanoSetRepeated(message, slot, items);
}

template <class T>
void setMessages(NANOMessageBase* message, int32_t slot,
                 const std::vector<std::shared_ptr<T>>& values) {
  std::vector<NanoObject> items(values.begin(), values.end());
  NanoSetRepeated(message, slot, items);
}

std::shared_ptr<APMPBResultData> decodeResultData(const os::Data& bytes) {
  if (bytes.empty()) return nullptr;
  return APMPBResultData::initWithBuffer(bytes);
}

int64_t truncatedSeconds(double t) {
  if (!std::isfinite(t)) return 0;
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

bool flagOf(const NANOMessageBase& message, int32_t slot) {
  return NanoHasField(&message, slot) && NanoGetBool(&message, slot);
}

// Writes the results as one change: in a transaction of its own unless the
// caller's transaction is open (then the caller's decides). One commit per
// pass rather than one per audience.
bool saveFilterResults(APMDatabase& database,
                       const std::vector<std::shared_ptr<APMFilterResult>>& results,
                       os::ErrorPtr* error) {
  const auto& store = database.sqliteStore();
  if (!store || !store->sqliteHandle() || sqlite3_get_autocommit(store->sqliteHandle()) == 0) {
    return database.updateFilterResults(results, error);
  }
  return database.performTransaction([&] { return database.updateFilterResults(results, error); });
}

// What is wrong with a value filter of an audience definition: it must hold
// exactly one of a number and a string filter, and that one must pass its
// check.
enum class ValueFilterFault { kNone, kNotOne, kNumber, kString };

ValueFilterFault valueFilterFault(const APMPBFilter& filter) {
  const bool hasNumber = NanoHasField(&filter, APMPBFilter::kNumberFilter);
  const bool hasString = NanoHasField(&filter, APMPBFilter::kStringFilter);
  if (hasNumber == hasString) return ValueFilterFault::kNotOne;
  if (hasNumber) {
    auto number = std::dynamic_pointer_cast<APMPBNumberFilter>(NanoGetMessage(
        &filter, APMPBFilter::kNumberFilter, APMPBMessageClass<APMPBNumberFilter>()));
    return number && APMIsValidNumberFilter(*number) ? ValueFilterFault::kNone
                                                     : ValueFilterFault::kNumber;
  }
  auto string = std::dynamic_pointer_cast<APMPBStringFilter>(
      NanoGetMessage(&filter, APMPBFilter::kStringFilter, APMPBMessageClass<APMPBStringFilter>()));
  return string && APMIsValidStringFilterNoCache(*string) ? ValueFilterFault::kNone
                                                          : ValueFilterFault::kString;
}

os::ErrorPtr audienceError(int64_t code, std::string_view description) {
  os::ErrorPtr error;
  APMMakeErrorWithCode(&error, code, description);
  return error;
}

}  // namespace

// ---- Result bits -------------------------------------------------------------------

bool APMAudience::isFilterResult(const APMFilterResult* result, int32_t filterID) {
  if (!result || result->currentResults().empty()) return false;
  auto data = decodeResultData(result->currentResults());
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
  if (filterID < 0) return false;
  const size_t w = static_cast<size_t>(filterID / 64);
  if (w >= status.size() || w >= results.size()) return false;
  const uint64_t bit = uint64_t{1} << (filterID % 64);
  return (status[w] & bit) && (results[w] & bit);
}

std::shared_ptr<APMFilterResult> APMAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const APMFilterResult* currentFilterResult,
    APMFilterAnswer newEvaluationResult, const std::optional<DynamicTimestamps>& dynamicTimestamps,
    const std::optional<SequenceTimestamps>& sequenceTimestamps) {
  std::vector<uint64_t> status, results;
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
    if (newEvaluationResult == true) {
      results[w] |= bit;
    } else {
      results[w] &= ~bit;
    }
  }
  auto data = APMPBResultData::initWithMessageInfo();
  setWords(data.get(), APMPBResultData::kStatus, status);
  setWords(data.get(), APMPBResultData::kResults, results);
  if (dynamicTimestamps) {
    setMessages(data.get(), APMPBResultData::kDynamicFilterTimestamps, *dynamicTimestamps);
  }
  if (sequenceTimestamps) {
    setMessages(data.get(), APMPBResultData::kSequenceFilterTimestamps, *sequenceTimestamps);
  }
  return std::make_shared<APMFilterResult>(
      audienceID, data->protoBuffer().value_or(os::Data{}),
      currentFilterResult ? currentFilterResult->previousResults() : os::Data{});
}

// ---- Evaluation passes --------------------------------------------------------------

struct APMAudience::Pass {
  // What differs between the event and the property pass.
  std::string name;
  bool isEvent = true;
  std::function<APMFilterAnswer(const os::Data& data, bool* decoded)> evaluate;
  int64_t queryResultCode, saveCode, noDataDynamicCode, noDataStaticCode;
  const char* queryResultMessage;
  const char* saveMessage;
  const char* noDataDynamicMessage;
  const char* noDataStaticMessage;
};

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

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
    if (filterID < 0 || filterID >= kMaxFilterID) continue;

    std::shared_ptr<APMFilterResult> current;
    if (auto found = updated.find(audienceID); found != updated.end()) {
      current = found->second;
    } else if (auto read = currentRead.find(audienceID); read != currentRead.end()) {
      current = read->second;
    } else {
      os::ErrorPtr error;
      current = database_->filterResultForAudienceID(audienceID, &error);
      if (!current && error) {
        audienceLog(1, pass.queryResultCode, pass.queryResultMessage,
                    {pass.name, APMMonitorContext(error)});
        return false;
      }
      if (current) currentRead[audienceID] = current;
    }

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
      if (sequenceOn && cache->find(audienceID) == cache->end()) {
        auto entry = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        if (data) {
          for (const auto& stamp : APMPBRepeatedMessages<APMPBSequenceFilterResultTimestamp>(
                   data.get(), APMPBResultData::kSequenceFilterTimestamps)) {
            auto list =
                NanoGetRepeated(stamp.get(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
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
      if (wasTrue && !dynamic && !sequence && !scoped) continue;
      bool decoded = false;
      r = pass.evaluate(filter->data(), &decoded);
      if (!decoded) {
        audienceLog(1, pass.noDataDynamicCode, pass.noDataDynamicMessage,
                    {pass.name, filterID, audienceID, dynamic});
        continue;
      }
      if (!r) continue;
      if (pass.isEvent) {
        if (!*r && wasTrue) r = true;
      }
      if (*r && sequence) {
        auto& entry = (*cache)[audienceID];
        if (!entry) entry = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        entry->addTimestamp(t, filterID);
      } else if (*r && (dynamic || scoped)) {
        auto& held = dynamicTimes[audienceID][filterID];  // missing counts as 0
        if (t > held) {
          held = t;
        } else {
          audienceLog(5, 6037,
                      "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
        }
      }
      if (!pass.isEvent && !(*r || (dynamic && !scoped))) r = wasTrue;
      DynamicTimestamps list;
      for (const auto& [id, time] : dynamicTimes[audienceID]) {
        auto stamp = APMPBDynamicFilterResultTimestamp::initWithMessageInfo();
        NanoSetInt32(stamp.get(), APMPBDynamicFilterResultTimestamp::kFilterId, id);
        NanoSetInt64(stamp.get(), APMPBDynamicFilterResultTimestamp::kTimestamp,
                     truncatedSeconds(time));
        list.push_back(std::move(stamp));
      }
      std::optional<SequenceTimestamps> sequenceList;
      if (auto entry = cache->find(audienceID); entry != cache->end() && entry->second) {
        sequenceList = entry->second->sequenceFilterResultTimestamps();
      }
      updated[audienceID] = updatedFilterResultWithFilterID(filterID, audienceID, current.get(), r,
                                                            list, sequenceList);
      currentRead.erase(audienceID);
    } else {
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

bool APMAudience::evaluateFiltersForEventName(const std::string& name,
                                              const APMParameters& eventParameters,
                                              const APMEventAggregates* eventAggregates,
                                              double eventTimestamp,
                                              APMSequenceTimestampsCacheMap* cache) {
  os::ErrorPtr error;
  auto filters = database_->eventFiltersForEventName(name, &error);
  if (!filters) {
    audienceLog(1, 6000,
                "Unable to query event filters for event. Event will not be evaluated. Event "
                "name, error",
                {APMEventNameDescription(name), APMMonitorContext(error)});
    return false;
  }
  APMSequenceTimestampsCacheMap local;
  Pass pass;
  pass.name = APMEventNameDescription(name);
  pass.isEvent = true;
  pass.evaluate = [&](const os::Data& data, bool* decoded) -> APMFilterAnswer {
    auto filter = data.empty() ? nullptr : APMPBEventFilter::initWithBuffer(data);
    *decoded = filter != nullptr;
    if (!filter) return std::nullopt;
    return APMEvaluateEventFilter(filter.get(), name, eventParameters, eventAggregates);
  };
  pass.queryResultCode = 6001;
  pass.queryResultMessage =
      "Unable to query filter result for audience. Event will not be evaluated. Event name, "
      "error";
  pass.saveCode = 6003;
  pass.saveMessage =
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, "
      "error";
  pass.noDataDynamicCode = 6035;
  pass.noDataDynamicMessage =
      "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, "
      "filter ID, audience ID, dynamic";
  pass.noDataStaticCode = 6002;
  pass.noDataStaticMessage =
      "Event filter contains no data. Event will not be evaluated. Event name, filter ID, "
      "audience ID";
  return runPass(pass, *filters, eventTimestamp, cache ? cache : &local);
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property,
                                                 APMSequenceTimestampsCacheMap* cache,
                                                 double evaluationTimestamp) {
  os::ErrorPtr error;
  auto filters = database_->propertyFiltersForPropertyName(property.name(), &error);
  if (!filters) {
    audienceLog(1, 6004,
                "Unable to query property filters for property. Property will not be evaluated. "
                "Property name, error",
                {APMUserPropertyNameDescription(property.name()), APMMonitorContext(error)});
    return false;
  }
  APMSequenceTimestampsCacheMap local;
  Pass pass;
  pass.name = APMUserPropertyNameDescription(property.name());
  pass.isEvent = false;
  pass.evaluate = [&](const os::Data& data, bool* decoded) -> APMFilterAnswer {
    auto filter = data.empty() ? nullptr : APMPBPropertyFilter::initWithBuffer(data);
    *decoded = filter != nullptr;
    if (!filter) return std::nullopt;
    return APMEvaluatePropertyFilter(filter.get(), &property);
  };
  pass.queryResultCode = 6005;
  pass.queryResultMessage =
      "Unable to query filter result for audience. Property will not be evaluated. Property "
      "name, error";
  pass.saveCode = 6007;
  pass.saveMessage =
      "Unable to save updated Audience filter results. User property will not be evaluated. "
      "User property name, error";
  pass.noDataDynamicCode = 6036;
  pass.noDataDynamicMessage =
      "User property filter contains no data or corrupt data. User property will not be "
      "evaluated. User property name, filter ID, audience ID, dynamic";
  pass.noDataStaticCode = 6006;
  pass.noDataStaticMessage =
      "User property filter contains no data. User property will not be evaluated. User "
      "property name, filter ID, audience ID";
  return runPass(pass, *filters, evaluationTimestamp, cache ? cache : &local);
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property) {
  return evaluateFiltersForUserProperty(property, nullptr, property.lastSetTimestamp());
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                     APMSequenceTimestampsCacheMap* cache,
                                                     std::optional<double> evaluationTime) {
  APMValuePtr value;
  if (auto s = NanoGetString(&property, APMPBUserAttribute::kStringValue)) {
    value = APMValue::initWithString(*s);
  } else if (NanoHasField(&property, APMPBUserAttribute::kDoubleValue)) {
    value = APMValue::initWithDouble(NanoGetDouble(&property, APMPBUserAttribute::kDoubleValue));
  } else if (NanoHasField(&property, APMPBUserAttribute::kIntValue)) {
    value = APMValue::initWithInt64(NanoGetInt64(&property, APMPBUserAttribute::kIntValue));
  }
  if (!value) {
    audienceLog(1, 6039, "Could not convert user property from nano format.");
    return false;
  }
  const double setTime =
      static_cast<double>(NanoGetInt64(&property, APMPBUserAttribute::kSetTimestampMillis)) /
      1000.0;
  APMUserAttribute attribute(
      "", NanoGetString(&property, APMPBUserAttribute::kName).value_or(std::string()), value,
      setTime);
  return evaluateFiltersForUserProperty(attribute, cache, evaluationTime.value_or(setTime));
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event,
                                          const APMEventAggregates* eventAggregates,
                                          APMSequenceTimestampsCacheMap* cache) {
  const auto& params = event.parameters();
  auto eid = params.find("_eid");
  if (eid == params.end() || !eid->second || !eid->second->isInt64()) {
    return evaluateFiltersForEventName(event.name(), params, eventAggregates, event.timestamp(),
                                       cache);
  }
  const int64_t eventID = eid->second->int64Value();
  os::ErrorPtr error;
  auto pair = database_->mainEventAndChildCountPairWithEventID(eventID, &error);
  if (!pair && error) {
    audienceLog(1, 6026,
                "Cannot query for the main event for complex event's audience evaluation. Event "
                "name, error",
                {APMEventNameDescription(event.name()), APMMonitorContext(error)});
    return false;
  }
  if (event.name() != "_ep") {
    if (pair) {
      audienceLog(4, 6033,
                  "Found complex events that share the same event ID. Event name, event ID",
                  {APMEventNameDescription(event.name()), eventID});
    }
    auto epc = params.find("_epc");
    const int64_t count = (epc != params.end() && epc->second && epc->second->isInt64())
                              ? epc->second->int64Value()
                              : 0;
    if (!database_->updateComplexEventForAudienceEvaluationWithEventID(eventID, count, &event,
                                                                       &error)) {
      audienceLog(1, 6024,
                  "Cannot insert main event data for complex event's audience evaluation. Event "
                  "name, error",
                  {APMEventNameDescription(event.name()), APMMonitorContext(error)});
      return false;
    }
    return evaluateFiltersForEventName(event.name(), params, eventAggregates, event.timestamp(),
                                       cache);
  }
  auto en = params.find("_en");
  std::string mainName =
      (en != params.end() && en->second) ? en->second->stringValue().value_or("") : "";
  if (mainName.empty()) {
    audienceLog(1, 6025, "Extra parameter event doesn't have the main event name.");
    return false;
  }
  if (!pair) {
    audienceLog(4, 6031,
                "Cannot evaluate the audience for an extra parameter event. Complex event's main "
                "event pair doesn't exist in the database.");
    if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &error)) {
      audienceLog(1, 6032,
                  "Cannot delete complex event's main event from the database. Event name, error",
                  {APMEventNameDescription(event.name()), APMMonitorContext(error)});
      return false;
    }
    return true;
  }
  if (!pair->mainEvent) {
    audienceLog(1, 6027, "Complex event's main event is nil for audience evaluation. Event name",
                {APMEventNameDescription(event.name())});
    return false;
  }
  APMParameters joined = pair->mainEvent->parameters();
  for (const auto& [key, value] : params) joined[key] = value;
  if (pair->childCount > 1) {
    if (!database_->updateComplexEventForAudienceEvaluationWithEventID(
            eventID, pair->childCount - 1, pair->mainEvent.get(), &error)) {
      audienceLog(1, 6030,
                  "Cannot update the remaining children to process of a complex event. Event "
                  "name, error",
                  {APMEventNameDescription(event.name()), APMMonitorContext(error)});
      return false;
    }
  } else if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &error)) {
    audienceLog(1, 6029,
                "Cannot delete complex event's main event from the database. Event name, error",
                {APMEventNameDescription(event.name()), APMMonitorContext(error)});
    return false;
  }
  const std::string& mainEventName = pair->mainEvent->name();
  auto aggregates = database_->eventAggregatesWithName(mainEventName, &error);
  if (!aggregates && error) {
    audienceLog(1, 6034, "Failed to query event aggregates. Name, error",
                {APMEventNameDescription(mainEventName), APMMonitorContext(error)});
    return false;
  }
  return evaluateFiltersForEventName(mainEventName, joined, aggregates.get(), event.timestamp(),
                                     cache);
}

// ---- Configuration ----------------------------------------------------------------------

bool APMAudience::isValidAudienceProto(const APMPBAudience& audience,
                                       const std::set<int32_t>& usedAudienceIDs,
                                       os::ErrorPtr* error) {
  auto fail = [&](int64_t code, std::string_view text) {
    if (error) *error = audienceError(code, text);
    return false;
  };
  if (!NanoHasField(&audience, APMPBAudience::kAudienceId)) return fail(9, "Missing audience ID");
  const int32_t audienceID = NanoGetInt32(&audience, APMPBAudience::kAudienceId);
  if (audienceID < 0) return fail(9, "Audience ID is negative");
  if (usedAudienceIDs.count(audienceID)) return fail(9, "Duplicate audience ID");
  auto eventFilters =
      APMPBRepeatedMessages<APMPBEventFilter>(&audience, APMPBAudience::kEventFilters);
  auto propertyFilters =
      APMPBRepeatedMessages<APMPBPropertyFilter>(&audience, APMPBAudience::kPropertyFilters);
  // Repeated fields are always present; an audience without filters has none.
  const auto config = APMMeasurement::remoteConfig();
  const int64_t maxFilters = config->maxFiltersPerAudience();
  const int64_t count = static_cast<int64_t>(eventFilters.size() + propertyFilters.size());
  if (count == 0) return fail(9, "Audience missing filters arrays");
  if (count < 1 || count > maxFilters) return fail(9, "Audience filter count out of range");
  std::set<int32_t> filterIDs;
  for (const auto& filter : eventFilters) {
    auto name = NanoGetString(filter.get(), APMPBEventFilter::kEventName);
    if (!name || name->empty()) return fail(10, "Event filter missing event name");
    if (!NanoHasField(filter.get(), APMPBEventFilter::kFilterId)) {
      return fail(10, "Missing event filter ID");
    }
    const int32_t id = NanoGetInt32(filter.get(), APMPBEventFilter::kFilterId);
    if (id < 0 || id >= maxFilters) return fail(10, "Event filter ID is out of range");
    if (!filterIDs.insert(id).second) return fail(10, "Duplicate event filter ID");
    if (NanoHasField(filter.get(), APMPBEventFilter::kEventCountFilter)) {
      auto countFilter = std::dynamic_pointer_cast<APMPBNumberFilter>(
          NanoGetMessage(filter.get(), APMPBEventFilter::kEventCountFilter,
                         APMPBMessageClass<APMPBNumberFilter>()));
      if (countFilter && flagOf(*countFilter, APMPBNumberFilter::kMatchAsFloat)) {
        return fail(10, "Event filter has float event count filter");
      }
      if (!countFilter || !APMIsValidNumberFilter(*countFilter)) {
        return fail(10, "Event filter has invalid event count filter");
      }
    }
    auto parameters = APMPBRepeatedMessages<APMPBFilter>(filter.get(), APMPBEventFilter::kFilters);
    if (static_cast<int64_t>(parameters.size()) > config->maxParametersPerFilter()) {
      return fail(10, "Event filter parameters filters count out of range");
    }
    for (const auto& parameter : parameters) {
      auto paramName = NanoGetString(parameter.get(), APMPBFilter::kParamName);
      if (!paramName || paramName->empty()) return fail(10, "Event filter missing parameter name");
      switch (valueFilterFault(*parameter)) {
        case ValueFilterFault::kNone:
          break;
        case ValueFilterFault::kNotOne:
          return fail(10, "Event filter must have exactly one of number or string filter");
        case ValueFilterFault::kNumber:
          return fail(10, "Event filter has invalid number filter");
        case ValueFilterFault::kString:
          return fail(10, "Event filter has invalid string filter");
      }
    }
  }
  for (const auto& filter : propertyFilters) {
    auto name = NanoGetString(filter.get(), APMPBPropertyFilter::kPropertyName);
    if (!name || name->empty()) return fail(11, "Property filter missing property name");
    if (!NanoHasField(filter.get(), APMPBPropertyFilter::kFilterId)) {
      return fail(11, "Missing property filter ID");
    }
    const int32_t id = NanoGetInt32(filter.get(), APMPBPropertyFilter::kFilterId);
    if (id < 0 || id >= maxFilters) return fail(11, "Property filter ID is out of range");
    if (!filterIDs.insert(id).second) return fail(11, "Duplicate property filter ID");
    auto inner = std::dynamic_pointer_cast<APMPBFilter>(NanoGetMessage(
        filter.get(), APMPBPropertyFilter::kFilter, APMPBMessageClass<APMPBFilter>()));
    if (!inner) return fail(11, "Property filter has no filter");
    switch (valueFilterFault(*inner)) {
      case ValueFilterFault::kNone:
        break;
      case ValueFilterFault::kNotOne:
        return fail(11, "Property filter must have exactly one of number or string filter");
      case ValueFilterFault::kNumber:
        return fail(11, "Property filter has invalid number filter");
      case ValueFilterFault::kString:
        return fail(11, "Property filter has invalid string filter");
    }
  }
  return true;
}

bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  const auto config = APMMeasurement::remoteConfig();
  if (static_cast<int64_t>(audiences.size()) > config->maxAudienceCount()) {
    audienceLog(1, 6008,
                "Configuration contains too many audiences. Audiences will not be saved. "
                "Audience count",
                {static_cast<int64_t>(audiences.size())});
    return true;
  }
  std::set<int32_t> accepted;
  std::vector<std::shared_ptr<APMEventFilter>> eventRecords;
  std::vector<std::shared_ptr<APMPropertyFilter>> propertyRecords;
  for (const auto& audience : audiences) {
    if (!audience) continue;
    os::ErrorPtr error;
    if (!isValidAudienceProto(*audience, accepted, &error)) {
      audienceLog(
          1, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
          {NanoGetInt32(audience.get(), APMPBAudience::kAudienceId), APMMonitorContext(error)});
      continue;
    }
    const int32_t audienceID = NanoGetInt32(audience.get(), APMPBAudience::kAudienceId);
    accepted.insert(audienceID);
    for (auto& filter :
         APMPBRepeatedMessages<APMPBEventFilter>(audience.get(), APMPBAudience::kEventFilters)) {
      std::string name = NanoGetString(filter.get(), APMPBEventFilter::kEventName).value_or("");
      const auto& events = APMPublicToInternalEventNames();
      if (auto found = events.find(name); found != events.end()) {
        name = found->second;
        NanoSetString(filter.get(), APMPBEventFilter::kEventName, name);
      }
      auto parameters =
          APMPBRepeatedMessages<APMPBFilter>(filter.get(), APMPBEventFilter::kFilters);
      bool replaced = false;
      const auto& parameterNames = APMPublicToInternalParameterNames();
      for (auto& parameter : parameters) {
        auto paramName = NanoGetString(parameter.get(), APMPBFilter::kParamName).value_or("");
        if (auto found = parameterNames.find(paramName); found != parameterNames.end()) {
          NanoSetString(parameter.get(), APMPBFilter::kParamName, found->second);
          replaced = true;
        }
      }
      if (replaced) setMessages(filter.get(), APMPBEventFilter::kFilters, parameters);
      eventRecords.push_back(std::make_shared<APMEventFilter>(
          audienceID, NanoGetInt32(filter.get(), APMPBEventFilter::kFilterId), name,
          filter->protoBuffer().value_or(os::Data{}),
          flagOf(*filter, APMPBEventFilter::kSessionScoped)));
    }
    for (auto& filter : APMPBRepeatedMessages<APMPBPropertyFilter>(
             audience.get(), APMPBAudience::kPropertyFilters)) {
      std::string name =
          NanoGetString(filter.get(), APMPBPropertyFilter::kPropertyName).value_or("");
      const auto& properties = APMPublicToInternalUserPropertyNames();
      if (auto found = properties.find(name); found != properties.end()) {
        name = found->second;
        NanoSetString(filter.get(), APMPBPropertyFilter::kPropertyName, name);
      }
      propertyRecords.push_back(std::make_shared<APMPropertyFilter>(
          audienceID, NanoGetInt32(filter.get(), APMPBPropertyFilter::kFilterId), name,
          filter->protoBuffer().value_or(os::Data{}),
          flagOf(*filter, APMPBPropertyFilter::kSessionScoped)));
    }
  }
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  // One transaction: a failure part-way leaves the old filters in place.
  // Inside the caller's open transaction (a configuration being applied as a
  // whole), that one decides.
  auto replaceFilters = [&] {
    os::ErrorPtr error;
    if (!database_->deleteAllEventFilters(&error)) {
      audienceLog(1, 6010,
                  "Unable to delete existing Audience event filters. Audiences will not be saved. "
                  "Error",
                  {APMMonitorContext(error)});
      return false;
    }
    if (!database_->deleteAllPropertyFilters(&error)) {
      audienceLog(1, 6011,
                  "Unable to delete existing Audience user property filters. Audiences will not "
                  "be saved. Error",
                  {APMMonitorContext(error)});
      return false;
    }
    if (!eventRecords.empty() && !database_->updateEventFilters(eventRecords, &error)) {
      audienceLog(1, 6012,
                  "Unable to save Audience event filters. Audiences will not be saved. Error",
                  {APMMonitorContext(error)});
      return false;
    }
    if (!propertyRecords.empty() && !database_->updatePropertyFilters(propertyRecords, &error)) {
      audienceLog(1, 6013,
                  "Unable to save Audience user property filters. Audiences will not be saved. "
                  "Error",
                  {APMMonitorContext(error)});
      return false;
    }
    return true;
  };
  const auto& store = database_->sqliteStore();
  if (store && store->sqliteHandle() && sqlite3_get_autocommit(store->sqliteHandle()) == 0) {
    return replaceFilters();
  }
  return database_->performTransaction(replaceFilters);
}

bool APMAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
  os::ErrorPtr error;
  auto results = database_->allFilterResults(&error);
  if (!results) {
    audienceLog(1, 6015,
                "Unable to query Audience filter results. Audiences will not be saved. Error",
                {APMMonitorContext(error)});
    return false;
  }
  const int64_t limit = APMMeasurement::remoteConfig()->maxFilterResultCount();
  if (static_cast<int64_t>(results->size()) <= limit) return true;
  audienceLog(3, 6016,
              "Too many Audience filter results. Deleting filter results for deleted Audiences. "
              "Filter result count, max filter result count",
              {static_cast<int64_t>(results->size()), limit});
  auto stored = database_->allAudienceIDs(&error);
  if (!stored) {
    audienceLog(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
                {APMMonitorContext(error)});
    return false;
  }
  std::set<int32_t> keep(audienceIDs);
  keep.insert(stored->begin(), stored->end());
  std::vector<std::shared_ptr<APMFilterResult>> stale;
  for (const auto& [id, result] : *results) {
    if (!keep.count(id)) stale.push_back(result);
  }
  if (stale.empty()) return true;
  if (!database_->deleteFilterResults(stale, &error)) {
    audienceLog(
        1, 6018,
        "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
        {APMMonitorContext(error)});
    return false;
  }
  return true;
}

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
    if (found == results->end()) continue;
    auto data = decodeResultData(found->second->currentResults());
    std::vector<uint64_t> status =
        data ? words(data.get(), APMPBResultData::kStatus) : std::vector<uint64_t>{};
    std::vector<uint64_t> bits =
        data ? words(data.get(), APMPBResultData::kResults) : std::vector<uint64_t>{};
    std::set<int32_t> scopedIDs(filterIDs.begin(), filterIDs.end());
    for (int32_t id : scopedIDs) {
      if (id < 0) continue;
      const size_t w = static_cast<size_t>(id / 64);
      const uint64_t bit = uint64_t{1} << (id % 64);
      if (w < status.size()) status[w] &= ~bit;
      if (w < bits.size()) bits[w] &= ~bit;
    }
    const bool anyKnown = std::any_of(status.begin(), status.end(), [](uint64_t w) { return w; });
    if (anyKnown) {
      auto next = APMPBResultData::initWithMessageInfo();
      setWords(next.get(), APMPBResultData::kStatus, status);
      setWords(next.get(), APMPBResultData::kResults, bits);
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
    if (std::none_of(status.begin(), status.end(), [](uint64_t w) { return w; })) {
      audienceLog(1, 6021,
                  "Current result status is 0. Audience result will not be bundled. Audience ID",
                  {audienceID});
      continue;
    }
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo();
    NanoSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, audienceID);
    if (!stored->previousResults().empty()) {
      NanoSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kNewAudience, false);
      auto previous = decodeResultData(stored->previousResults());
      if (previous && previous->protoBuffer() == current->protoBuffer()) {
        auto sequences = APMPBRepeatedMessages<APMPBSequenceFilterResultTimestamp>(
            current.get(), APMPBResultData::kSequenceFilterTimestamps);
        if (sequenceOn && !sequences.empty()) {
          auto times = NanoGetRepeated(sequences.front().get(),
                                       APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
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
    noted.push_back(std::make_shared<APMFilterResult>(
        audienceID, current->protoBuffer().value_or(os::Data{}), stored->currentResults()));
  }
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
