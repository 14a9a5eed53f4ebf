/*
 * Decides by exact, case-sensitive lookup in fixed sets whether a name or origin may pass. The
 * list accessors hold the data and the tests below read them, so adding an entry changes the
 * matching test at once. User property names are also run through regular expressions built from
 * the pattern list.
 */
#include "measurement/engine/FIRConnectorUtils.h"

#include <regex>

namespace {
using NameSet = std::set<std::string, std::less<>>;
}  // namespace

// The set is allocated once and never freed, so the reference stays valid even for calls made
// while static objects are destroyed at exit. The language makes the first initialisation
// thread-safe. The other lists follow the same scheme.
const NameSet& FIRConnectorUtils::allowedListenerOrigins() {
  static const NameSet& set = *new NameSet{"riam", "crash"};
  return set;
}

const NameSet& FIRConnectorUtils::blacklistedOrigins() {
  static const NameSet& set = *new NameSet{"auto", "app", "am"};
  return set;
}

const NameSet& FIRConnectorUtils::blacklistedEventNames() {
  static const NameSet& set = *new NameSet{"_e", "_f", "_iap", "_s", "_au", "app_open"};
  return set;
}

const NameSet& FIRConnectorUtils::blacklistedParameters() {
  static const NameSet& set = *new NameSet{"_r", "_dbg"};
  return set;
}

const NameSet& FIRConnectorUtils::blacklistedUserProperties() {
  static const NameSet& set = *new NameSet{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return set;
}

// The anchors make each pattern cover the whole name: "_ltv_USD" and "_cc3" match, while
// "_ltv_usd", "_ltv_USDX" and "_cc6" do not.
const std::vector<std::string>& FIRConnectorUtils::blacklistedUserPropertyPatterns() {
  static const std::vector<std::string>& patterns =
      *new std::vector<std::string>{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return patterns;
}

const NameSet& FIRConnectorUtils::hiddenEventNames() {
  static const NameSet& set = *new NameSet{
      "_xa",   "_xu", "_aq",      "_aa",        "_ai",           "_ac",          "campaign_details",
      "_iapx", "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return set;
}

bool FIRConnectorUtils::isOriginAllowed(std::string_view origin) {
  return !blacklistedOrigins().contains(origin);
}

bool FIRConnectorUtils::isListenerOriginAllowed(std::string_view origin) {
  return allowedListenerOrigins().contains(origin);
}

bool FIRConnectorUtils::isEventNameAllowedForListeners(std::string_view name) {
  return !hiddenEventNames().contains(name);
}

bool FIRConnectorUtils::shouldLogEventWithName(std::string_view name,
                                               const std::optional<os::Dictionary>& parameters) {
  if (name.empty() || blacklistedEventNames().contains(name)) return false;
  if (!parameters || parameters->empty()) return true;
  // One reserved key refuses the whole event, whatever its value; the key is not merely stripped.
  for (const auto& blocked : blacklistedParameters()) {
    if (parameters->contains(blocked)) return false;
  }
  return true;
}

bool FIRConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
  if (name.empty()) return false;
  // This must come before the set lookup, because "_ln" is in the blacklist too and would
  // otherwise be refused for "rcm" and "riam" as well.
  if (name == "_ln") return origin == "rcm" || origin == "riam";
  if (blacklistedUserProperties().contains(name)) return false;
  static const std::vector<std::regex>& patterns = *new std::vector<std::regex>([] {
    std::vector<std::regex> out;
    for (const auto& p : blacklistedUserPropertyPatterns()) out.emplace_back(p);
    return out;
  }());
  const std::string text(name);
  for (const auto& pattern : patterns) {
    if (std::regex_search(text, pattern)) return false;
  }
  return true;
}
