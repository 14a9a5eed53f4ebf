// Private to the APMAudienceFilterMatching*.cpp files: logging a broken or
// unevaluable filter, and reading the optional parts of a filter message.
// Nothing outside them includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMPBMessageClass.h"
#include "platform/nano/NanoMessage.h"
#include "platform/nano/NanoRuntime.h"

namespace apm_audience_matching {

inline void logError(int64_t code, std::string_view message,
                     const APMMonitorContexts& contexts = {}) {
  APMMonitor::shared()->logWithLevel(1, code, message, contexts);
}

// A filter message in a log line: its class and its encoded bytes.
inline APMMonitorContext messageContext(const NanoMessage& message) {
  auto bytes = message.protoBuffer();
  return APMMonitorContext::object(
      message.messageID(), std::to_string(bytes ? bytes->size() : 0) + " encoded bytes", &message);
}

template <class T>
std::shared_ptr<T> subMessage(const NANOMessageBase& message, int32_t slot) {
  if (!NanoHasField(&message, slot)) return nullptr;
  return std::dynamic_pointer_cast<T>(NanoGetMessage(&message, slot, APMPBMessageClass<T>()));
}

inline bool flagSet(const NANOMessageBase& message, int32_t slot) {
  return NanoHasField(&message, slot) && NanoGetBool(&message, slot);
}

}  // namespace apm_audience_matching
