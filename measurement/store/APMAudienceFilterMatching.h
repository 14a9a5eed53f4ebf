// Audience filter matching: whether one event (name, parameters, aggregate
// counts) satisfies one server event filter, whether one user property
// satisfies one property filter, and below both whether one value satisfies
// one number or string filter; and the checks that tell a well-formed number
// or string filter from a broken one.
//
// What a caller may rely on:
//  - Every evaluation answers true, false, or nothing ("unknown": the filter
//    cannot be evaluated against this input: a parameter is missing, a value
//    has the wrong type, the filter is malformed). Each unknown is logged once
//    through the monitor. `complement` negates a known answer only.
//  - Pure functions of their inputs and of one setting
//    (isSessionScopedEventAggregatesEnabled); nothing is stored.
//  - Numbers: integers and decimal text are compared exactly (decimal text of
//    the strict pattern: optional sign, digits, optional fraction); doubles
//    against the comparison value parsed as a double, EQUAL within two
//    representable steps; NaN and infinities are unknown. BETWEEN includes
//    both ends.
//  - Strings: case is ignored unless `case_sensitive` is present and true
//    (Unicode simple case folding). An empty expression or list entry matches
//    nothing, except a case-sensitive EXACT or IN_LIST comparison of an empty
//    string. REGEXP searches anywhere in the string with the syntax of
//    APMRegularExpression (linear-time); an expression that does not compile
//    makes the filter invalid, so its matches are unknown.
// Worker queue; no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMAudienceFilterMatchingNumber.h"
#include "measurement/store/APMAudienceFilterMatchingString.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMEventAggregates.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"

APMFilterAnswer APMEvaluateEventFilter(const APMPBEventFilter* filter, std::string_view eventName,
                                       const APMParameters& parameters,
                                       const APMEventAggregates* aggregates);
APMFilterAnswer APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                          const APMUserAttribute* property);
APMFilterAnswer APMEvaluateFilter(const APMPBFilter& filter, const APMValue& value);
