/*
 * Turns the kit's events into calls on an engine class found at run time. logEvent() sorts an
 * event by its type: a custom event only has its names sanitised, while a predefined one has its
 * name mapped first, because the mapped name then picks the parameter table and the adjustments
 * that follow. Custom attributes are merged in last and give way to a mapped parameter of the same
 * key. The engine function is bound once, in the constructor; while it is empty, the logging
 * methods return without doing anything. The mapping and sanitising functions are static and touch
 * no member.
 */
#include "DurudirKit/ANSRudivozeAnalyticsBridge.h"

#include <algorithm>

#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSPredefinedEvent.h"
#include "DurudirKit/ANSTextUtils.h"

namespace {
constexpr const char* kOrigin = "fab";
// Begins with a letter and matches none of the reserved prefixes or names below, so
// sanitizeKeyName() can test for them one after the other and still add it at most once.
constexpr const char* kPrefix = "dezudo_";
// Counted in UTF-16 code units, as ANSTextUtils::utf16Prefix() counts, with kPrefix included: a
// prefixed name keeps at most 33 units of its own text.
constexpr size_t kMaximumNameLength = 40;

// The tables here are never destroyed: the kit's threads may still bridge
// events while the process exits.
const std::map<std::string, std::string>& eventNameMap() {
  // Each name on the right must also be a key of parameterMaps(); without a table there, the
  // event's predefined attributes would be left out of what is sent.
  static const auto* map =
      new std::map<std::string, std::string>{{"content_view", "select_content"},
                                             {"share", "share"},
                                             {"sign_up", "sign_up"},
                                             {"login", "login"},
                                             {"search", "search"},
                                             {"purchase", "ecommerce_purchase"},
                                             {"add_to_cart", "add_to_cart"},
                                             {"start_checkout", "begin_checkout"},
                                             {"level_start", "level_start"},
                                             {"level_end", "level_end"},
                                             {"invite", "invite"},
                                             {"rating", "rate_content"}};
  return *map;
}

// The outer key is the engine's event name, after eventNameMap(); the inner maps lead from the
// kit's attribute to the engine's parameter. One attribute can have different targets:
// "item_price" becomes "value" in a purchase but "price" in "add_to_cart".
const std::map<std::string, std::map<std::string, std::string>>& parameterMaps() {
  static const auto* maps = new std::map<std::string, std::map<std::string, std::string>>{
      {"select_content",
       {{"content_type", "content_type"},
        {"content_id", "item_id"},
        {"content_name", "item_name"}}},
      {"share",
       {{"content_type", "content_type"},
        {"content_id", "item_id"},
        {"content_name", "item_name"},
        {"method", "method"}}},
      {"sign_up", {{"method", "method"}, {"success", "success"}}},
      {"login", {{"method", "method"}, {"success", "success"}}},
      {"search", {{"query", "search_term"}}},
      {"ecommerce_purchase",
       {{"currency", "currency"},
        {"item_price", "value"},
        {"success", "success"},
        {"item_type", "item_category"},
        {"item_id", "item_id"},
        {"item_name", "item_name"}}},
      {"add_to_cart",
       {{"item_type", "item_category"},
        {"item_id", "item_id"},
        {"item_name", "item_name"},
        {"item_price", "price"},
        {"currency", "currency"}}},
      {"begin_checkout",
       {{"currency", "currency"}, {"total_price", "value"}, {"item_count", "quantity"}}},
      {"rate_content",
       {{"rating", "rating"},
        {"content_type", "content_type"},
        {"content_id", "item_id"},
        {"content_name", "item_name"}}},
      {"level_start", {{"level_name", "level_name"}}},
      {"level_end", {{"level_name", "level_name"}, {"score", "score"}, {"success", "success"}}},
      {"invite", {{"method", "method"}}}};
  return *maps;
}

// Decodes one UTF-8 character at text[i]; answers its code point and size
// (an invalid byte is taken as itself, one byte long).
uint32_t decodeAt(const std::string& text, size_t i, size_t& size) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // not read past it and falls through to the one-byte case.
  auto cont = [&](size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    size = 4;
    return ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    size = 3;
    return ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
  }
  // 0xC0 and 0xC1 are left out because they could only start an overlong form. For 0xC3 0xA9 the
  // result is (0x03 << 6) | 0x29 = 0xE9, size 2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    size = 2;
    return ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
  }
  size = 1;
  return c;
}

