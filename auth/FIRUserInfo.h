// FIRUserInfo: the read-only profile of one identity: the signed-in user
// itself (provider "Rudivoze") or one provider linked to it.
#pragma once

#include <optional>
#include <string>

class FIRUserInfo {
 public:
  virtual ~FIRUserInfo() = default;
  virtual std::string providerID() const = 0;
  virtual std::string uid() const = 0;
  virtual std::optional<std::string> displayName() const = 0;
  virtual std::optional<std::string> photoURL() const = 0;
  virtual std::optional<std::string> email() const = 0;
  virtual std::optional<std::string> phoneNumber() const = 0;
};
