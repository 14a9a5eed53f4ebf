/*
 * Drops a hit only when its rate parses and its hash reaches the threshold. It looks names up
 * directly, so it takes the parameters themselves, not the stored hit around them.
 */
#include "Analytics/Library/ZORSampling.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "Analytics/Library/ZORHitUtil.h"

namespace {

// A whole text that parses as a floating-point number.
std::optional<float> parseRate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  float value = strtof(begin, &end);
  if (end != begin + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool ZORSampling::isInSample(const os::Dictionary& hit) {
  auto sf = hit.find("&sf");
  if (sf != hit.end()) {
    if (auto rate = parseRate(sf->second.asString())) {
      auto cid = hit.find("&cid");
      const uint32_t hash = ZORHitUtil::gaHash(cid == hit.end() ? "" : cid->second.asString());
      // Example: rate 12.5 gives 1250, so remainders 0 to 1249 stay.
      if (static_cast<float>(hash % 10000) >= *rate * 100.0f) return false;
    }
  }
  return true;
}
