// ANSPredefinedEvent: one of the twelve predefined user actions
// ("predefined"), with its predefined attributes (added by the factory, in
// a fixed order) and the caller's custom attributes (validated at
// creation). An absent argument leaves its key out.
#pragma once

#include <memory>
#include <optional>

#include "DurudirKit/ANSAttributeDictionary.h"
#include "DurudirKit/ANSEvent.h"

// The factories are the usual way in, since make() is private. An event constructed directly has
// an empty type name and two empty attribute sets until the setters are used.
class ANSPredefinedEvent : public ANSEvent {
 public:
  using Text = std::optional<std::string>;
  using Attributes = std::optional<os::Dictionary>;
  using Ptr = std::shared_ptr<ANSPredefinedEvent>;

  // The same for all twelve actions. Which one it was stands in predefinedEventName_ and goes out
  // as "predefined_type".
  std::string name() const override { return "predefined"; }
  os::Dictionary dictionaryRepresentation() const override;
  std::string description() const override;

  const std::string& predefinedEventName() const { return predefinedEventName_; }
  // Changes the type alone: attributes a factory has already added stay, even if they belong to
  // another action.
  void setPredefinedEventName(std::string name) { predefinedEventName_ = std::move(name); }
  const ANSAttributeDictionary& predefinedAttributes() const { return predefinedAttributes_; }
  // Gives write access to the set itself, so attributes can still be added after the factory has
  // returned.
  ANSAttributeDictionary& predefinedAttributes() { return predefinedAttributes_; }
  const ANSAttributeDictionary& customAttributes() const { return customAttributes_; }
  // Replaces the whole set and merges nothing. It takes an ANSAttributeDictionary, whereas the
  // factories take a raw dictionary and build one from it.
  void setCustomAttributes(ANSAttributeDictionary attributes) {
    customAttributes_ = std::move(attributes);
  }

  static Ptr signUpEventWithMethod(const Text& method, std::optional<bool> success,
                                   const Attributes& customAttributes);
  static Ptr loginEventWithMethod(const Text& method, std::optional<bool> success,
                                  const Attributes& customAttributes);
  static Ptr shareEventWithMethod(const Text& method, const Text& contentName,
                                  const Text& contentType, const Text& contentId,
                                  const Attributes& customAttributes);
  static Ptr inviteEventWithMethod(const Text& method, const Attributes& customAttributes);
  // Pass nullopt for whatever is unknown; no argument is required for the event to be created.
  static Ptr purchaseEventWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                    std::optional<bool> success, const Text& itemName,
                                    const Text& itemType, const Text& itemId,
                                    const Attributes& customAttributes);
  static Ptr levelStartEventWithLevelName(const Text& levelName,
                                          const Attributes& customAttributes);
  // The success flag and the score are independent, so a level can end with either, both or
  // neither.
  static Ptr levelEndEventWithLevelName(const Text& levelName,
                                        const std::optional<os::Value>& score,
                                        std::optional<bool> success,
                                        const Attributes& customAttributes);
  static Ptr addToCartEventWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                     const Text& itemName, const Text& itemType, const Text& itemId,
                                     const Attributes& customAttributes);
  // itemCount is an optional value and not an integer, which lets an unknown count differ from
  // zero.
  static Ptr startCheckoutEventWithPrice(const std::optional<ANSDecimal>& totalPrice,
                                         const Text& currency,
                                         const std::optional<os::Value>& itemCount,
                                         const Attributes& customAttributes);
  static Ptr ratingEventWithRating(const std::optional<os::Value>& rating, const Text& contentName,
                                   const Text& contentType, const Text& contentId,
                                   const Attributes& customAttributes);
  static Ptr contentViewEventWithName(const Text& contentName, const Text& contentType,
                                      const Text& contentId, const Attributes& customAttributes);
  // Even without a query an event is returned, never null; it then has no "query" attribute.
  static Ptr searchEventWithQuery(const Text& query, const Attributes& customAttributes);

 private:
  // Kept private so that the type names stay within the factories.
  static Ptr make(const std::string& name, const Attributes& customAttributes);
  // The argument's type selects the overload: optional text is wrapped in a value first, an
  // optional value is handed on directly.
  void addPlain(const Text& value, const std::string& key);
  void addPlain(const std::optional<os::Value>& value, const std::string& key);

  std::string predefinedEventName_;
  // Filled after construction, by the factories or through the non-const accessor.
  ANSAttributeDictionary predefinedAttributes_;
  // Kept apart from the predefined set, so both may use the same key, such as "method", without a
  // clash.
  ANSAttributeDictionary customAttributes_;
};
