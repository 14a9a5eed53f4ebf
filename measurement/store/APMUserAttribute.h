// APMUserAttribute: one user property as the engine keeps it: who set it
// (origin, not checked), its internal name, its value and when it was set
// (seconds since 1970), with its upload message.
//
// What a caller may rely on:
//  - initWithOrigin() answers null unless the name passes the internal
//    user-property name rule and the value the internal value rule (strings
//    of 1 to 36 code points, 1 to 256 for "_id"; numbers always pass), and
//    unless the set time in milliseconds is finite and within the 64-bit
//    range (logged, 35004); the validators log their own refusals.
//  - The object never changes after construction.
//  - protoUserAttribute() is a new message with the name, exactly one value
//    field (double, else integer, else string) and the set time in
//    milliseconds, truncated toward zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMPBUserAttribute.h"
#include "measurement/store/APMValue.h"

class APMUserAttribute {
 public:
  static std::shared_ptr<APMUserAttribute> initWithOrigin(std::string_view origin,
                                                          std::string_view name, APMValuePtr value,
                                                          double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const APMValuePtr& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  // The name is not empty and does not begin with "_".
  bool isPublic() const;
  std::shared_ptr<APMPBUserAttribute> protoUserAttribute() const;

  APMUserAttribute(std::string origin, std::string name, APMValuePtr value, double lastSetTimestamp)
      : origin_(std::move(origin)),
        name_(std::move(name)),
        value_(std::move(value)),
        lastSetTimestamp_(lastSetTimestamp) {}

 private:
  std::string origin_;
  std::string name_;
  APMValuePtr value_;
  double lastSetTimestamp_;
};

// Seconds to whole milliseconds, truncated toward zero; nothing when the
// result is not finite or does not fit a signed 64-bit integer.
std::optional<int64_t> APMMillisecondsFromSeconds(double seconds);
