// ANSCustomEvent: a free-form event ("custom") with the caller's name and
// attributes. The raw attributes are kept exactly as given (the forwarding
// bridge reads them); the payload validates them afresh each time.
#pragma once

#include <optional>

#include "DurudirKit/ANSAttributeDictionary.h"
#include "DurudirKit/ANSEvent.h"

class ANSCustomEvent : public ANSEvent {
 public:
  ANSCustomEvent(std::string customEventName, std::optional<os::Dictionary> customAttributes);
  std::string name() const override { return "custom"; }
  os::Dictionary dictionaryRepresentation() const override;
  // Writes the JSON straight from the raw attributes when every one is kept
  // as it is (nothing cut, dropped or logged); otherwise as its base does.
  bool appendPayloadJSON(std::string& out) const override;
  ANSAttributeDictionary attributesDictionary() const;
  std::string description() const override;
  const std::string& customEventName() const { return customEventName_; }
  const std::optional<os::Dictionary>& customAttributes() const { return customAttributes_; }
  void setCustomAttributes(std::optional<os::Dictionary> attributes) {
    customAttributes_ = std::move(attributes);
  }

 private:
  std::string customEventName_;
  std::optional<os::Dictionary> customAttributes_;
};
