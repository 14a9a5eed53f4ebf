/*
 * Reads and extends the parameter list of an upload event message, and holds a few independent
 * helpers for text, sums and the real-time limit. The lookups by name share one linear search over
 * the repeated field, so each call walks the list again. Adding a parameter reads the list, checks
 * it for the name, and writes the extended list back.
 */
#include "measurement/engine/APMEventMessageUtil.h"

#include <limits>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMPBEventParam.h"
#include "platform/nano/NanoRuntime.h"

namespace {

std::shared_ptr<NANOMessageBase> makeEventParam(const NanoMessageInfo* info) {
  return APMPBEventParam::initWithMessageInfo(info);
}

std::shared_ptr<NANOMessageBase> findParameter(const APMPBEvent& event, std::string_view name) {
  auto params = NanoGetRepeated(&event, APMPBEvent::kParams, makeEventParam);
  if (!params) return nullptr;
  // The first parameter with the name wins; entries without a message are skipped.
  for (const auto& param : *params) {
    if (param.message && NanoGetString(param.message.get(), APMPBEventParam::kName) == name) {
      return param.message;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<int64_t> APMEventMessageIntParameter(const APMPBEvent& event, std::string_view name) {
  auto param = findParameter(event, name);
  // The field check tells a parameter without an integer from one whose integer is 0.
  if (!param || !NanoHasField(param.get(), APMPBEventParam::kIntValue)) return std::nullopt;
  return NanoGetInt64(param.get(), APMPBEventParam::kIntValue);
}

std::optional<std::string> APMEventMessageStringParameter(const APMPBEvent& event,
                                                          std::string_view name) {
  auto param = findParameter(event, name);
  if (!param) return std::nullopt;
  return NanoGetString(param.get(), APMPBEventParam::kStringValue);
}

bool APMEventMessageHasParameter(const APMPBEvent& event, std::string_view name) {
  return findParameter(event, name) != nullptr;
}

bool APMEventMessageAddIntParameter(APMPBEvent& event, std::string_view name, int64_t value) {
  // An event without a parameter list starts from an empty one, so the first parameter can be
  // added too.
  auto params = NanoGetRepeated(&event, APMPBEvent::kParams, makeEventParam)
                    .value_or(std::vector<NanoObject>{});
  for (const auto& param : params) {
    if (param.message && NanoGetString(param.message.get(), APMPBEventParam::kName) == name) {
      return false;
    }
  }
  auto param = APMPBEventParam::initWithMessageInfo();
  NanoSetString(param.get(), APMPBEventParam::kName, name);
  NanoSetInt64(param.get(), APMPBEventParam::kIntValue, value);
  params.emplace_back(param);
  // The list is a local copy, so the new parameter reaches the event only through this call.
  NanoSetRepeated(&event, APMPBEvent::kParams, params);
  return true;
}

std::string APMParametersDescription(const APMParameters& parameters) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value ? value->description() : "nil";
  }
  out += "}";
  return out;
}

int64_t APMSaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone gives the
    // direction. The maximum plus 1 stays the maximum, and the minimum plus -1 stays the minimum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

bool APMIsSubjectToRealtimeLimit(const APMEvent& event) {
  if (APMMonitor::shared()->isDebugModeEnabled()) return false;
  return event.name() != "_iap" && event.name() != "_f";
}
