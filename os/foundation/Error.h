// os::Error: an error object as completions carry it: a domain string, an
// integer code and a user-info dictionary. os::Exception: a named exception
// ("InvalidPathValidation", "NSInvalidArgumentException") with its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

namespace os {

// User-info keys with the platform's standard meanings.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

struct Error {
  std::string domain;
  int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string domain, int64_t code, Dictionary userInfo = {})
      : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}

  // The NSLocalizedDescription entry, or "The operation couldn't be completed.
  // (<domain> error <code>.)" when there is none.
  std::string localizedDescription() const;
  bool operator==(const Error&) const = default;
};

// Completions carry an optional error: nullptr means success.
using ErrorPtr = std::shared_ptr<const Error>;
inline ErrorPtr makeError(std::string domain, int64_t code, Dictionary userInfo = {}) {
  return std::make_shared<const Error>(std::move(domain), code, std::move(userInfo));
}

// Named exceptions. Well-known names.
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";
inline constexpr const char* kGenericException = "NSGenericException";

// An exception keeps the return addresses of the thread that made it, as they
// were when it was made (innermost first), as the platform's exceptions do.
class Exception : public std::runtime_error {
 public:
  Exception(std::string name, std::string reason, Dictionary userInfo = {})
      : std::runtime_error(name + ": " + reason),
        name_(std::move(name)),
        reason_(std::move(reason)),
        userInfo_(std::move(userInfo)),
        callStackReturnAddresses_(currentReturnAddresses()) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  const std::vector<uintptr_t>& callStackReturnAddresses() const {
    return callStackReturnAddresses_;
  }

  // The calling thread's return addresses, innermost first (this function's
  // own frame left out).
  static std::vector<uintptr_t> currentReturnAddresses();

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::vector<uintptr_t> callStackReturnAddresses_;
};

// Throws os::Exception(name, reason formatted printf-style).
[[noreturn]] void raise(const std::string& name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace os
