/*
 * Builds, edits and serializes a single analytics event. Creation from raw data, the copy methods
 * and decoding from a proto all end in initWithOrigin, which checks origin, names and times,
 * normalizes the parameter map and then stamps the origin into it as "_o". Problems that drop or
 * trim data are mostly written into the same map as "_err", "_ev" and "_el", and the helpers that
 * write them leave earlier entries alone. The conversion, realtime and debug flags are also plain
 * parameters, so they travel with copies and encodings. The setters and addScreenParameters change
 * the map in place without normalizing it again. protoEvent and storedEncoding read the finished
 * map in key order.
 */
#include "measurement/store/APMEvent.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMCharacterClasses.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMUserAttribute.h"
#include "platform/nano/NanoCodec.h"
#include "platform/nano/NanoRuntime.h"

namespace {

constexpr const char* kOriginKey = "_o";
constexpr const char* kConversionKey = "_c";
constexpr const char* kRealtimeKey = "_r";
constexpr const char* kDebugKey = "_dbg";
constexpr const char* kErrorKey = "_err";
constexpr const char* kErrorValueKey = "_ev";
constexpr const char* kErrorLengthKey = "_el";
constexpr const char* kScreenNameKey = "_sn";
constexpr const char* kScreenClassKey = "_sc";
constexpr const char* kScreenIdKey = "_si";
// Both limits count code points, not bytes. This one cuts offending names, the next cuts "_ev"
// texts and the names in value and currency errors.
constexpr int64_t kMaxErrorNameLength = 40;
constexpr int64_t kMaxErrorValueLength = 256;
// A previous timestamp (in seconds) at or below this counts as absent, and both encoders leave the
// field out.
constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();

APMMonitor& monitor() {
  return *APMMonitor::shared();
}

// A key that maps to a null value still counts as present.
bool has(const APMParameters& parameters, std::string_view key) {
  return parameters.find(key) != parameters.end();
}

// Strict on type: a double 1.0 or a string "1" does not count as a set flag.
bool holdsIntegerOne(const APMParameters& parameters, std::string_view key) {
  auto found = parameters.find(key);
  return found != parameters.end() && found->second && found->second->isInt64() &&
         found->second->int64Value() == 1;
}

APMValuePtr integerValue(int64_t value) {
  return APMValue::initWithInt64(value);
}

APMValuePtr stringValue(std::string text) {
  return APMValue::initWithValueType(APMValue::kString, os::Value(std::move(text)));
}

// The text of a screen parameter given as a string or a string value.
std::optional<std::string> screenText(const APMObject& object) {
  // Any other kind of object gives nothing, and addScreenParameters then refuses the whole screen.
  if (object.isString()) return *object.value.getString();
  if (object.apmValue && object.apmValue->isString()) return object.apmValue->stringValue();
  return std::nullopt;
}

}  // namespace

// Each value goes in as an already converted APMValue, which is how normalization recognizes
// entries it may keep as they are.
APMObjectMap APMObjectMapFromParameters(const APMParameters& parameters) {
  APMObjectMap out;
  for (const auto& [key, value] : parameters) out.emplace(key, APMObject(value));
  return out;
}

// Writes "_ev" and, when a length source is given, "_el". If either is already there nothing
// changes, so the two keep describing the same failure. With maxLength 5 the name "purchase"
// becomes "purch...". A length source that is not a string gives "_el" 0; a null pointer leaves
// "_el" out.
void APMAddErrorValueParameters(APMParameters& parameters, const APMObject& name, int64_t maxLength,
                                const APMObject* lengthSource) {
  if (has(parameters, kErrorValueKey) || has(parameters, kErrorLengthKey)) return;
  std::string text = name.isNil()      ? "(nil)"
                     : name.isString() ? *name.value.getString()
                                       : name.className();
  // Cutting by code points keeps a multi-byte character from being split. A negative maxLength
  // counts as 0, which turns any non-empty text into just "...".
  std::u32string codePoints = APMCodePoints(text);
  size_t limit = maxLength < 0 ? 0 : static_cast<size_t>(maxLength);
  if (codePoints.size() > limit) {
    // The first `limit` whole code points, then "...".
    text = APMStringFromCodePoints(std::u32string_view(codePoints).substr(0, limit)) + "...";
  } else if (!APMIsValidUTF8(text)) {
    // An offending name may hold any bytes; "_ev" carries text only.
    text = APMStringFromCodePoints(codePoints);
  }
  parameters[kErrorValueKey] = stringValue(std::move(text));
  if (lengthSource != nullptr) {
    int64_t length = lengthSource->isString()
                         ? static_cast<int64_t>(apm_UTF32Length(*lengthSource->value.getString()))
                         : 0;
    parameters[kErrorLengthKey] = integerValue(length);
  }
}

