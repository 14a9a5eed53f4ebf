// Errors of the measurement engine: one domain (kAPMErrorDomain); the user
// info carries the description under the localized-description key and a
// monitor context under "APMMonitorContext", each only when non-empty.
//
// The check functions answer whether the value is true, present or non-zero;
// when it is not they fill the optional error out-parameter (never touched
// when null) with the code and description and answer false. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/runtime/APMMonitorContext.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

inline constexpr const char* kAPMErrorDomain = "com.rarivu.measurement.ErrorDomain";
inline constexpr const char* kAPMMonitorContextKey = "APMMonitorContext";

// A new engine error.
os::ErrorPtr apm_errorWithCode(int64_t code, std::string_view description,
                               std::string_view monitorContext = {});

// Stores a new engine error in `error` when it is given.
void APMErrorWithCode(os::ErrorPtr* error, int64_t code, std::string_view description,
                      std::string_view monitorContext);
void APMMakeErrorWithCode(os::ErrorPtr* error, int64_t code, std::string_view description);

bool APMCheckTrue(bool value, os::ErrorPtr* error, int64_t code, std::string_view description);
bool APMCheckPointer(const void* pointer, os::ErrorPtr* error, int64_t code,
                     std::string_view description);
bool APMCheckCondition(int64_t condition, os::ErrorPtr* error, int64_t code,
                       std::string_view description);
// Present: a non-Null value.
bool APMCheckObject(const os::Value& object, os::ErrorPtr* error, int64_t code,
                    std::string_view description);
// Present: a non-null pointer or an engaged optional.
template <class T>
bool APMCheckObject(const std::shared_ptr<T>& object, os::ErrorPtr* error, int64_t code,
                    std::string_view description) {
  return APMCheckTrue(object != nullptr, error, code, description);
}
template <class T>
bool APMCheckObject(const std::optional<T>& object, os::ErrorPtr* error, int64_t code,
                    std::string_view description) {
  return APMCheckTrue(object.has_value(), error, code, description);
}

// The monitor contexts of the engine errors among `contexts`, joined with ",";
// "" when there are none.
std::string APMErrorDescriptionWithContext(const APMMonitorContexts& contexts);
std::string APMErrorDescriptionWithContext(const APMMonitorContext* const* contexts, size_t count);