// A mark counts as neither letter nor digit, so sanitizeKeyName() replaces it: "e", U+0301, "a"
// comes out as "e_a".
bool isCombiningMark(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

bool isDigit(uint32_t cp) {
  return cp >= '0' && cp <= '9';
}

// Letters: ASCII letters, and outside ASCII every character that is not
// punctuation, a symbol, a space, a combining mark or a private/special
// code point.
bool isLetter(uint32_t cp) {
  // ASCII digits are not letters here, which is why a name that begins with one gets the prefix
  // although isAlnum() keeps the digit.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (isCombiningMark(cp)) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates, private use
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;
  if (cp >= 0x1F000) return false;  // emoji and symbols
  return true;
}

bool isAlnum(uint32_t cp) {
  return isLetter(cp) || isDigit(cp);
}

// rfind() with position 0 can only match at the very start, so the rest of the text is not
// searched.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}
}  // namespace

// The class is looked up only here, at construction: an engine registered later is not noticed by
// a bridge that already exists.
ANSRudivozeAnalyticsBridge::ANSRudivozeAnalyticsBridge()
    : ANSRudivozeAnalyticsBridge(os::runtime::lookUpClass(kRIRUzuvededuClassName)) {}

ANSRudivozeAnalyticsBridge::ANSRudivozeAnalyticsBridge(const os::runtime::Class& cls) {
  // Leaves logInternalEvent_ empty, which is the "forwarding is off" state that
  // hasRudivozeAnalytics() reports.
  if (!cls || !os::runtime::respondsTo(cls, kLogInternalEventSelector)) return;
  try {
    logInternalEvent_ =
        os::runtime::classMethod<RIRUzuvededuLogInternalEvent>(cls, kLogInternalEventSelector);
  } catch (const std::exception&) {
    // An engine whose operation has another shape cannot take our events.
    logInternalEvent_ = nullptr;
  }
}

// An event that is neither custom nor predefined is dropped silently.
void ANSRudivozeAnalyticsBridge::logEvent(const ANSEvent& event) {
  if (!logInternalEvent_) return;
  if (auto custom = dynamic_cast<const ANSCustomEvent*>(&event)) {
    logCustomEvent(*custom);
  } else if (auto predefined = dynamic_cast<const ANSPredefinedEvent*>(&event)) {
    logPredefinedEvent(*predefined);
  }
}

void ANSRudivozeAnalyticsBridge::logCustomEvent(const ANSCustomEvent& event) {
  // Tested again although logEvent() has done so, because this method is public and calling an
  // empty std::function throws.
  if (!logInternalEvent_) return;
  const std::string name = sanitizeEventName(event.customEventName());
  const os::Dictionary parameters = customParametersFromCustomAttributes(event.customAttributes());
  ANSLogger::sharedLogger()->log("Logging custom event to Rudivoze. <" + name + " " +
                                 os::Value(parameters).description() + ">");
  logInternalEvent_(kOrigin, name, parameters);
}

// The name has to be settled before the parameters, since it is the key by which their table is
// found. The log line shows the name and parameters as the engine gets them, not as the kit
// recorded them.
void ANSRudivozeAnalyticsBridge::logPredefinedEvent(const ANSPredefinedEvent& event) {
  if (!logInternalEvent_) return;
  const os::Dictionary& predefined = event.predefinedAttributes().dictionaryRepresentation();
  const std::string name =
      rudivozeEventNameForDurudirEventName(event.predefinedEventName(), predefined);
  const os::Dictionary parameters = rudivozeEventParametersForPredefinedAttributes(
      predefined, event.customAttributes().dictionaryRepresentation(), name);
  ANSLogger::sharedLogger()->log("Logging predefined event to Rudivoze. <" + name + " " +
                                 os::Value(parameters).description() + ">");
  logPredefinedEventToRudivozeWithEventName(name, parameters);
}

void ANSRudivozeAnalyticsBridge::logPredefinedEventToRudivozeWithEventName(
    const std::string& name, const os::Dictionary& parameters) {
  if (!logInternalEvent_) return;
  logInternalEvent_(kOrigin, name, parameters);
  // The second call carries the same parameters and comes after the "level_end" itself.
  if (name == "level_end") logInternalEvent_(kOrigin, "post_score", parameters);
}