// The first recorded error wins; later ones are ignored.
void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code) {
  if (!has(parameters, kErrorKey)) parameters[kErrorKey] = integerValue(code);
}

// All or nothing: one existing error key of the three blocks the whole write, so a code is not
// paired with the name or length of another failure.
void APMAddErrorParameters(APMParameters& parameters, int64_t code, const APMObject& name,
                           int64_t maxLength, const APMObject* lengthSource) {
  if (has(parameters, kErrorValueKey) || has(parameters, kErrorLengthKey) ||
      has(parameters, kErrorKey)) {
    return;
  }
  // The code can be written first because APMAddErrorValueParameters tests only "_ev" and "_el",
  // both known to be absent here.
  parameters[kErrorKey] = integerValue(code);
  APMAddErrorValueParameters(parameters, name, maxLength, lengthSource);
}

// Public means that the first character is not an underscore. Non-strings and empty names log and
// answer false.
bool APMIsPublicName(const APMObject& name) {
  if (!name.isString()) {
    monitor().logWithLevel(1, 18002, "Unable to check the name. Name is not a string");
    return false;
  }
  const std::string& text = *name.value.getString();
  // Must come before front(), which is undefined on an empty string.
  if (text.empty()) {
    monitor().logWithLevel(1, 18003, "Unable to check the name. Name is empty");
    return false;
  }
  return text.front() != '_';
}

// An empty key is not counted, but it logs 18003 on each call.
size_t APMCountPublicParameters(const APMParameters& parameters) {
  size_t count = 0;
  for (const auto& entry : parameters) count += APMIsPublicName(APMObject(entry.first)) ? 1 : 0;
  return count;
}

// A map without "value" passes. Otherwise the number is judged before the currency, so a bad
// number gives error 18 whatever the currency is, and a good number with a refused currency gives
// 19. Both failures erase "value", so a second call on the same map returns true.
bool APMValidateValueAndCurrency(APMParameters& parameters) {
  auto value = parameters.find("value");
  if (value == parameters.end()) return true;
  APMObject currency;
  if (auto found = parameters.find("currency"); found != parameters.end()) {
    currency = APMObject(found->second);
  }
  if (APMDataTypeValidator::isValidNumericValue(APMObject(value->second))) {
    if (APMDataTypeValidator::isValidCurrencyCode(currency)) return true;
    monitor().logWithLevel(3, 18014,
                           "Value parameter discarded. You must also supply a 3-letter ISO_4217 "
                           "currency code in the currency parameter.");
    // Erasing ends the life of the iterator `value`; nothing after this may use it.
    parameters.erase(value);
    APMAddErrorParameters(parameters, 19, APMObject("currency"), kMaxErrorValueLength, nullptr);
    return false;
  }
  parameters.erase(value);
  APMAddErrorParameters(parameters, 18, APMObject("value"), kMaxErrorValueLength, nullptr);
  return false;
}

// A public event's key must pass the public rules and then the internal ones; other events face
// only the internal rules. A failure is recorded only when the map holds no "_err" yet, as 14 for
// a reserved name and 3 for the rest.
bool APMEvent::isValidParameterKey(const APMObject& key, bool isPublicEvent,
                                   APMParameters& errorParameters) {
  int64_t failure = 0;
  bool valid = true;
  if (isPublicEvent) valid = APMDataTypeValidator::isValidPublicEventParameterName(key, &failure);
  if (valid) valid = APMDataTypeValidator::isValidInternalEventParameterName(key, &failure);
  if (valid) return true;
  if (!has(errorParameters, kErrorKey)) {
    int64_t code = failure == kAPMValidationReserved ? 14 : 3;
    APMObject text = key.isString() ? key : APMObject(key.className());
    // "_el" is given only for keys over the limit: a refused key of 45 code points yields its
    // first 40 plus "..." in "_ev" and 45 in "_el", while a refused short key gets no "_el".
    bool longKey = key.isString() && apm_UTF32Length(*key.value.getString()) >
                                         static_cast<size_t>(kMaxErrorNameLength);
    APMAddErrorParameters(errorParameters, code, text, kMaxErrorNameLength,
                          longKey ? &key : nullptr);
  }
  return false;
}

