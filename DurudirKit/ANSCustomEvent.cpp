#include "DurudirKit/ANSCustomEvent.h"

#include <cmath>
#include <typeinfo>

#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"

ANSCustomEvent::ANSCustomEvent(std::string customEventName,
                               std::optional<os::Dictionary> customAttributes)
    : customEventName_(std::move(customEventName)),
      customAttributes_(std::move(customAttributes)) {}

ANSAttributeDictionary ANSCustomEvent::attributesDictionary() const {
  return ANSAttributeDictionary(customAttributes_);
}

os::Dictionary ANSCustomEvent::dictionaryRepresentation() const {
  return os::Dictionary{
      {kANSEventIdentifierKey, identifier()},
      {"custom_type", customEventName_},
      {kANSCustomAttributesKey, attributesDictionary().dictionaryRepresentation()}};
}

std::string ANSCustomEvent::description() const {
  return "<ANSCustomEvent: " + customEventName_ + "\n" + attributesDictionary().description() + ">";
}

namespace {
// True when the attribute dictionary keeps this entry exactly as given, so
// the payload's JSON can be written from it directly: a string key and a
// string (both valid UTF-8, neither longer than the limit, which no UTF-8
// text of that many bytes is) or a finite number or boolean.
bool keptAsGiven(const std::string& key, const os::Value& value) {
  constexpr size_t limit = ANSAttributeDictionary::kMaximumLength;
  if (key.size() > limit || !os::Strings::isValidUTF8(key)) return false;
  switch (value.type()) {
    case os::Value::Type::String:
      return value.getString()->size() <= limit && os::Strings::isValidUTF8(*value.getString());
    case os::Value::Type::Boolean:
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
      return true;
    case os::Value::Type::Double:
      return std::isfinite(value.asDouble());
    default:
      return false;
  }
}
}  // namespace

bool ANSCustomEvent::appendPayloadJSON(std::string& out) const {
  // A subclass may describe itself otherwise.
  if (typeid(*this) != typeid(ANSCustomEvent)) return ANSEvent::appendPayloadJSON(out);
  if (!os::Strings::isValidUTF8(customEventName_)) return ANSEvent::appendPayloadJSON(out);
  // Written in one walk over the attributes, the keys in the order the
  // dictionary keeps them; the first one not kept as given sends the whole
  // payload the general way instead.
  const size_t start = out.size();
  const auto general = [&] {
    out.resize(start);
    return ANSEvent::appendPayloadJSON(out);
  };
  out += "{\"custom_attributes\":{";
  if (customAttributes_) {
    size_t kept = 0;
    for (const auto& [key, value] : *customAttributes_) {
      if (value.isNull()) continue;  // adds nothing, says nothing
      if (++kept > ANSAttributeDictionary::kMaximumEntries || !keptAsGiven(key, value))
        return general();
      if (kept > 1) out += ',';
      os::JSON::appendQuoted(out, key);
      out += ':';
      // A string is checked already; the rest is a number or a boolean.
      if (const std::string* text = value.getString()) {
        os::JSON::appendQuoted(out, *text);
      } else if (!os::JSON::append(out, value, {.fragmentsAllowed = true})) {
        return general();
      }
    }
  }
  out += "},\"custom_type\":";
  os::JSON::appendQuoted(out, customEventName_);
  out += ",\"eventId\":";
  os::JSON::appendQuoted(out, identifier());
  out += '}';
  return true;
}
