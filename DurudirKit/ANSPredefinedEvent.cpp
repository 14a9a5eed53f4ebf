/*
 * Builds predefined events through one factory per action and turns them into dictionaries. A
 * factory calls make(), which sets the type name and the custom attributes, and then adds its own
 * attributes to the still empty predefined set. Plain values go through addPlain, which skips
 * absent ones; flags and prices go as optionals to the attribute dictionary's own methods. The two
 * attribute sets stay separate up to the output, so a custom key cannot overwrite a predefined
 * one.
 */
#include "DurudirKit/ANSPredefinedEvent.h"

// The two attribute sets are nested under keys of their own, and both keys are written even when a
// set is empty.
os::Dictionary ANSPredefinedEvent::dictionaryRepresentation() const {
  return os::Dictionary{
      {kANSEventIdentifierKey, identifier()},
      {"predefined_type", predefinedEventName_},
      {kANSCustomAttributesKey, customAttributes_.dictionaryRepresentation()},
      {"predefined_attributes", predefinedAttributes_.dictionaryRepresentation()}};
}

std::string ANSPredefinedEvent::description() const {
  return "<ANSPredefinedEvent: " + predefinedEventName_ + "\n" +
         predefinedAttributes_.description() + "\n" + customAttributes_.description() + ">";
}

// Shared start of the factories. The type string given here ends up as "predefined_type", so
// changing one changes the recorded data.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::make(const std::string& name,
                                                 const Attributes& customAttributes) {
  auto event = std::make_shared<ANSPredefinedEvent>();
  event->predefinedEventName_ = name;
  event->customAttributes_ = ANSAttributeDictionary(customAttributes);
  event->predefinedAttributes_ = ANSAttributeDictionary();
  return event;
}

// Tests for presence, not for content: an empty string is still passed on as an attribute.
void ANSPredefinedEvent::addPlain(const Text& value, const std::string& key) {
  if (value) predefinedAttributes_.addAttribute(os::Value(*value), os::Value(key));
}

// For values that need not be text, such as a score or a count. They are passed on as they came,
// without conversion to a string.
void ANSPredefinedEvent::addPlain(const std::optional<os::Value>& value, const std::string& key) {
  if (value) predefinedAttributes_.addAttribute(*value, os::Value(key));
}

// The flag has three states: true, false and not given. It goes on as an optional, so that "not
// given" is not turned into false here.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::signUpEventWithMethod(
    const Text& method, std::optional<bool> success, const Attributes& customAttributes) {
  auto e = make("sign_up", customAttributes);
  e->addPlain(method, "method");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

// Uses the same attribute keys as sign_up; the type name alone tells the two apart.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::loginEventWithMethod(
    const Text& method, std::optional<bool> success, const Attributes& customAttributes) {
  auto e = make("login", customAttributes);
  e->addPlain(method, "method");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

// The method is how something was shared, and the three content keys say what. The content keys
// are the same as in rating and content_view, so a rename has to be made in all three.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::shareEventWithMethod(
    const Text& method, const Text& contentName, const Text& contentType, const Text& contentId,
    const Attributes& customAttributes) {
  auto e = make("share", customAttributes);
  e->addPlain(method, "method");
  e->addPlain(contentName, "content_name");
  e->addPlain(contentType, "content_type");
  e->addPlain(contentId, "content_id");
  return e;
}

ANSPredefinedEvent::Ptr ANSPredefinedEvent::inviteEventWithMethod(
    const Text& method, const Attributes& customAttributes) {
  auto e = make("invite", customAttributes);
  e->addPlain(method, "method");
  return e;
}

// Price and currency are independent here: with no price and the currency "EUR", "currency" is
// still added. A purchase without an item name simply lacks "item_name".
ANSPredefinedEvent::Ptr ANSPredefinedEvent::purchaseEventWithPrice(
    const std::optional<ANSDecimal>& price, const Text& currency, std::optional<bool> success,
    const Text& itemName, const Text& itemType, const Text& itemId,
    const Attributes& customAttributes) {
  auto e = make("purchase", customAttributes);
  e->predefinedAttributes_.addPriceAttribute(price, "item_price");
  e->addPlain(currency, "currency");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  e->addPlain(itemName, "item_name");
  e->addPlain(itemType, "item_type");
  e->addPlain(itemId, "item_id");
  return e;
}

ANSPredefinedEvent::Ptr ANSPredefinedEvent::levelStartEventWithLevelName(
    const Text& levelName, const Attributes& customAttributes) {
  auto e = make("level_start", customAttributes);
  e->addPlain(levelName, "level_name");
  return e;
}

// The score is a general value and the level name is text, so the two calls pick different
// addPlain overloads.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::levelEndEventWithLevelName(
    const Text& levelName, const std::optional<os::Value>& score, std::optional<bool> success,
    const Attributes& customAttributes) {
  auto e = make("level_end", customAttributes);
  e->addPlain(levelName, "level_name");
  e->addPlain(score, "score");
  e->predefinedAttributes_.addBooleanAttribute(success, "success");
  return e;
}

// Takes the attributes of a purchase except the success flag, under the same key names.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::addToCartEventWithPrice(
    const std::optional<ANSDecimal>& price, const Text& currency, const Text& itemName,
    const Text& itemType, const Text& itemId, const Attributes& customAttributes) {
  auto e = make("add_to_cart", customAttributes);
  e->predefinedAttributes_.addPriceAttribute(price, "item_price");
  e->addPlain(currency, "currency");
  e->addPlain(itemName, "item_name");
  e->addPlain(itemType, "item_type");
  e->addPlain(itemId, "item_id");
  return e;
}

// The price is that of the whole cart, hence "total_price" and not the "item_price" of the events
// for a single item. The count is passed on unchecked, so its type is the caller's choice.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::startCheckoutEventWithPrice(
    const std::optional<ANSDecimal>& totalPrice, const Text& currency,
    const std::optional<os::Value>& itemCount, const Attributes& customAttributes) {
  auto e = make("start_checkout", customAttributes);
  e->predefinedAttributes_.addPriceAttribute(totalPrice, "total_price");
  e->addPlain(currency, "currency");
  e->addPlain(itemCount, "item_count");
  return e;
}

// No range is imposed on the rating at this point.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::ratingEventWithRating(
    const std::optional<os::Value>& rating, const Text& contentName, const Text& contentType,
    const Text& contentId, const Attributes& customAttributes) {
  auto e = make("rating", customAttributes);
  e->addPlain(rating, "rating");
  e->addPlain(contentName, "content_name");
  e->addPlain(contentType, "content_type");
  e->addPlain(contentId, "content_id");
  return e;
}

// Has the three content keys of share, without a method.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::contentViewEventWithName(
    const Text& contentName, const Text& contentType, const Text& contentId,
    const Attributes& customAttributes) {
  auto e = make("content_view", customAttributes);
  e->addPlain(contentName, "content_name");
  e->addPlain(contentType, "content_type");
  e->addPlain(contentId, "content_id");
  return e;
}

// The query is recorded exactly as passed, with no trimming or change of case.
ANSPredefinedEvent::Ptr ANSPredefinedEvent::searchEventWithQuery(
    const Text& query, const Attributes& customAttributes) {
  auto e = make("search", customAttributes);
  e->addPlain(query, "query");
  return e;
}