// Works in two steps. The first loop judges each entry, noting refused keys in `dropped` and
// collecting converted values and error entries in `replacement`; the second merges these with the
// untouched input. Empty input gives nothing, which initWithOrigin treats as an empty map.
std::optional<APMParameters> APMEvent::normalizedParametersForParameters(
    const APMObjectMap& parameters, bool isPublicEvent) {
  if (parameters.empty()) return std::nullopt;
  // These are views into the keys of `parameters`, which is not changed and outlives them.
  std::vector<std::string_view> dropped;
  APMParameters replacement;
  for (const auto& [key, object] : parameters) {
    if (!isValidParameterKey(APMObject(key), isPublicEvent, replacement)) {
      dropped.push_back(key);
      continue;
    }
    APMValuePtr value = APMValue::valueFromObject(object);
    // A value with no APMValue form is dropped with a log line only; no error parameter is
    // recorded.
    if (!value) {
      dropped.push_back(key);
      monitor().logWithLevel(4, 16000,
                             "Event parameter value must be of type NSString or NSNumber. Type",
                             object.className());
      continue;
    }
    int64_t failure = 0;
    bool keep = true;
    bool trimmed = false;
    // A public value that passes here still goes on to the internal check below. "_ev" is exempt
    // from that second check, because an overlong error text is trimmed instead of dropped.
    if (isPublicEvent &&
        !APMDataTypeValidator::isValidPublicEventParameterValue(APMObject(value), &failure)) {
      keep = false;
    } else if (key == kErrorValueKey) {
      if (auto text = value->stringValue()) {
        size_t length = apm_UTF32Length(*text);
        // Copying an event sends its parameters through here again. A text of 256 + 3 code points
        // ending in "..." is taken as an earlier trim and left alone; trimming it once more would
        // replace the original "_el" with 259.
        bool alreadyTrimmed =
            length == static_cast<size_t>(kMaxErrorValueLength) + 3 && text->ends_with("...");
        if (length > static_cast<size_t>(kMaxErrorValueLength) && !alreadyTrimmed) {
          APMObject source(*text);
          APMAddErrorValueParameters(replacement, source, kMaxErrorValueLength, &source);
          // Also true when an earlier failure in this pass already wrote "_ev": the call above
          // then did nothing, and that entry stands in for the given one.
          trimmed = has(replacement, kErrorValueKey);
        } else if (!APMIsValidUTF8(*text)) {
          replacement[key] = stringValue(APMValidUTF8(*text));
          trimmed = true;
        }
      }
    } else if (!APMDataTypeValidator::isValidInternalEventParameterValue(APMObject(value),
                                                                         &failure)) {
      keep = false;
    }
    if (!keep) {
      dropped.push_back(key);
      // Only overlong or invalid text is reported to the event; other refused values just
      // disappear. "_ev" is the parameter's key and "_el" the length of its value, so a
      // 150-code-point text refused as too long under "title" gives "_err" 4, "_ev" "title" and
      // "_el" 150.
      if ((failure == kAPMValidationTooLong || failure == kAPMValidationInvalidText) &&
          !has(replacement, kErrorKey)) {
        auto text = value->stringValue();
        APMObject source = text ? APMObject(*text) : APMObject();
        APMAddErrorParameters(replacement, 4, APMObject(key), kMaxErrorNameLength,
                              text ? &source : nullptr);
      }
      continue;
    }
    // Kept values that had to be converted (or a trimmed "_ev", already in
    // the replacement map) replace the given ones.
    if (!trimmed && !object.apmValue) replacement[key] = value;
  }

  APMParameters result;
  // A key is added to `dropped` at most once, so equal sizes mean that nothing given was kept and
  // `replacement` holds just error entries.
  if (dropped.size() == parameters.size()) {
    result = std::move(replacement);
  } else {
    for (const auto& [key, object] : parameters) {
      bool isDropped = false;
      for (auto d : dropped) isDropped = isDropped || d == key;
      // Entries without an APMValue are skipped here because their converted form is already in
      // `replacement`.
      if (!isDropped && object.apmValue) result[key] = object.apmValue;
    }
    // Written last so that a trimmed "_ev" and the errors found in this pass override entries of
    // the same key in the input.
    for (auto& [key, value] : replacement) result[key] = value;
  }

  // Only public parameters count towards the limit; underscore keys are neither counted nor
  // removed.
  if (APMCountPublicParameters(result) > kMaxPublicParameters) {
    // Keys in plain string order; the last public ones go first.
    size_t publicCount = APMCountPublicParameters(result);
    // Walks backwards from the end. erase returns the element after the removed one, so the next
    // decrement lands just before the gap and no entry is skipped. With two public keys too many,
    // the last two public keys in order go.
    for (auto it = result.end(); it != result.begin() && publicCount > kMaxPublicParameters;) {
      --it;
      if (!it->first.empty() && it->first.front() != '_') {
        it = result.erase(it);
        --publicCount;
      }
    }
    // Error 5 gives way to an error recorded while judging the single entries.
    APMSetErrorCodeIfAbsent(result, 5);
    monitor().logWithLevel(
        1, 16001,
        "Event cannot contain more than " + std::to_string(kMaxPublicParameters) + " parameters");
  }
  return result;
}

