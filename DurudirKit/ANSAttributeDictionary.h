// ANSAttributeDictionary: the attributes of one event, validated as they are
// added: string keys, string or number values, at most 21 entries, keys and
// texts cut to 100 characters (UTF-16 units, never inside a character),
// prices in micro-units, booleans as "true"/"false".
//
// What a caller may rely on:
//  - Refused entries are dropped with a system-log line naming key then
//    value; nothing is reported to the caller and the other entries stay.
//  - A null value (or key) adds nothing and logs nothing. A NaN number
//    removes the key if it was present.
//  - An entry is added only while fewer than 21 are held, so a new value
//    for a present key is refused too once 21 are held.
#pragma once

#include <optional>
#include <string>

#include "DurudirKit/ANSDecimal.h"
#include "os/foundation/Value.h"

class ANSAttributeDictionary {
 public:
  ANSAttributeDictionary() = default;
  explicit ANSAttributeDictionary(const std::optional<os::Dictionary>& dictionary);

  std::string description() const;
  const os::Dictionary& dictionaryRepresentation() const { return rawDictionary_; }

  void addAttribute(const os::Value& value, const os::Value& key);
  void addBooleanAttribute(std::optional<bool> value, const std::string& key);
  void addPriceAttribute(const std::optional<ANSDecimal>& price, const std::string& key);

  static bool validAttributeValue(const os::Value& value);
  static os::Value serializeAttributeValue(const os::Value& value);
  static std::string truncateString(const std::string& text);
  static os::Value serializeSuccess(std::optional<bool> success);
  static std::optional<ANSDecimal> serializePriceToMicros(const std::optional<ANSDecimal>& price);
  static os::Value serializeNumber(const os::Value& number);

  const os::Dictionary& rawDictionary() const { return rawDictionary_; }
  void setRawDictionary(os::Dictionary dictionary) { rawDictionary_ = std::move(dictionary); }

  static constexpr size_t kMaximumEntries = 21;
  static constexpr size_t kMaximumLength = 100;

 private:
  os::Dictionary rawDictionary_;
};
