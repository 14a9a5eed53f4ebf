/*
 * Computes the device and locale values of hits, along with their identifiers, hashes and log
 * names. For language and country, one method reads the user defaults and hands the text to
 * another that only parses its arguments. userAgentString combines both results with the system
 * names. Only deviceModelVersion remembers a value between calls.
 */
#include "Analytics/Library/ZORHitUtil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "Analytics/Library/ZORStringUtil.h"
#include "Analytics/Library/ZORUtil.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"
#include "os/ui/UIScreen.h"

std::string ZORHitUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
  if (languages.empty()) return "en";
  // Only the first entry counts, and its region stays: "en-US" gives "en-us".
  std::string first = languages.front();
  std::transform(first.begin(), first.end(), first.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return first;
}

std::string ZORHitUtil::systemCountryFromLocale(std::string_view localeIdentifier) {
  // "en_US", "en-US", "zh_Hans_CN@calendar=x": the last two- or three-letter
  // upper-case (or digit) part before any "@".
  std::string_view id = localeIdentifier.substr(0, localeIdentifier.find('@'));
  std::string country;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find_first_of("_-", start);
    std::string_view part = id.substr(start, end == std::string_view::npos ? id.npos : end - start);
    // The first part is skipped because it is the language, even if written in upper case. In
    // "zh_Hans_CN", "Hans" fails on its length and "CN" matches, giving "cn".
    if (start > 0 && (part.size() == 2 || part.size() == 3) &&
        std::all_of(part.begin(), part.end(), [](char c) {
          return std::isupper(static_cast<unsigned char>(c)) ||
                 std::isdigit(static_cast<unsigned char>(c));
        })) {
      // The loop goes on after a match, so a later matching part replaces this one.
      country = part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::transform(country.begin(), country.end(), country.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return country;
}

std::string ZORHitUtil::userAgentStringWithProduct(
    const std::string& product, const std::string& version, const std::string& deviceModel,
    const std::string& systemName, const std::string& systemVersion,
    const std::string& systemLanguage, const std::string& systemCountry) {
  return product + "/" + version + " (" + deviceModel + "; U; CPU " + systemName + " " +
         systemVersion + " like Mac OS X; " + systemLanguage + "-" + systemCountry + ")";
}

std::string ZORHitUtil::userAgentString() {
  // If the system names cannot be read, empty ones are used and the string keeps its shape.
  const auto names = os::ProcessInfo::systemNames().value_or(os::ProcessInfo::SystemNames{});
  return userAgentStringWithProduct("RoruroZuzezurad", "3.17", "iPhone", names.sysname,
                                    names.release, systemLanguage(), systemCountry());
}

std::string ZORHitUtil::systemLanguage() {
  std::vector<std::string> languages;
  if (auto list = os::UserDefaults::standard()->arrayForKey("AppleLanguages")) {
    for (const auto& l : *list) {
      // Entries that are not strings are skipped; if none remain, the parser falls back to "en".
      if (l.isString()) languages.push_back(*l.getString());
    }
  }
  return systemLanguageFromLanguages(languages);
}

std::string ZORHitUtil::systemCountry() {
  auto locale = os::UserDefaults::standard()->stringForKey("AppleLocale");
  // There are two fallbacks: a missing locale is read as "en_US", and one without a country part,
  // such as "fr", gives an empty result that becomes "us".
  std::string country = systemCountryFromLocale(locale.value_or("en_US"));
  return country.empty() ? "us" : country;
}

std::string ZORHitUtil::deviceModelVersion() {
  // Read on the tracker's thread, which outlives static destruction.
  static const auto* model = [] {
    const auto names = os::ProcessInfo::systemNames();
    // A failed read is stored as an empty string and is not tried again.
    return new std::string(names ? names->machine : std::string());
  }();
  return *model;
}

std::string ZORHitUtil::systemScreenResolution() {
  auto bounds = os::ui::UIScreen::mainScreen()->bounds();
  int w = static_cast<int>(bounds.size.width), h = static_cast<int>(bounds.size.height);
  // Makes the result independent of rotation: bounds of 844 by 390 and of 390 by 844 both give
  // "390x844".
  if (w > h) std::swap(w, h);
  return std::to_string(w) + "x" + std::to_string(h);
}

int64_t ZORHitUtil::millisecondsElapsed(const os::Date& from, const os::Date& to) {
  // Scaling comes before the cast so that fractions of a second survive: 1.5 seconds gives 1500.
  // The result is negative when `to` is the earlier date.
  return static_cast<int64_t>((to.secondsSince1970 - from.secondsSince1970) * 1000.0);
}

namespace {

// Tells whether a code point attaches to the one before it: combining marks, variation selectors,
// the zero-width joiner and the emoji skin tones.
bool extendsSequence(char32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D ||
         (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

}  // namespace

uint32_t ZORHitUtil::gaHash(std::string_view text) {
  // Without this return the loops below would give 0 for empty text.
  if (text.empty()) return 1;
  std::u16string units = os::Strings::toUTF16(text);
  // The first code unit of each composed character sequence.
  std::vector<char16_t> firsts;
  for (size_t i = 0; i < units.size();) {
    char32_t cp = units[i];
    size_t width = 1;
    // The bounds test comes before the look at the next unit. A surrogate without its partner is
    // taken as a single unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Decodes the pair because extendsSequence tests whole code points: D83D and DE00 give
      // 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      width = 2;
    }
    // An "e" followed by U+0301 adds only the "e". A mark at the very start is kept, as it has
    // nothing to attach to, and a surrogate pair adds only its first unit.
    if (firsts.empty() || !extendsSequence(cp)) firsts.push_back(units[i]);
    i += width;
  }
  uint32_t h = 0;
  // The units are hashed from last to first; the order affects the result.
  for (auto it = firsts.rbegin(); it != firsts.rend(); ++it) {
    const uint32_t c = *it;
    // The mask keeps 22 bits, so the shift by 6 loses nothing. For "a" (97) this gives 0 + 97 + 97
    // * 16384 = 1589345.
    h = ((h & 0x3FFFFF) << 6) + c + (c << 14);
    // Folds bits 21 to 27 back into the lowest seven. The value for "a" is below 2^21, so it stays
    // unchanged.
    if ((h & 0x0FE00000) != 0) h ^= (h >> 21) & 0x7F;
  }
  return h;
}

std::string ZORHitUtil::generateClientId() {
  uint64_t a = os::dispatch::random64(), b = os::dispatch::random64();
  // Six of the 128 random bits are overwritten, four here for the version and two in the next line
  // for the variant.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x4000;              // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000;  // variant 10
  char text[40];
  // The text takes 36 characters and a terminator, which fits the buffer. The third group is the
  // low 16 bits of a, so it starts with the version digit 4.
  snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
           static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string ZORHitUtil::hashIdfa(const std::string& idfa, const std::string& clientId) {
  std::string input = idfa + ":" + clientId;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // EVP_Digest sets length, which is 16 for MD5. The high half of each byte comes first, so 0x3f
  // gives "3f".
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string ZORHitUtil::hitName(const os::Dictionary& parameters) {
  // Gives empty text for a missing parameter, which the callers below take as a sign to leave out
  // that part with its spacing. Values that are not strings are first turned into text by
  // numberString.
  auto part = [&](const char* key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return std::string();
    const os::Value& v = it->second;
    return ZORStringUtil::shownText(v.isString() ? *v.getString() : ZORUtil::numberString(v), 60);
  };
  std::string name = "the ";
  if (std::string type = part("&t"); !type.empty()) name += type + " ";
  name += "hit";
  if (std::string number = part("&_s"); !number.empty()) name += " #" + number;
  if (std::string trackingId = part("&tid"); !trackingId.empty()) name += " for " + trackingId;
  return name;
}