// The gate for new, copied and decoded events. A refused origin, name or time returns null,
// whereas bad parameters are only dropped or trimmed and the event is still made.
std::shared_ptr<APMEvent> APMEvent::initWithOrigin(std::string_view origin, bool isPublic,
                                                   std::string_view name, double timestamp,
                                                   double previousTimestamp,
                                                   const APMObjectMap& parameters) {
  int64_t failure = 0;
  // An origin that is merely not forwarded gets a second chance against the internal origins; any
  // other failure is final.
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(APMObject(origin), &failure)) {
    if (failure != kAPMValidationNotForwarded) return nullptr;
    if (!APMDataTypeValidator::isValidInternalEventOrigin(APMObject(origin))) return nullptr;
  }
  // A public name must satisfy this check and the internal one below.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(APMObject(name))) return nullptr;
  if (!APMDataTypeValidator::isValidInternalEventName(APMObject(name))) return nullptr;
  // Times go on the wire as 64-bit milliseconds: one that has none is refused
  // here rather than converted into an undefined value later.
  if (!APMMillisecondsFromSeconds(timestamp) || !APMMillisecondsFromSeconds(previousTimestamp)) {
    monitor().logWithLevel(1, 16007,
                           "Event time is not a valid time. Event name, timestamp, previous "
                           "timestamp",
                           APMEventNameDescription(name), timestamp, previousTimestamp);
    return nullptr;
  }
  // Times out of order are only logged; the event is still created with both.
  if (previousTimestamp > timestamp) {
    monitor().logWithLevel(4, 16002,
                           "Event created with previous timestamp after current timestamp");
  }
  APMParameters normalized =
      normalizedParametersForParameters(parameters, isPublic).value_or(APMParameters{});
  // Set after normalization, so an "_o" among the given parameters cannot override the checked
  // origin.
  normalized[kOriginKey] = stringValue(std::string(origin));
  auto event = std::make_shared<APMEvent>(std::string(origin), std::string(name), timestamp,
                                          previousTimestamp, std::move(normalized));
  // A conversion with a refused value or currency stays an ordinary event: it loses "_c" as well
  // as "value". Error 18 or 19 explains why, unless an earlier error is already present.
  if (event->isConversion() && !APMValidateValueAndCurrency(event->parameters_)) {
    event->parameters_.erase(kConversionKey);
  }
  return event;
}

