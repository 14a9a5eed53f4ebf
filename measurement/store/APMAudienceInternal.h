// Private to the APMAudience*.cpp files: the helpers over stored result data
// that the parts of APMAudience share. Nothing outside them includes it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMFilterResult.h"
#include "measurement/store/APMPBResultData.h"
#include "platform/nano/NanoRuntime.h"

namespace apm_audience {

inline void audienceLog(int level, int64_t code, std::string_view message,
                        const APMMonitorContexts& contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, contexts);
}

inline std::vector<uint64_t> words(const NANOMessageBase* message, int32_t slot) {
  std::vector<uint64_t> out;
  for (const auto& e : NanoGetRepeated(message, slot).value_or(std::vector<NanoObject>{})) {
    out.push_back(e.value.type() == os::Value::Type::Integer
                      ? static_cast<uint64_t>(e.value.asInt64())
                      : e.value.asUInt64());
  }
  return out;
}

inline void setWords(NANOMessageBase* message, int32_t slot, const std::vector<uint64_t>& values) {
  std::vector<NanoObject> items;
  for (uint64_t v : values) items.emplace_back(os::Value(static_cast<unsigned long long>(v)));
  NanoSetRepeated(message, slot, items);
}

template <class T>
void setMessages(NANOMessageBase* message, int32_t slot,
                 const std::vector<std::shared_ptr<T>>& values) {
  std::vector<NanoObject> items(values.begin(), values.end());
  NanoSetRepeated(message, slot, items);
}

inline std::shared_ptr<APMPBResultData> decodeResultData(const os::Data& bytes) {
  if (bytes.empty()) return nullptr;
  return APMPBResultData::initWithBuffer(bytes);
}

// The filter message stored as `data`; null, with `decoded` false, when
// there is none or it does not decode.
template <class Message>
std::shared_ptr<Message> decodeFilter(const os::Data& data, bool* decoded) {
  auto filter = data.empty() ? nullptr : Message::initWithBuffer(data);
  *decoded = filter != nullptr;
  return filter;
}

inline bool flagOf(const NANOMessageBase& message, int32_t slot) {
  return NanoHasField(&message, slot) && NanoGetBool(&message, slot);
}

// Writes the results as one change: in a transaction of its own unless the
// caller's transaction is open (then the caller's decides). One commit per
// pass rather than one per audience.
inline bool saveFilterResults(APMDatabase& database,
                              const std::vector<std::shared_ptr<APMFilterResult>>& results,
                              os::ErrorPtr* error) {
  const auto& store = database.sqliteStore();
  if (!store || !store->sqliteHandle() || sqlite3_get_autocommit(store->sqliteHandle()) == 0) {
    return database.updateFilterResults(results, error);
  }
  return database.performTransaction([&] { return database.updateFilterResults(results, error); });
}

}  // namespace apm_audience
