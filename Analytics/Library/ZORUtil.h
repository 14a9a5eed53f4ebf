// ZORUtil: the value conversions and descriptions the tracker's classes share.
//
//  - valueForNumber(): a number's decimal text as the platform's number
//    objects write it (integers exactly, doubles in their shortest form,
//    booleans "1"/"0"); anything else, null included, the explicit null.
//  - valueForString(): the string, or the explicit null for anything else.
//  - descriptionFromException(): the exception's description cut at 150
//    UTF-16 units (ZORExceptionParser); nullopt for none.
//  - descriptionFromError(): "<domain> <code>: <localized description>".
//  - isSendableParameterValue(), acceptParameterValue(),
//    acceptParameterValues(): a hit parameter keeps a string, a number or
//    boolean (sent as its decimal text) and the explicit null (unset). Any
//    other value (array, dictionary, date, data) has no text on the wire: it
//    becomes the explicit null, with the warning "Unexpected value type:
//    <class> for <name>; the parameter is sent as unset".
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class ZORUtil {
 public:
  ZORUtil() = delete;
  static std::optional<std::string> descriptionFromException(const os::Exception* exception);
  static std::optional<std::string> descriptionFromError(const os::ErrorPtr& error);
  static os::Value valueForNumber(const os::Value& number);
  static os::Value valueForString(const os::Value& string);
  // The decimal text of a number value ("" for anything that is not one).
  static std::string numberString(const os::Value& number);
  static bool isSendableParameterValue(const os::Value& value);
  // The value itself when sendable, else the explicit null and the warning.
  static os::Value acceptParameterValue(const std::string& name, const os::Value& value);
  // Every entry of the dictionary, in place; false when one was changed.
  static bool acceptParameterValues(os::Dictionary& parameters);
};
