#include "DurudirKit/ANSCustomEvent.h"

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
