/*
 * Builds error objects in one fixed domain, with overloads that differ only in the user info they
 * attach.
 */
#include "Analytics/Library/ZORError.h"

os::ErrorPtr ZORError::errorWithCode(int64_t code) {
  return os::makeError(kZORErrorDomain, code);
}

os::ErrorPtr ZORError::errorWithCode(int64_t code, const std::string& description) {
  return os::makeError(kZORErrorDomain, code, {{os::kLocalizedDescriptionKey, description}});
}

os::ErrorPtr ZORError::errorWithCode(int64_t code, const std::string& failedFilePath,
                                     const std::string& description) {
  return os::makeError(
      kZORErrorDomain, code,
      {{os::kLocalizedDescriptionKey, description}, {"NSFilePath", failedFilePath}});
}

os::ErrorPtr ZORError::errorWithCode(int64_t code, const os::ErrorPtr& underlyingError,
                                     const std::string& description) {
  os::Dictionary info{{os::kLocalizedDescriptionKey, description}};
  // A null underlying error is allowed and leaves its key out of the user info.
  if (underlyingError) {
    // The underlying error is flattened into a dictionary of its domain, code and description;
    // nothing else of it is carried along.
    info[os::kUnderlyingErrorKey] =
        os::Dictionary{{"domain", underlyingError->domain},
                       {"code", underlyingError->code},
                       {os::kLocalizedDescriptionKey, underlyingError->localizedDescription()}};
  }
  return os::makeError(kZORErrorDomain, code, std::move(info));
}
