// The functions the engine calls around event creation:
//  - error events: when the engine refuses or trims something a caller
//    logged, one internal "_err" event (origin "auto") says why: "_err" the
//    code, "_ev" the offending name, "_el" its length; APMErrorCodeNames
//    names each code for debug output;
//  - extra-parameter events: an event whose parameters hold arrays of
//    dictionaries becomes one main event plus one "_ep" child per
//    dictionary, linked by "_eid" (the caller's event ID), "_gn" (the array's
//    key), "_en" (the main name), "_i" (index in its group) and "_ll" (the
//    group's size); the main event carries "_epc" (all children) and, per
//    array key, its child count;
//  - small tests on events and parameter maps.
//
// What a caller may rely on: nothing throws; every refusal logs one monitor
// line (codes 18004 to 18013) and, where caller data is dropped, the reason
// ends up on the main event ("_err" 4 or 17 with "_ev" the array's key). The
// functions keep no state besides the once-built code map and run on the
// caller's thread. Error events reach the engine through
// APMEngineOperations::shared() and are dropped while none is installed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/store/APMEvent.h"

using APMEvents = std::vector<std::shared_ptr<APMEvent>>;

// Code -> name ("InvalidEventName" for 2); built once, never changes.
const std::map<int64_t, std::string>& APMErrorCodeNames();

// Code 0 logs nothing.
void APMLogErrorEvent(int64_t code);
// "_ev" is `name` trimmed to `maxLength` code points (+ "..."); "_el" is the
// length of `value`, given only when the value is there and the code is 4 or
// 7, or the value is a string longer than `maxLength`.
void APMLogErrorEventWithValue(int64_t code, const APMObject& name, int64_t maxLength,
                               const APMObject& value);

// An empty name logs 18004 and answers false.
bool APMIsErrorEvent(const APMEvent& event);
bool APMIsAppActive();
bool APMParametersContainArray(const APMObjectMap& parameters);

// The keys of a non-empty map that are valid parameter names, in en_US
// collation order (see the .cpp); nothing for an empty map. A kept key whose
// value is not a number, string or array logs 18005 and records error 4.
std::optional<std::vector<std::string>> APMValidParameterKeys(const APMObjectMap& parameters,
                                                              bool isPublic,
                                                              APMParameters& errorParameters);
std::optional<APMEvents> APMChildEventsForArrayParameter(
    const os::Array& array, const std::string& origin, bool isPublic, const std::string& mainName,
    const std::optional<std::string>& groupName, int64_t eventID, APMParameters& errorParameters,
    double timestamp);
std::shared_ptr<APMEvent> APMMainEventWithChildCounts(const std::shared_ptr<APMEvent>& event,
                                                      int64_t eventID,
                                                      const std::map<std::string, int64_t>& counts,
                                                      const APMParameters& errorParameters);
// The main event first, then the children of each array parameter (groups
// in key order, children in array order); nothing when the main event
// cannot be made.
std::optional<APMEvents> APMEventsWithExtraParams(int64_t eventID, const std::string& name,
                                                  const std::string& origin,
                                                  const APMObjectMap& parameters, bool isPublic,
                                                  double timestamp);

bool APMParametersHaveScreen(const APMObjectMap& parameters);
APMObjectMap APMParametersFromScreen(const APMObjectMap& parameters);