// Passes false for isPublic, as the other copies do, so only the internal rules run on a map that
// already holds keys such as "_o". The result is null when the new time has no millisecond value.
std::shared_ptr<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp,
                        APMObjectMapFromParameters(parameters_));
}

// The given map replaces the old one entirely. Flags, screen and error entries are lost unless the
// caller includes them; only "_o" is put back.
std::shared_ptr<APMEvent> APMEvent::copyWithParameters(const APMObjectMap& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::shared_ptr<APMEvent> APMEvent::copy() const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_,
                        APMObjectMapFromParameters(parameters_));
}

bool APMEvent::isConversion() const {
  return holdsIntegerOne(parameters_, kConversionKey);
}

// Turning the flag on can fail without a return value, so callers must read isConversion to know
// the outcome.
void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    // A failed check leaves "_c" as it was, but "value" has been erased and the reason recorded if
    // no error was there.
    if (!APMValidateValueAndCurrency(parameters_)) return;
    parameters_[kConversionKey] = integerValue(1);
    // Code 10 is what switching the flag off records, so switching it on again clears that code
    // and no other.
    auto error = parameters_.find(kErrorKey);
    if (error != parameters_.end() && error->second && error->second->isInt64() &&
        error->second->int64Value() == 10) {
      parameters_.erase(error);
    }
    return;
  }
  // Error 10 is recorded only if "_c" was really there; calling this on an ordinary event changes
  // nothing.
  if (parameters_.erase(kConversionKey) > 0) APMSetErrorCodeIfAbsent(parameters_, 10);
}

// Unlike the conversion and debug flags, a present value of the wrong type is logged before it
// reads as false.
bool APMEvent::isRealtime() const {
  auto found = parameters_.find(kRealtimeKey);
  if (found == parameters_.end()) return false;
  if (found->second && found->second->isInt64()) return found->second->int64Value() == 1;
  monitor().logWithLevel(1, 16006, "Realtime parameter must be an int64. Event name",
                         APMEventNameDescription(name_));
  return false;
}

void APMEvent::setRealtime(bool realtime) {
  if (realtime) {
    parameters_[kRealtimeKey] = integerValue(1);
  } else {
    parameters_.erase(kRealtimeKey);
  }
}

bool APMEvent::isDebug() const {
  return holdsIntegerOne(parameters_, kDebugKey);
}

void APMEvent::setDebug(bool debug) {
  if (debug) {
    parameters_[kDebugKey] = integerValue(1);
  } else {
    parameters_.erase(kDebugKey);
  }
}

// Needs a class and an id; the name is optional, but an unusable one refuses the whole screen. An
// event that already has any of the three keys keeps its own screen, so two screens are not mixed.
bool APMEvent::addScreenParameters(const APMObjectMap& screen) {
  if (screen.empty()) return false;
  if (has(parameters_, kScreenNameKey) || has(parameters_, kScreenClassKey) ||
      has(parameters_, kScreenIdKey)) {
    return false;
  }
  auto screenClass = screen.find(kScreenClassKey);
  auto screenId = screen.find(kScreenIdKey);
  if (screenClass == screen.end() || screenId == screen.end()) return false;
  auto classText = screenText(screenClass->second);
  if (!classText || !APMDataTypeValidator::isValidScreenParameterValue(APMObject(*classText))) {
    monitor().logWithLevel(4, 16003, "Received invalid screen class",
                           classText.value_or(screenClass->second.description()));
    return false;
  }
  const APMObject& id = screenId->second;
  bool idIsInteger =
      id.apmValue ? id.apmValue->isInt64() : (id.value.isNumber() || id.value.isBool());
  if (!idIsInteger) return false;
  std::optional<APMObject> screenName;
  if (auto found = screen.find(kScreenNameKey); found != screen.end()) {
    auto nameText = screenText(found->second);
    if (!nameText) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(APMObject(*nameText))) {
      monitor().logWithLevel(4, 16004, "Received invalid screen name", *nameText);
      return false;
    }
    screenName = found->second;
  }
  // Both required values are converted before the first write, so every false return leaves the
  // event unchanged.
  APMValuePtr classValue = APMValue::valueFromObject(screenClass->second);
  APMValuePtr idValue = APMValue::valueFromObject(id);
  if (!classValue || !idValue) return false;
  parameters_[kScreenClassKey] = classValue;
  parameters_[kScreenIdKey] = idValue;
  if (screenName) {
    if (APMValuePtr nameValue = APMValue::valueFromObject(*screenName)) {
      parameters_[kScreenNameKey] = nameValue;
    }
  }
  return true;
}

