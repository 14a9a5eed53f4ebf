/*
 * Builds the engine's errors and reduces all the checks to one path: the pointer, condition and
 * object checks turn their input into a bool for APMCheckTrue, which fills the caller's error only
 * on failure. The two description functions go the other way and read the monitor contexts back
 * out of such errors. Nothing here keeps state between calls.
 */
#include "measurement/runtime/APMError.h"

os::ErrorPtr apm_errorWithCode(int64_t code, std::string_view description,
                               std::string_view monitorContext) {
  os::Dictionary userInfo;
  if (!description.empty()) userInfo[os::kLocalizedDescriptionKey] = os::Value(description);
  if (!monitorContext.empty()) userInfo[kAPMMonitorContextKey] = os::Value(monitorContext);
  return os::makeError(kAPMErrorDomain, code, std::move(userInfo));
}

void APMErrorWithCode(os::ErrorPtr* error, int64_t code, std::string_view description,
                      std::string_view monitorContext) {
  if (error) *error = apm_errorWithCode(code, description, monitorContext);
}

void APMMakeErrorWithCode(os::ErrorPtr* error, int64_t code, std::string_view description) {
  APMErrorWithCode(error, code, description, {});
}

bool APMCheckTrue(bool value, os::ErrorPtr* error, int64_t code, std::string_view description) {
  // The out-parameter keeps whatever it held on success, so callers must judge by the answer and
  // not by the error.
  if (value) return true;
  APMMakeErrorWithCode(error, code, description);
  return false;
}

bool APMCheckPointer(const void* pointer, os::ErrorPtr* error, int64_t code,
                     std::string_view description) {
  return APMCheckTrue(pointer != nullptr, error, code, description);
}

bool APMCheckCondition(int64_t condition, os::ErrorPtr* error, int64_t code,
                       std::string_view description) {
  return APMCheckTrue(condition != 0, error, code, description);
}

bool APMCheckObject(const os::Value& object, os::ErrorPtr* error, int64_t code,
                    std::string_view description) {
  return APMCheckTrue(!object.isNull(), error, code, description);
}

std::string APMErrorDescriptionWithContext(const APMMonitorContexts& contexts) {
  std::string out;
  for (const auto& c : contexts) {
    const APMMonitorContext* p = &c;
    // Passing an array of one keeps the filter in the pointer overload alone; an empty result
    // means the context was skipped and must not add a comma.
    std::string one = APMErrorDescriptionWithContext(&p, 1);
    if (one.empty()) continue;
    if (!out.empty()) out += ",";
    out += one;
  }
  return out;
}

std::string APMErrorDescriptionWithContext(const APMMonitorContext* const* contexts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (contexts[i]->kind() != APMMonitorContext::Kind::Error) continue;
    const os::ErrorPtr& e = contexts[i]->error();
    if (!e || e->domain != kAPMErrorDomain) continue;
    auto it = e->userInfo.find(kAPMMonitorContextKey);
    // An error made without a monitor context has no such key, so this is an ordinary case:
    // contexts "a", none and "b" give "a,b".
    if (it == e->userInfo.end() || !it->second.isString() || it->second.getString()->empty()) {
      continue;
    }
    if (!out.empty()) out += ",";
    out += *it->second.getString();
  }
  return out;
}
