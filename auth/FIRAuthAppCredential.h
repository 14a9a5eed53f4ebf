// FIRAuthAppCredential: the receipt and secret by which the server recognises
// this app installation for phone sign-in. The secret is absent while the
// push that carries it has not arrived.
//
// Archive: an object of class "FIRAuthAppCredential" with the members
// "receipt" and "secret" (strings); initWithCoder() answers nullptr without a
// receipt.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/KeyedArchiver.h"

inline constexpr const char* kFIRAuthAppCredentialClassName = "FIRAuthAppCredential";

class FIRAuthAppCredential {
 public:
  FIRAuthAppCredential(std::optional<std::string> receipt, std::optional<std::string> secret)
      : receipt_(std::move(receipt)), secret_(std::move(secret)) {}
  const std::optional<std::string>& receipt() const { return receipt_; }
  const std::optional<std::string>& secret() const { return secret_; }

  os::ArchiveNode encodeWithCoder() const {
    std::map<std::string, os::ArchiveNode, std::less<>> members;
    members["receipt"] = receipt_ ? os::ArchiveNode::of(*receipt_) : os::ArchiveNode::null();
    members["secret"] = secret_ ? os::ArchiveNode::of(*secret_) : os::ArchiveNode::null();
    return os::ArchiveNode::object(kFIRAuthAppCredentialClassName, std::move(members));
  }
  static std::shared_ptr<const FIRAuthAppCredential> initWithCoder(const os::ArchiveNode& node) {
    if (node.kind != os::ArchiveNode::Kind::Object ||
        node.className != kFIRAuthAppCredentialClassName) {
      return nullptr;
    }
    auto receipt = node.string("receipt");
    if (!receipt) return nullptr;
    return std::make_shared<const FIRAuthAppCredential>(receipt, node.string("secret"));
  }

 private:
  std::optional<std::string> receipt_, secret_;
};
using FIRAuthAppCredentialPtr = std::shared_ptr<const FIRAuthAppCredential>;