// The origin has no field of its own here: it goes out as the "_o" parameter, from which
// initWithEventProto restores it.
std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto proto = APMPBEvent::initWithMessageInfo();
  NanoSetString(proto.get(), APMPBEvent::kName, name_);
  if (previousTimestamp_ > kDoubleEpsilon) {
    NanoSetInt64(proto.get(), APMPBEvent::kPreviousTimestampMillis,
                 APMMillisecondsFromSeconds(previousTimestamp_).value_or(0));
  }
  // initWithOrigin refuses times without a millisecond value, so the 0 is only a fallback.
  NanoSetInt64(proto.get(), APMPBEvent::kTimestampMillis,
               APMMillisecondsFromSeconds(timestamp_).value_or(0));
  std::vector<NanoObject> params;
  params.reserve(parameters_.size());
  for (const auto& [key, value] : parameters_) {
    auto param = APMPBEventParam::initWithMessageInfo();
    NanoSetString(param.get(), APMPBEventParam::kName, key);
    if (value && value->isDouble()) {
      NanoSetDouble(param.get(), APMPBEventParam::kDoubleValue, value->doubleValue());
    } else if (value && value->isInt64()) {
      NanoSetInt64(param.get(), APMPBEventParam::kIntValue, value->int64Value());
    } else if (auto text = value ? value->stringValue() : std::nullopt) {
      NanoSetString(param.get(), APMPBEventParam::kStringValue, *text);
    } else {
      // A parameter without a usable value is left out and the rest of the event is still encoded.
      monitor().logWithLevel(1, 16005, "Invalid event param value. Event name, param name",
                             APMEventNameDescription(name_), APMParameterNameDescription(key));
      continue;
    }
    params.emplace_back(std::move(param));
  }
  NanoSetRepeated(proto.get(), APMPBEvent::kParams, params);
  return proto;
}