std::string ANSRudivozeAnalyticsBridge::rudivozeEventNameForDurudirEventName(
    const std::string& name, const os::Dictionary& predefined) {
  const auto& map = eventNameMap();
  auto it = map.find(name);
  // Every predefined type is in the map; an unknown one passes unchanged.
  std::string mapped = it == map.end() ? name : it->second;
  // The check takes the mapped name, not the kit's: a "purchase" whose "success" is the text
  // "false" is first "ecommerce_purchase" and then "failed_ecommerce_purchase".
  if (shouldUseFailedEventName(mapped, predefined)) return failedEventName(mapped);
  return mapped;
}

bool ANSRudivozeAnalyticsBridge::shouldUseFailedEventName(const std::string& name,
                                                          const os::Dictionary& predefined) {
  if (!isFailableEvent(name)) return false;
  auto it = predefined.find("success");
  // Only the exact text "false" marks a failure. A missing attribute, another spelling or a value
  // that is not text leaves the name unchanged.
  return it != predefined.end() && it->second.isString() && *it->second.getString() == "false";
}

std::string ANSRudivozeAnalyticsBridge::failedEventName(const std::string& name) {
  return "failed_" + name;
}

// Expects engine names: "purchase" itself would answer false here, while "login" and "sign_up" are
// spelled alike in both vocabularies.
bool ANSRudivozeAnalyticsBridge::isFailableEvent(const std::string& name) {
  return name == "ecommerce_purchase" || name == "login" || name == "sign_up";
}

// The order matters: transformedBaseParameters() works on the engine's keys, so it must follow the
// extraction, and it must precede the merge so that it neither changes nor removes a custom
// attribute called "price" or "success".
os::Dictionary ANSRudivozeAnalyticsBridge::rudivozeEventParametersForPredefinedAttributes(
    const os::Dictionary& predefined, const os::Dictionary& custom, const std::string& name) {
  os::Dictionary base = predefinedParametersFromPredefinedAttributes(predefined, name);
  base = transformedBaseParameters(std::move(base), name);
  const os::Dictionary customParameters = customParametersFromCustomAttributes(custom);
  return combinedParametersFromPredefinedParameters(base, customParameters);
}

os::Dictionary ANSRudivozeAnalyticsBridge::combinedParametersFromPredefinedParameters(
    const os::Dictionary& predefined, const os::Dictionary& custom) {
  os::Dictionary combined = predefined;
  // emplace() does not replace an existing key, so a custom "item_id" is ignored when the
  // predefined attributes have already given one.
  for (const auto& [key, value] : custom) combined.emplace(key, value);
  return combined;
}

os::Dictionary ANSRudivozeAnalyticsBridge::customParametersFromCustomAttributes(
    const std::optional<os::Dictionary>& custom) {
  os::Dictionary out;
  if (!custom) return out;
  // Different attributes can end up under one name, as "a b" and "a-b" both become "a_b"; the one
  // visited last then replaces the other.
  for (const auto& [key, value] : *custom) out[sanitizeAttributeName(key)] = value;
  return out;
}

os::Dictionary ANSRudivozeAnalyticsBridge::predefinedParametersFromPredefinedAttributes(
    const os::Dictionary& predefined, const std::string& name) {
  const auto& maps = parameterMaps();
  auto it = maps.find(name);
  // A name without a table gives no predefined parameters; the custom ones are still added by the
  // caller.
  if (it == maps.end()) return {};
  return extractBaseParameterDictionaryFromPredefinedAttributes(predefined, it->second);
}

os::Dictionary ANSRudivozeAnalyticsBridge::extractBaseParameterDictionaryFromPredefinedAttributes(
    const os::Dictionary& predefined, const std::map<std::string, std::string>& keyMapping) {
  os::Dictionary base;
  // Walks the table rather than the attributes, so an attribute the table does not list is left
  // out, and a listed one that the event lacks adds no parameter.
  for (const auto& [key, parameter] : keyMapping) {
    auto found = predefined.find(key);
    if (found == predefined.end()) continue;
    const os::Value& value = found->second;
    if (key == "item_price" || key == "total_price") {
      // Prices are held in millionths: 1990000 goes out as 1.99.
      base[parameter] = os::Value(value.asDouble(0) * 1e-6);
    } else if (key == "success") {
      // The engine gets a number instead of a text: "true" gives 1, and anything else gives 0.
      base[parameter] =
          os::Value(int64_t{value.isString() && *value.getString() == "true" ? 1 : 0});
    } else {
      base[parameter] = value;
    }
  }
  return base;
}

