// FIRActionCodeInfo: what an out-of-band action code is about: its operation
// and the e-mail addresses concerned (for an e-mail change, the new address
// under key 0 and the previous one under key 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum FIRActionCodeOperation : int64_t {
  FIRActionCodeOperationUnknown = 0,
  FIRActionCodeOperationPasswordReset = 1,
  FIRActionCodeOperationVerifyEmail = 2,
  FIRActionCodeOperationRecoverEmail = 3,
  FIRActionCodeOperationEmailLink = 4,
};

enum FIRActionDataKey : int64_t {
  FIRActionCodeEmailKey = 0,
  FIRActionCodeFromEmailKey = 1,
};

class FIRActionCodeInfo {
 public:
  FIRActionCodeInfo(FIRActionCodeOperation operation, std::optional<std::string> email,
                    std::optional<std::string> newEmail);

  static FIRActionCodeOperation actionCodeOperationForRequestType(const std::string& requestType);
  std::optional<std::string> dataForKey(int64_t key) const;
  FIRActionCodeOperation operation() const { return operation_; }

 private:
  FIRActionCodeOperation operation_;
  std::optional<std::string> email_;
  std::optional<std::string> fromEmail_;
};
