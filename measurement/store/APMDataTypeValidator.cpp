/*
 * Holds names and values against layered rules, each layer running the one below it first. Text
 * passes isValidString for presence, type, encoding and length, then the internal-name rule for
 * its characters, the public-name rule for its first letter, and for some names a reserved-name
 * check. Values must first be APMValue objects, and those holding text go back through
 * isValidString. The specific rules mostly just choose limits and a type number, which sets the
 * subject of the messages and, in isValidString, the log level. The first failing layer sets the
 * code and ends the chain, so later layers can dereference what earlier ones have proved present.
 */
#include "measurement/store/APMDataTypeValidator.h"

#include <string>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMCharacterClasses.h"
#include "measurement/store/APMNameTables.h"

namespace {

// The numbers are the type arguments that the specific rules further down pass in. The phrase
// starts the message, which is why the suffixes begin with a space.
const char* subjectOf(int64_t type) {
  switch (type) {
    case 0:
      return "Event name";
    case 1:
      return "Event origin";
    case 2:
      return "Event parameter name";
    case 3:
      return "Event parameter value";
    case 4:
      return "User property name";
    case 5:
      return "User property value";
    case 6:
      return "Screen parameter value";
    case 7:
      return "Conditional user property origin";
    case 8:
      return "Conditional user property name";
    case 9:
      return "Conditional user property value";
    default:
      return "Object";
  }
}

std::string message(int64_t type, std::string_view suffix) {
  return std::string(subjectOf(type)) + std::string(suffix);
}

// An APMValue is logged through its description, anything else as the raw value it holds.
APMMonitorContext contextOf(const APMObject& object) {
  if (object.apmValue) return APMMonitorContext::object("APMValue", object.apmValue->description());
  return APMMonitorContext(object.value);
}

void log(int level, int64_t code, const std::string& text) {
  APMMonitor::shared()->logWithLevel(level, code, text);
}

void log(int level, int64_t code, const std::string& text, const APMMonitorContext& context) {
  APMMonitor::shared()->logWithLevel(level, code, text, context);
}

// Returns false in every case so that a rule can record its code and leave in a single return
// statement; a null failureCode just drops the code.
bool fail(int64_t* failureCode, int64_t code) {
  if (failureCode) *failureCode = code;
  return false;
}

// The value check shared by the value, numeric and currency rules: nil and
// objects that are not values fail.
bool checkValueObject(const APMObject& object, int64_t type, int64_t* failureCode) {
  // Nil is tested first so that an absent value gets code 1 and a present object of another kind
  // code 5. A true answer means apmValue is set, and the callers dereference it without a further
  // test.
  if (object.isNil()) {
    log(3, 13004, message(type, " cannot be nil"));
    return fail(failureCode, kAPMValidationMissing);
  }
  if (!object.apmValue) {
    log(3, 13005, message(type, " must be a APMValue instance. value"),
        APMMonitorContext(object.className()));
    return fail(failureCode, kAPMValidationWrongType);
  }
  return true;
}

}  // namespace