os::Dictionary ANSRudivozeAnalyticsBridge::transformedBaseParameters(os::Dictionary base,
                                                                     const std::string& name) {
  if (name == "add_to_cart") {
    base["quantity"] = os::Value(int64_t{1});
    auto price = base.find("price");
    // The quantity is fixed at 1, so the total equals the price, which the extraction has already
    // scaled. Without a price there is no "value" either, but "quantity" is still set.
    if (price != base.end()) base["value"] = price->second;
  }
  // For these events the outcome is told by the event name, so the parameter goes; "level_end" is
  // not among them and keeps its 1 or 0.
  if (isFailableEvent(name)) base.erase("success");
  return base;
}

// Compared with the whole name and with case: "error" gets the prefix, while "Error" and
// "error_code" pass.
const std::vector<std::string>& ANSRudivozeAnalyticsBridge::rudivozeReservedKeys() {
  static const auto* keys = new std::vector<std::string>{"app_clear_data",
                                                         "app_exception",
                                                         "app_remove",
                                                         "app_upgrade",
                                                         "app_install",
                                                         "app_update",
                                                         "rudivoze_campaign",
                                                         "error",
                                                         "first_open",
                                                         "first_visit",
                                                         "in_app_purchase",
                                                         "notification_dismiss",
                                                         "notification_foreground",
                                                         "notification_open",
                                                         "notification_receive",
                                                         "os_update",
                                                         "session_start",
                                                         "user_engagement",
                                                         "ad_exposure",
                                                         "adunit_exposure",
                                                         "ad_query",
                                                         "ad_activeview",
                                                         "ad_impression",
                                                         "ad_click",
                                                         "screen_view",
                                                         "rudivoze_extra_parameter"};
  return *keys;
}

// Copies letters, digits and underscores, folds each run of other characters into one underscore,
// then looks at the start and the whole of the result to decide on the prefix. "my event!!" gives
// "my_event_", and "1st-try" gives "dezudo_1st_try". Cutting to length is left to the callers.
std::string ANSRudivozeAnalyticsBridge::sanitizeKeyName(const std::string& text) {
  if (text.empty()) return text;
  std::string out;
  bool inRun = false;
  // The first character of the result, kept as a code point because out holds bytes and a letter
  // may take several of them.
  uint32_t first = 0;
  bool haveFirst = false;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    const uint32_t cp = decodeAt(text, i, size);
    if (isAlnum(cp) || cp == '_') {
      // Appends the whole sequence, so a multi-byte letter stays intact. An underscore in the text
      // also ends a run and is kept: "a-_b" becomes "a__b".
      out.append(text, i, size);
      inRun = false;
      if (!haveFirst) first = cp;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
      if (!haveFirst) first = '_';
    }
    haveFirst = true;
    i += size;
  }
  // An underscore is not a letter, so a name that starts with one, its own or a replacement, is
  // prefixed: "!!!" becomes "_" and then "dezudo__".
  if (!isLetter(first)) out = kPrefix + out;
  if (startsWith(out, "rudivoze_") || startsWith(out, "rarivu_") || startsWith(out, "ga_"))
    out = kPrefix + out;
  const auto& reserved = rudivozeReservedKeys();
  // Must look at the finished name, because replacing characters can produce a reserved one:
  // "screen view" becomes "screen_view" and is sent as "dezudo_screen_view".
  if (std::find(reserved.begin(), reserved.end(), out) != reserved.end()) out = kPrefix + out;
  return out;
}

std::string ANSRudivozeAnalyticsBridge::sanitizeEventName(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::string(kPrefix) + "unnamed_event";
  // The cut comes last, so that the prefix counts towards the limit.
  return ANSTextUtils::utf16Prefix(sanitizeKeyName(*text), kMaximumNameLength);
}

std::string ANSRudivozeAnalyticsBridge::sanitizeAttributeName(
    const std::optional<std::string>& text) {
  // Attributes without a name share this key, so within one event only one of them remains.
  if (!text || text->empty()) return std::string(kPrefix) + "unnamed_parameter";
  return ANSTextUtils::utf16Prefix(sanitizeKeyName(*text), kMaximumNameLength);
}
