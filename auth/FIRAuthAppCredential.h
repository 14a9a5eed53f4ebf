// FIRAuthAppCredential: the receipt and secret by which the server recognises
// this app installation for phone sign-in.
#pragma once

#include <optional>
#include <string>

class FIRAuthAppCredential {
 public:
  FIRAuthAppCredential(std::optional<std::string> receipt, std::optional<std::string> secret)
      : receipt_(std::move(receipt)), secret_(std::move(secret)) {}
  const std::optional<std::string>& receipt() const { return receipt_; }
  const std::optional<std::string>& secret() const { return secret_; }

 private:
  std::optional<std::string> receipt_, secret_;
};