namespace {

// Seven bits per byte, lowest first, with the high bit set on all but the last byte: 300 becomes
// 0xAC 0x02. A negative int64 cast to unsigned takes ten bytes.
void appendVarint(os::Data& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The key is a single byte, which suffices for field numbers up to 15.
void appendLengthDelimited(os::Data& out, uint8_t key, std::string_view bytes) {
  out.push_back(key);
  appendVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Writes the bytes by hand instead of building a message. The event name is not among them, so it
// cannot be recovered from this encoding alone. The choice of value type and the skipping of bad
// values must stay in step with protoEvent.
os::Data APMEvent::storedEncoding() const {
  // Wire keys: Event.params (1, message), Event.timestamp_millis (3, varint),
  // Event.previous_timestamp_millis (4, varint); EventParam.name (1, string),
  // .string_value (2, string), .int_value (3, varint), .double_value (5,
  // fixed64). Fields go in tag order, as the message encoder writes them.
  os::Data out;
  // A rough guess to save reallocations; longer contents still fit, as the vector grows.
  out.reserve(16 + parameters_.size() * 32);
  // Lives outside the if chain because the text is fetched while measuring and used again while
  // writing.
  std::optional<std::string> text;
  for (const auto& [key, value] : parameters_) {
    // A wire key is the field number times 8 plus the wire type, so 0x29 is field 5 as fixed64.
    // Zero never reaches the writing step, since a bad value continues first.
    uint8_t valueKey = 0;
    size_t valueSize = 0;
    if (value && value->isDouble()) {
      valueKey = 0x29;
      valueSize = 8;
    } else if (value && value->isInt64()) {
      valueKey = 0x18;
      valueSize = NanoVarintLength(static_cast<uint64_t>(value->int64Value()));
    } else if ((text = value ? value->stringValue() : std::nullopt)) {
      valueKey = 0x12;
      valueSize = NanoVarintLength(text->size()) + text->size();
    } else {
      monitor().logWithLevel(1, 16005, "Invalid event param value. Event name, param name",
                             APMEventNameDescription(name_), APMParameterNameDescription(key));
      continue;
    }
    // The length precedes the contents, so it must be computed exactly before writing; a mismatch
    // would garble everything after it. For "_c" = 1 it is 1 + 1 + 2 + 1 + 1 = 6, and the bytes
    // are 0A 06 0A 02 5F 63 18 01.
    const size_t paramSize = 1 + NanoVarintLength(key.size()) + key.size() + 1 + valueSize;
    out.push_back(0x0A);
    appendVarint(out, paramSize);
    appendLengthDelimited(out, 0x0A, key);
    if (valueKey == 0x29) {
      double number = value->doubleValue();
      uint64_t bits;
      // Copies the bit pattern without a numeric conversion; the shifts below then write the low
      // byte first on any host.
      std::memcpy(&bits, &number, sizeof bits);
      out.push_back(valueKey);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    } else if (valueKey == 0x18) {
      out.push_back(valueKey);
      appendVarint(out, static_cast<uint64_t>(value->int64Value()));
    } else {
      appendLengthDelimited(out, valueKey, *text);
    }
  }
  out.push_back(0x18);
  appendVarint(out, static_cast<uint64_t>(APMMillisecondsFromSeconds(timestamp_).value_or(0)));
  // Uses the same cutoff as protoEvent, so both encodings agree on when the field is absent.
  if (previousTimestamp_ > kDoubleEpsilon) {
    out.push_back(0x20);
    appendVarint(out,
                 static_cast<uint64_t>(APMMillisecondsFromSeconds(previousTimestamp_).value_or(0)));
  }
  return out;
}

// Turns milliseconds back into seconds (1500 becomes 1.5), lifts the origin out of the parameters
// and hands everything to initWithOrigin as a non-public event. Stored data is therefore checked
// again and may be refused.
std::shared_ptr<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  std::string name = NanoGetString(&proto, APMPBEvent::kName).value_or("");
  double timestamp =
      static_cast<double>(NanoGetInt64(&proto, APMPBEvent::kTimestampMillis)) / 1000.0;
  double previous =
      static_cast<double>(NanoGetInt64(&proto, APMPBEvent::kPreviousTimestampMillis)) / 1000.0;
  std::string origin;
  APMObjectMap parameters;
  for (const auto& param : APMPBRepeatedMessages<APMPBEventParam>(&proto, APMPBEvent::kParams)) {
    auto paramName = NanoGetString(param.get(), APMPBEventParam::kName);
    if (!paramName) {
      monitor().logWithLevel(1, 15000, "Ignoring parameter. Parameter name is nil. Event name",
                             APMEventNameDescription(name));
      continue;
    }
    if (*paramName == kOriginKey) {
      auto text = NanoGetString(param.get(), APMPBEventParam::kStringValue);
      // An origin that is not a string refuses the whole event, while other unusable parameters
      // are only skipped.
      if (!text) {
        monitor().logWithLevel(
            1, 15001,
            "Cannot create an event from event proto. Origin parameter is not a string. Event name",
            APMEventNameDescription(name));
        return nullptr;
      }
      origin = *text;
      continue;
    }
    APMValuePtr value;
    // The order matters if several fields are set: a string wins over an integer, and an integer
    // over a double.
    if (auto text = NanoGetString(param.get(), APMPBEventParam::kStringValue)) {
      value = stringValue(*text);
    } else if (NanoHasField(param.get(), APMPBEventParam::kIntValue)) {
      value = integerValue(NanoGetInt64(param.get(), APMPBEventParam::kIntValue));
    } else if (NanoHasField(param.get(), APMPBEventParam::kDoubleValue)) {
      value = APMValue::initWithDouble(NanoGetDouble(param.get(), APMPBEventParam::kDoubleValue));
    } else {
      monitor().logWithLevel(4, 15002,
                             "Unknown event parameter type from converting an event proto into "
                             "APMEvent instance. Event param name",
                             APMParameterNameDescription(*paramName));
      continue;
    }
    // When a name occurs twice, the later parameter wins.
    parameters[*paramName] = APMObject(value);
  }
  return initWithOrigin(origin, false, name, timestamp, previous, parameters);
}