// The order of the checks matters: the type test guards the getString() dereference, and the
// encoding test comes before code points are counted. After a true answer the object holds
// well-formed text, which the name rules rely on when they dereference getString() again.
bool APMDataTypeValidator::isValidString(const APMObject& object, int64_t minLength,
                                         int64_t maxLength, int64_t type, int64_t* failureCode) {
  if (failureCode) *failureCode = kAPMValidationNoFailure;
  // Event parameter values (3) and user property values (5) log at level 4, every other type at
  // level 1, including screen parameter values (6) and conditional property values (9).
  int level = type == 3 || type == 5 ? 4 : 1;
  if (object.isNil()) {
    log(level, 13001, message(type, " is required and can't be nil"));
    return fail(failureCode, kAPMValidationMissing);
  }
  if (!object.isString()) {
    log(level, 13000, message(type, " must be of type NSString"), contextOf(object));
    return fail(failureCode, kAPMValidationWrongType);
  }
  const std::string& text = *object.value.getString();
  if (!APMIsValidUTF8(text)) {
    // Logs the repaired copy rather than contextOf(object), which would pass on the malformed
    // bytes.
    log(level, 13000, message(type, " must be valid UTF-8 text"),
        APMMonitorContext(os::Value(APMValidUTF8(text))));
    return fail(failureCode, kAPMValidationInvalidText);
  }
  // Empty text counts as missing (code 1), not as too short, and types 3 and 5 get the code
  // without a log line. With a minLength of 0 it goes on and passes, as for an empty event
  // parameter value.
  if (text.empty() && minLength >= 1) {
    if (type != 3 && type != 5) log(level, 13001, message(type, " is required and can't be empty"));
    return fail(failureCode, kAPMValidationMissing);
  }
  // Made signed to compare with the int64_t limits. As code points are counted, 36 emoji of four
  // bytes each fit a limit of 36 although they fill 144 bytes.
  auto length = static_cast<int64_t>(apm_UTF32Length(text));
  if (length > maxLength) {
    log(level, 13000,
        message(type, " is too long. The maximum supported length is " + std::to_string(maxLength)),
        contextOf(object));
    return fail(failureCode, kAPMValidationTooLong);
  }
  // Takes a minLength of 2 or more to get here, since with 1 the empty text was already answered
  // above.
  if (length < minLength) {
    log(level, 13000,
        message(type,
                " is too short. The minimum supported length is " + std::to_string(minLength)),
        contextOf(object));
    return fail(failureCode, kAPMValidationTooShort);
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(const APMObject& object, int64_t maxLength,
                                               int64_t type, int64_t* failureCode) {
  // The fixed minimum of 1 makes an empty name fail as missing. Returning here also keeps the loop
  // from dereferencing an object that holds no text.
  if (!isValidString(object, 1, maxLength, type, failureCode)) return false;
  // Stops at the first character that doesn't fit, so a name with several bad ones is logged once.
  for (char32_t c : APMCodePoints(*object.value.getString())) {
    if (!APMIsNameCharacter(c)) {
      log(1, 13002, message(type, " must contain only letters, numbers, or underscores"),
          contextOf(object));
      return fail(failureCode, kAPMValidationBadCharacter);
    }
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(const APMObject& object, int64_t maxLength,
                                             int64_t type, int64_t* failureCode) {
  if (!isValidInternalName(object, maxLength, type, failureCode)) return false;
  std::u32string codePoints = APMCodePoints(*object.value.getString());
  // The empty() test guards front(). A name such as "_id" can pass the internal rule yet stops
  // here; the failure code is the same 3 as for a bad character, so the log code (13003 against
  // 13002) tells them apart.
  if (codePoints.empty() || !APMIsLetter(codePoints.front())) {
    log(1, 13003, message(type, " must start with a letter"), contextOf(object));
    return fail(failureCode, kAPMValidationBadCharacter);
  }
  return true;
}

// The length limits apply to text alone: an APMValue of another kind passes whatever minLength and
// maxLength say.
bool APMDataTypeValidator::isValidValue(const APMObject& object, int64_t minLength,
                                        int64_t maxLength, int64_t type, int64_t* failureCode) {
  if (failureCode) *failureCode = kAPMValidationNoFailure;
  if (!checkValueObject(object, type, failureCode)) return false;
  const APMValue& value = *object.apmValue;
  if (value.isString()) {
    auto text = value.stringValue();
    // A string value that yields no text is handed on as a default APMObject, so isValidString
    // decides the outcome and sets the code.
    return isValidString(text ? APMObject(*text) : APMObject(), minLength, maxLength, type,
                         failureCode);
  }
  return true;
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // The comparison is exact and case-sensitive: "ga_total" is reserved, "GA_total" and "gatotal"
  // are not.
  for (const char* prefix : {"rudivoze_", "rarivu_", "ga_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

namespace {

// The reserved-name and reserved-prefix checks after the public-name rule.
bool checkReserved(const APMObject& name, const APMNameTable& table, int64_t reservedCode,
                   const char* reservedText, int64_t prefixCode, const char* prefixText,
                   int64_t* failureCode) {
  // Needs a name that has already passed isValidPublicName, as getString() is dereferenced
  // untested. The table is searched before the prefixes, so a name caught by both is logged with
  // reservedCode. Both cases answer failure code 4.
  const std::string& text = *name.value.getString();
  if (table.find(text) != table.end()) {
    log(1, reservedCode, reservedText, contextOf(name));
    return fail(failureCode, kAPMValidationReserved);
  }
  if (APMDataTypeValidator::hasReservedPrefixes(text)) {
    log(1, prefixCode, prefixText, contextOf(name));
    return fail(failureCode, kAPMValidationReserved);
  }
  return true;
}

}  // namespace

bool APMDataTypeValidator::isValidPublicEventName(const APMObject& name, int64_t* failureCode) {
  if (!isValidPublicName(name, 40, 0, failureCode)) return false;
  return checkReserved(name, APMPublicToInternalEventNames(), 13006,
                       "Event name is reserved. Ignoring event", 13007,
                       "Event name uses reserved prefix. Ignoring event", failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterName(const APMObject& name,
                                                           int64_t* failureCode) {
  if (!isValidPublicName(name, 40, 2, failureCode)) return false;
  // Parameter names are held against the reserved prefixes alone; unlike event and user property
  // names, they have no table of reserved names to be looked up in.
  if (hasReservedPrefixes(*name.value.getString())) {
    log(1, 13008, "Parameter name uses reserved prefix. Ignoring parameter", contextOf(name));
    return fail(failureCode, kAPMValidationReserved);
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicEventParameterValue(const APMObject& value,
                                                            int64_t* failureCode) {
  return isValidValue(value, 0, 100, 3, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(const APMObject& origin,
                                                      int64_t* failureCode) {
  return isValidInternalName(origin, 32, 1, failureCode);
}

bool APMDataTypeValidator::isValidForwardedEventOrigin(const APMObject& origin,
                                                       int64_t* failureCode) {
  if (failureCode) *failureCode = kAPMValidationNoFailure;
  // Nil, non-text and empty origins all end as missing (1), and text without the suffix as not
  // forwarded (6), with no log line for either.
  const std::string* text = origin.isString() ? origin.value.getString() : nullptr;
  if (text == nullptr || text->empty()) return fail(failureCode, kAPMValidationMissing);
  static constexpr std::string_view kSuffix = "+gtm";
  if (!text->ends_with(kSuffix)) return fail(failureCode, kAPMValidationNotForwarded);
  // The suffix has to come off first because its "+" is not a letter, number or underscore.
  // "abc+gtm" is checked as "abc", and "+gtm" alone leaves empty text and fails as missing. The
  // limit of 32 applies to what remains, so the whole origin may have 36 characters.
  return isValidInternalName(APMObject(text->substr(0, text->size() - kSuffix.size())), 32, 1,
                             failureCode);
}

bool APMDataTypeValidator::isValidInternalEventName(const APMObject& name, int64_t* failureCode) {
  return isValidInternalName(name, 40, 0, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterName(const APMObject& name,
                                                             int64_t* failureCode) {
  return isValidInternalName(name, 40, 2, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(const APMObject& value,
                                                              int64_t* failureCode) {
  // Same rule as for public parameter values, but with room for 256 characters instead of 100.
  return isValidValue(value, 0, 256, 3, failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(const APMObject& name,
                                                          int64_t* failureCode) {
  if (!isValidPublicName(name, 24, 4, failureCode)) return false;
  return checkReserved(name, APMPublicToInternalUserPropertyNames(), 13009,
                       "User property name is reserved. Ignoring user property", 13010,
                       "User property name uses reserved prefix. Ignoring user property",
                       failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(const APMObject& value,
                                                           int64_t* failureCode) {
  // The minimum of 1 makes empty text fail here, while an empty event parameter value passes.
  return isValidValue(value, 1, 36, 5, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(const APMObject& name,
                                                            int64_t* failureCode) {
  return isValidInternalName(name, 24, 4, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(const APMObject& value,
                                                             std::string_view name,
                                                             int64_t* failureCode) {
  // The name is used solely to pick the limit: text for "_id" may have 256 characters, for any
  // other name 36. The name itself isn't validated here.
  return isValidValue(value, 1, name == "_id" ? 256 : 36, 5, failureCode);
}

bool APMDataTypeValidator::isValidScreenParameterValue(const APMObject& value,
                                                       int64_t* failureCode) {
  // Goes straight to isValidString, so the text is expected in the object itself and not wrapped
  // in an APMValue.
  return isValidString(value, 1, 100, 6, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(const APMObject& origin,
                                                                int64_t* failureCode) {
  // Origin and name of a conditional property follow the internal rule, so neither the first
  // letter nor reserved names and prefixes are tested.
  return isValidInternalName(origin, 32, 7, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(const APMObject& name,
                                                              int64_t* failureCode) {
  return isValidInternalName(name, 24, 8, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const APMObject& value,
                                                               int64_t* failureCode) {
  return isValidValue(value, 1, 36, 9, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const APMObject& value, int64_t* failureCode) {
  if (failureCode) *failureCode = kAPMValidationNoFailure;
  if (!checkValueObject(value, 3, failureCode)) return false;
  // The kind of the value decides, not its content: an APMValue holding the text "12" fails with
  // code 8.
  if (value.apmValue->isInt64() || value.apmValue->isDouble()) return true;
  log(3, 13011, message(3, " must be specified with a numeric type. value"),
      APMMonitorContext(value.apmValue->stringValue().value_or(value.apmValue->description())));
  return fail(failureCode, kAPMValidationNotNumeric);
}

bool APMDataTypeValidator::isValidCurrencyCode(const APMObject& value, int64_t* failureCode) {
  if (failureCode) *failureCode = kAPMValidationNoFailure;
  if (!checkValueObject(value, 3, failureCode)) return false;
  if (auto text = value.apmValue->stringValue()) {
    std::u32string codePoints = APMCodePoints(*text);
    // Three code points and three UTF-16 units together rule out characters outside the basic
    // plane, which take two units each: three of those give 3 and 6. "USD" gives 3 and 3. This
    // tests form alone; no list of currencies is consulted.
    bool letters = codePoints.size() == 3 && APMUTF16Length(*text) == 3;
    for (char32_t c : codePoints) letters = letters && APMIsLetter(c);
    if (letters) return true;
  }
  // Reached by values without text as well as by text of the wrong form, and both get code 9.
  log(3, 13012, message(3, " must contain a 3-letter ISO_4217 currency code. value"),
      contextOf(value));
  return fail(failureCode, kAPMValidationNotCurrency);
}
