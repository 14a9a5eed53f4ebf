// APMDataTypeValidator: the rules every name and value entering the
// measurement engine is held against: event names and origins, parameter
// names and values, user property names and values, screen parameters,
// conditional user property fields, numeric values and currency codes.
//
// What a caller may rely on:
//  - Every rule answers true or false, writes a failure code through the
//    optional out-argument (set to 0 first) and logs one monitor line naming
//    the offending thing (codes 13000 to 13012); none throws, none keeps
//    state. Any thread.
//  - Text must be well-formed UTF-8: a string with any invalid byte fails
//    every rule that takes text (failure code 10, log 13000) before its
//    length or characters are looked at, and the log line shows the text
//    with each invalid byte replaced by U+FFFD.
//  - Lengths are counted in code points (a character outside the basic plane
//    counts once); emptiness is tested on the UTF-16 length.
//  - `type` chooses the subject word of the messages: 0 "Event name",
//    1 "Event origin", 2 "Event parameter name", 3 "Event parameter value",
//    4 "User property name", 5 "User property value", 6 "Screen parameter
//    value", 7 to 9 the conditional user property origin, name and value,
//    anything else "Object".
#pragma once

#include <cstdint>
#include <string_view>

#include "measurement/store/APMValue.h"

// Failure codes.
enum : int64_t {
  kAPMValidationNoFailure = 0,
  kAPMValidationMissing = 1,
  kAPMValidationTooLong = 2,
  kAPMValidationBadCharacter = 3,
  kAPMValidationReserved = 4,
  kAPMValidationWrongType = 5,
  kAPMValidationNotForwarded = 6,
  kAPMValidationTooShort = 7,
  kAPMValidationNotNumeric = 8,
  kAPMValidationNotCurrency = 9,
  // Text that is not well-formed UTF-8.
  kAPMValidationInvalidText = 10,
};

class APMDataTypeValidator {
 public:
  // General rules.
  static bool isValidString(const APMObject& object, int64_t minLength, int64_t maxLength,
                            int64_t type, int64_t* failureCode = nullptr);
  static bool isValidInternalName(const APMObject& object, int64_t maxLength, int64_t type,
                                  int64_t* failureCode = nullptr);
  static bool isValidPublicName(const APMObject& object, int64_t maxLength, int64_t type,
                                int64_t* failureCode = nullptr);
  static bool isValidValue(const APMObject& object, int64_t minLength, int64_t maxLength,
                           int64_t type, int64_t* failureCode = nullptr);
  static bool hasReservedPrefixes(std::string_view name);

  // Specific rules.
  static bool isValidPublicEventName(const APMObject& name, int64_t* failureCode = nullptr);
  static bool isValidPublicEventParameterName(const APMObject& name,
                                              int64_t* failureCode = nullptr);
  static bool isValidPublicEventParameterValue(const APMObject& value,
                                               int64_t* failureCode = nullptr);
  static bool isValidInternalEventOrigin(const APMObject& origin, int64_t* failureCode = nullptr);
  static bool isValidForwardedEventOrigin(const APMObject& origin, int64_t* failureCode = nullptr);
  static bool isValidInternalEventName(const APMObject& name, int64_t* failureCode = nullptr);
  static bool isValidInternalEventParameterName(const APMObject& name,
                                                int64_t* failureCode = nullptr);
  static bool isValidInternalEventParameterValue(const APMObject& value,
                                                 int64_t* failureCode = nullptr);
  static bool isValidPublicUserAttributeName(const APMObject& name, int64_t* failureCode = nullptr);
  static bool isValidPublicUserAttributeValue(const APMObject& value,
                                              int64_t* failureCode = nullptr);
  static bool isValidInternalUserAttributeName(const APMObject& name,
                                               int64_t* failureCode = nullptr);
  static bool isValidInternalUserAttributeValue(const APMObject& value, std::string_view name,
                                                int64_t* failureCode = nullptr);
  static bool isValidScreenParameterValue(const APMObject& value, int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyOrigin(const APMObject& origin,
                                                   int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyName(const APMObject& name,
                                                 int64_t* failureCode = nullptr);
  static bool isValidConditionalUserPropertyValue(const APMObject& value,
                                                  int64_t* failureCode = nullptr);
  static bool isValidNumericValue(const APMObject& value, int64_t* failureCode = nullptr);
  static bool isValidCurrencyCode(const APMObject& value, int64_t* failureCode = nullptr);
};
