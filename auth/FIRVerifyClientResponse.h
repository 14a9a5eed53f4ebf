// FIRVerifyClientResponse: the answer of a client verification: the receipt and when to give up
// waiting for the notification. Reads the keys it knows from a successful answer and ignores the
// rest; absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRVerifyClientResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& receipt() const { return receipt_; }
  const std::optional<os::Date>& suggestedTimeOutDate() const { return suggestedTimeOutDate_; }

 private:
  std::string receipt_;
  std::optional<os::Date> suggestedTimeOutDate_;
};
