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
//  - makeStorableText(): every name and text value of a hit's parameters as
//    the hit store keeps them: well-formed UTF-8 (an invalid byte becomes
//    U+FFFD) without NUL (the archive holds none; each becomes U+FFFD). What
//    it changes goes into a ZORParameterChanges.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

// What was done to a hit's parameters so that the store keeps them and the
// wire carries them, per parameter (under the name it is sent with): why,
// and how it goes out instead. say() writes one warning per parameter,
// "Parameter <name> of <hit> <why>[, and <why>]; <how>[; <how>]", naming
// the hit by ZORHitUtil::hitName().
class ZORParameterChanges {
 public:
  void add(const std::string& name, std::string why, std::string how);
  bool empty() const { return changes_.empty(); }
  void say(const os::Dictionary& parameters) const;

 private:
  struct Change {
    std::vector<std::string> why, how;
  };
  std::map<std::string, Change> changes_;
};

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
  static void makeStorableText(os::Dictionary& parameters, ZORParameterChanges& changes);
};
