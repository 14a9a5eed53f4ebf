// Events against the stored event filters of their name, a complex event's
// extra-parameter parts joined to their main event first.
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMAudienceInternal.h"
#include "measurement/store/APMNameTables.h"

using apm_audience::audienceLog;
using apm_audience::decodeFilter;

// Looks up the filters stored under the name and hands them to runPass() with a Pass that holds
// the event's evaluation and log texts. A missing list means the query failed.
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
  // Stands in when the caller passes no cache. It lives only for this call, so sequence timestamps
  // are then not shared with other evaluations.
  APMSequenceTimestampsCacheMap local;
  Pass pass;
  pass.name = APMEventNameDescription(name);
  pass.isEvent = true;
  // Captures by reference, which is sound because the pass is a local that ends with this call.
  // Data that gives no filter yields the unknown answer, and the decoded flag is handed on for
  // runPass().
  pass.evaluate = [&](const os::Data& data, bool* decoded) -> APMFilterAnswer {
    auto filter = decodeFilter<APMPBEventFilter>(data, decoded);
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

// Takes one of three paths. An event without an integer "_eid" is evaluated directly. A main event
// is stored under its ID with the number of parts to expect, then evaluated. An "_ep" part is
// joined to the stored main event and evaluated under that event's name. The main event must
// therefore come before its parts.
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
  // No pair and no error means that nothing is stored under this ID, which is normal for a main
  // event; only an error ends the evaluation here.
  if (!pair && error) {
    audienceLog(1, 6026,
                "Cannot query for the main event for complex event's audience evaluation. Event "
                "name, error",
                {APMEventNameDescription(event.name()), APMMonitorContext(error)});
    return false;
  }
  if (event.name() != "_ep") {
    // A main event already stored under the same ID is only logged; the new one is still saved
    // under that ID.
    if (pair) {
      audienceLog(4, 6033,
                  "Found complex events that share the same event ID. Event name, event ID",
                  {APMEventNameDescription(event.name()), eventID});
    }
    auto epc = params.find("_epc");
    // A missing or non-integer "_epc" counts as 0. The main event is stored even so, and the first
    // part that arrives then removes it.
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
  // The name in the part only has to be present. The evaluation below uses the name of the stored
  // main event.
  std::string mainName =
      (en != params.end() && en->second) ? en->second->stringValue().value_or("") : "";
  if (mainName.empty()) {
    audienceLog(1, 6025, "Extra parameter event doesn't have the main event name.");
    return false;
  }
  // A part without a stored main event is skipped and not treated as a failure; only a failing
  // delete makes this path answer false.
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
  // Works on a copy, and the part's value wins where both have a key. The stored main event is
  // never widened, so parts do not see each other: a main event with a and parts with b and c are
  // evaluated as a, b and then a, c.
  APMParameters joined = pair->mainEvent->parameters();
  for (const auto& [key, value] : params) joined[key] = value;
  // Counts down the parts still expected. With a count of 3, the first part stores 2, the second
  // stores 1, and the third finds 1 and deletes the main event.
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
  // The caller's aggregates are not used on this path; those of the main event's name are read
  // instead. None without an error is acceptable, and the evaluation then gets a null pointer.
  auto aggregates = database_->eventAggregatesWithName(mainEventName, &error);
  if (!aggregates && error) {
    audienceLog(1, 6034, "Failed to query event aggregates. Name, error",
                {APMEventNameDescription(mainEventName), APMMonitorContext(error)});
    return false;
  }
  // The time is that of the part, not of the stored main event.
  return evaluateFiltersForEventName(mainEventName, joined, aggregates.get(), event.timestamp(),
                                     cache);
}
