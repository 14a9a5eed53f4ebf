// A new configuration's audiences: checking each definition, storing its
// event and property filters under the engine's names, and deleting the
// results of audiences that are gone.
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMAudienceInternal.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBMessageClass.h"

using apm_audience::audienceLog;
using apm_audience::flagOf;
using apm_audience::setMessages;

namespace {

// What is wrong with a value filter of an audience definition: it must hold
// exactly one of a number and a string filter, and that one must pass its
// check.
enum class ValueFilterFault { kNone, kNotOne, kNumber, kString };

// Sorts a filter into one of four outcomes, so that isValidAudienceProto() can word the same fault
// differently for event and property filters. Presence of the two fields is settled before either
// is decoded.
ValueFilterFault valueFilterFault(const APMPBFilter& filter) {
  const bool hasNumber = NanoHasField(&filter, APMPBFilter::kNumberFilter);
  const bool hasString = NanoHasField(&filter, APMPBFilter::kStringFilter);
  // Equal flags cover two cases: neither filter is set, or both are. Past this line exactly one is
  // set, so a filter without a number must hold a string.
  if (hasNumber == hasString) return ValueFilterFault::kNotOne;
  if (hasNumber) {
    auto number = std::dynamic_pointer_cast<APMPBNumberFilter>(NanoGetMessage(
        &filter, APMPBFilter::kNumberFilter, APMPBMessageClass<APMPBNumberFilter>()));
    // A number filter that is marked present but yields no message counts as an invalid number
    // filter, not as a missing one. The string branch below follows the same rule.
    return number && APMIsValidNumberFilter(*number) ? ValueFilterFault::kNone
                                                     : ValueFilterFault::kNumber;
  }
  auto string = std::dynamic_pointer_cast<APMPBStringFilter>(
      NanoGetMessage(&filter, APMPBFilter::kStringFilter, APMPBMessageClass<APMPBStringFilter>()));
  return string && APMIsValidStringFilterNoCache(*string) ? ValueFilterFault::kNone
                                                          : ValueFilterFault::kString;
}

// Turns the out-parameter style of APMMakeErrorWithCode() into a return value, so the fail helper
// below can assign it directly.
os::ErrorPtr audienceError(int64_t code, std::string_view description) {
  os::ErrorPtr error;
  APMMakeErrorWithCode(&error, code, description);
  return error;
}

}  // namespace

