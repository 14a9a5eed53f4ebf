/*
 * Filters and normalizes event attributes into one dictionary. The constructor and the boolean and
 * price methods all go through addAttribute(), which checks for null, then the entry count, the
 * key type and the value type, and only then cuts and stores. setRawDictionary() bypasses these
 * checks.
 */
#include "DurudirKit/ANSAttributeDictionary.h"

#include <cmath>

#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSTextUtils.h"

ANSAttributeDictionary::ANSAttributeDictionary(const std::optional<os::Dictionary>& dictionary) {
  if (!dictionary) return;
  for (const auto& [key, value] : *dictionary) addAttribute(value, os::Value(key));
}

std::string ANSAttributeDictionary::description() const {
  return os::Value(rawDictionary_).description();
}

void ANSAttributeDictionary::addAttribute(const os::Value& value, const os::Value& key) {
  if (value.isNull() || key.isNull()) return;
  // Tested before the types and before looking the key up: with 21 entries held, even a NaN for a
  // present key stops here and removes nothing.
  if (rawDictionary_.size() >= kMaximumEntries) {
    ANSLogger::systemLog("[Durudir] Maximum number of Event attributes exceeded. Ignoring entry " +
                         (key.isString() ? *key.getString() : key.description()) + ":" +
                         value.description());
    return;
  }
  if (!key.isString()) {
    ANSLogger::systemLog(
        "[Durudir] Event attribute keys must be of type NSString. Ignoring entry " +
        key.description() + ":" + value.description());
    return;
  }
  if (!validAttributeValue(value)) {
    ANSLogger::systemLog(
        "[Durudir] Event attribute values must be of type NSString or NSNumber. Ignoring entry " +
        *key.getString() + ":" + value.description());
    return;
  }
  // The cut key is the one stored, so two long keys that share their first 100 units name the same
  // entry and the later value wins.
  const std::string cutKey = truncateString(*key.getString());
  os::Value serialized = serializeAttributeValue(value);
  // Past the type check, only a NaN or infinite number gets here as null; erasing keeps an
  // outdated value from being sent under this key.
  if (serialized.isNull()) {
    rawDictionary_.erase(cutKey);
  } else {
    rawDictionary_[cutKey] = std::move(serialized);
  }
}

void ANSAttributeDictionary::addBooleanAttribute(std::optional<bool> value,
                                                 const std::string& key) {
  addAttribute(serializeSuccess(value), os::Value(truncateString(key)));
}

void ANSAttributeDictionary::addPriceAttribute(const std::optional<ANSDecimal>& price,
                                               const std::string& key) {
  // An absent or too large price becomes a null value, which addAttribute() ignores: an earlier
  // price under the key stays, unlike with a NaN.
  const auto micros = serializePriceToMicros(price);
  addAttribute(micros ? micros->value() : os::Value(), os::Value(truncateString(key)));
}

bool ANSAttributeDictionary::validAttributeValue(const os::Value& value) {
  return value.isNumber() || value.isBool() || value.isString();
}

os::Value ANSAttributeDictionary::serializeAttributeValue(const os::Value& value) {
  if (value.isString()) return os::Value(truncateString(*value.getString()));
  if (value.isNumber() || value.isBool()) return serializeNumber(value);
  return os::Value();
}

std::string ANSAttributeDictionary::truncateString(const std::string& text) {
  // Counted in UTF-16 units, not bytes: 99 letters and one emoji of two units make 101, so the
  // emoji is dropped whole and 99 units remain.
  const size_t length = ANSTextUtils::utf16Length(text);
  if (length > kMaximumLength) {
    ANSLogger::systemLog(
        "[Durudir] Maximum length for an Event attributes exceeded. Truncating to 100 "
        "characters.");
  }
  return ANSTextUtils::utf16Prefix(text, kMaximumLength);
}

os::Value ANSAttributeDictionary::serializeSuccess(std::optional<bool> success) {
  if (!success) return os::Value();
  return os::Value(*success ? "true" : "false");
}

std::optional<ANSDecimal> ANSAttributeDictionary::serializePriceToMicros(
    const std::optional<ANSDecimal>& price) {
  if (!price) return std::nullopt;
  // Dividing the maximum first lets the comparison run without overflow; a price that passes can
  // be multiplied by a million, as 4.99 becomes 4990000.
  const ANSDecimal limit = ANSDecimal::maximum().dividedByPowerOf10(6);
  if (*price > limit) {
    ANSLogger::systemLog(
        "[Durudir] Maximum value for a price attribute exceeded. Ignoring price attribute with "
        "value: " +
        price->description());
    return std::nullopt;
  }
  return price->multipliedByPowerOf10(6);
}

os::Value ANSAttributeDictionary::serializeNumber(const os::Value& number) {
  if (number.isNull()) return os::Value();
  // Neither NaN nor an infinity can be written: such a number adds nothing.
  if (number.type() == os::Value::Type::Double && !std::isfinite(number.asDouble()))
    return os::Value();
  return number;
}
