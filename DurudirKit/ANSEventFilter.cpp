/*
 * Decides whether sampling drops an event. The cheap checks run first, and the installation
 * identifier is hashed only for a listed event name with a factor of at least 2. No state is kept,
 * so the same identifier and factor give the same answer each time.
 */
#include "DurudirKit/ANSEventFilter.h"

#include <algorithm>
#include <array>

bool ANSEventFilter::samplingEnabledForEventType(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kSampled = {
      "app_launched",        "app_terminated",         "app_crashed",
      "app_memory_warning",  "app_entered_background", "app_entered_foreground",
      "app_became_inactive", "app_became_active"};
  // The match is exact; "app_installed" is not listed, so installs are kept.
  return std::find(kSampled.begin(), kSampled.end(), type) != kSampled.end();
}

bool ANSEventFilter::shouldDiscardEvent(const ANSEvent* event,
                                        const std::optional<std::string>& betaToken,
                                        std::optional<std::string_view> installationID,
                                        int64_t factor) const {
  if (!event) return true;
  // Nothing is sampled out below a factor of 2: the event's type need not
  // be asked.
  if (betaToken || factor < 2) return false;
  if (!samplingEnabledForEventType(event->name())) return false;
  return shouldDiscardEventWithInstallationID(installationID, factor);
}

bool ANSEventFilter::shouldDiscardEventWithInstallationID(
    std::optional<std::string_view> installationID, int64_t factor) {
  // Without an identifier the event is kept. The factor check also keeps zero out of the modulo
  // below when this is called directly.
  if (!installationID || factor < 2) return false;
  const int64_t h = javaHashCodeForString(*installationID);
  // "ab" hashes to 97 * 31 + 98 = 3105: kept at factor 5, discarded at 10. A negative hash works
  // too, as only a zero remainder keeps.
  return h % factor != 0;
}

int32_t ANSEventFilter::javaHashCodeForString(std::string_view text) {
  // Unsigned, so that overflow wraps instead of being undefined.
  uint32_t h = 0;
  // Walk the UTF-8 text as UTF-16 code units.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && c <= 0xF4 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      n = 2;
    }
    // U+1F600 is hashed as the surrogates 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      h = h * 31u + (0xD800u + (v >> 10));
      h = h * 31u + (0xDC00u + (v & 0x3FFu));
    } else {
      h = h * 31u + cp;
    }
    i += n;
  }
  return static_cast<int32_t>(h);
}