// Checks run from the audience down to its single parameters and stop at the first fault, so one
// error is reported even if several exist. Code 9 stands for faults of the audience itself, 10 for
// its event filters and 11 for its property filters. The set of used IDs is only read here; the
// caller adds the ID once the audience has passed.
bool APMAudience::isValidAudienceProto(const APMPBAudience& audience,
                                       const std::set<int32_t>& usedAudienceIDs,
                                       os::ErrorPtr* error) {
  // Answers false itself, so each check can fail in a single return statement. The caller may pass
  // a null error pointer when it needs only the verdict.
  auto fail = [&](int64_t code, std::string_view text) {
    if (error) *error = audienceError(code, text);
    return false;
  };
  // Presence needs its own test because 0 is an accepted audience ID and so cannot signal a
  // missing one.
  if (!NanoHasField(&audience, APMPBAudience::kAudienceId)) return fail(9, "Missing audience ID");
  const int32_t audienceID = NanoGetInt32(&audience, APMPBAudience::kAudienceId);
  if (audienceID < 0) return fail(9, "Audience ID is negative");
  // The first valid audience with an ID wins. One that was rejected earlier does not reserve its
  // ID, because updateAudiences() records IDs only after acceptance.
  if (usedAudienceIDs.count(audienceID)) return fail(9, "Duplicate audience ID");
  auto eventFilters =
      APMPBRepeatedMessages<APMPBEventFilter>(&audience, APMPBAudience::kEventFilters);
  auto propertyFilters =
      APMPBRepeatedMessages<APMPBPropertyFilter>(&audience, APMPBAudience::kPropertyFilters);
  // Repeated fields are always present; an audience without filters has none.
  const auto config = APMMeasurement::remoteConfig();
  const int64_t maxFilters = config->maxFiltersPerAudience();
  // Event and property filters share one limit: with a limit of 10, six event filters and five
  // property filters make 11 and the audience is refused.
  const int64_t count = static_cast<int64_t>(eventFilters.size() + propertyFilters.size());
  if (count == 0) return fail(9, "Audience missing filters arrays");
  if (count < 1 || count > maxFilters) return fail(9, "Audience filter count out of range");
  // One set serves both loops, because an audience has a single result in which a filter is found
  // by its ID alone. An event filter 3 followed by a property filter 3 would share the same bits,
  // so the second is refused as a duplicate.
  std::set<int32_t> filterIDs;
  for (const auto& filter : eventFilters) {
    auto name = NanoGetString(filter.get(), APMPBEventFilter::kEventName);
    if (!name || name->empty()) return fail(10, "Event filter missing event name");
    if (!NanoHasField(filter.get(), APMPBEventFilter::kFilterId)) {
      return fail(10, "Missing event filter ID");
    }
    const int32_t id = NanoGetInt32(filter.get(), APMPBEventFilter::kFilterId);
    // The limit itself is excluded: with a limit of 10 the IDs 0 to 9 pass and 10 fails. IDs may
    // have gaps, so a low filter count does not by itself keep them in range.
    if (id < 0 || id >= maxFilters) return fail(10, "Event filter ID is out of range");
    if (!filterIDs.insert(id).second) return fail(10, "Duplicate event filter ID");
    // The count filter is optional; an event filter without one goes straight on to its
    // parameters.
    if (NanoHasField(filter.get(), APMPBEventFilter::kEventCountFilter)) {
      auto countFilter = std::dynamic_pointer_cast<APMPBNumberFilter>(
          NanoGetMessage(filter.get(), APMPBEventFilter::kEventCountFilter,
                         APMPBMessageClass<APMPBNumberFilter>()));
      // Tested before general validity, so a float count filter gets its own message even when it
      // is also invalid in another way.
      if (countFilter && flagOf(*countFilter, APMPBNumberFilter::kMatchAsFloat)) {
        return fail(10, "Event filter has float event count filter");
      }
      if (!countFilter || !APMIsValidNumberFilter(*countFilter)) {
        return fail(10, "Event filter has invalid event count filter");
      }
    }
    auto parameters = APMPBRepeatedMessages<APMPBFilter>(filter.get(), APMPBEventFilter::kFilters);
    // Only the upper bound is checked, so an event filter with no parameter filters is valid.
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
    // Unlike an event's parameter filters, this inner filter is not required to carry a parameter
    // name; the property name checked above already says which value it applies to.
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

// Works in two stages: all definitions are first checked and turned into records in memory, and
// only then is the database changed. An invalid audience is skipped while the others go on. Since
// the stored filters are replaced as a whole, the skipped audience's earlier filters go too, and
// an empty list removes every stored filter.
bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  const auto config = APMMeasurement::remoteConfig();
  // Too many audiences is not a database failure, so the answer is true and the stored filters
  // stay as they were. A count equal to the limit is still accepted.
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
        // The name is changed in the message as well as in the record built below, so the
        // serialized filter and the name stored beside it agree. Names not in the table are kept
        // as they came.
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
      // The renamed parameter messages must go back into the filter before its bytes are taken
      // below, so that the stored form carries the new names. Without a rename the filter's list
      // is left alone.
      if (replaced) setMessages(filter.get(), APMPBEventFilter::kFilters, parameters);
      // If the filter yields no bytes, the record is still added, with empty data. The
      // session-scoped flag is passed beside the bytes.
      eventRecords.push_back(std::make_shared<APMEventFilter>(
          audienceID, NanoGetInt32(filter.get(), APMPBEventFilter::kFilterId), name,
          filter->protoBuffer().value_or(os::Data{}),
          flagOf(*filter, APMPBEventFilter::kSessionScoped)));
    }
    // Property filters follow the same steps with their own name table. Only the property name is
    // translated; the inner filter is left as it came.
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
  // Runs before the new filters are stored, which is why the accepted IDs have to be passed in. If
  // it fails, the stored filters have not been touched.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  // One transaction: a failure part-way leaves the old filters in place.
  // Inside the caller's open transaction (a configuration being applied as a
  // whole), that one decides.
  auto replaceFilters = [&] {
    os::ErrorPtr error;
    // Both kinds are deleted before anything is inserted, and also when there are no new records,
    // so filters dropped by the configuration disappear.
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
  // SQLite reports autocommit as 0 while an explicit transaction is open, and it refuses a second
  // BEGIN inside one. The replacement therefore runs directly in that case. If it then answers
  // false, deletions already made stay pending until the owner of the transaction rolls back.
  if (store && store->sqliteHandle() && sqlite3_get_autocommit(store->sqliteHandle()) == 0) {
    return replaceFilters();
  }
  return database_->performTransaction(replaceFilters);
}

// Cleans up only when the number of stored results exceeds the limit; below that, results of
// vanished audiences may remain. True means that no step failed, not that something was deleted.
// The limit starts a cleanup but is no hard cap, since results of kept audiences stay however many
// there are.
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
  // An audience is kept if it is in the new configuration or still listed in the database, whose
  // filters are not yet replaced. For example, with a limit of 3, results for 1, 2, 3 and 4, new
  // IDs {2} and stored IDs {1, 2, 3}, only the result of 4 is deleted. Should the replacement fail
  // later, the old audiences still have their results.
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
