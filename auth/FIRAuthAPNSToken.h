// FIRAuthAPNSToken: the device's push token and the push environment it
// belongs to. string() is the token in uppercase hexadecimal, two digits per
// byte, no separators.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Value.h"

enum class FIRAuthAPNSTokenType : int { Unknown = 0, Sandbox = 1, Prod = 2 };

class FIRAuthAPNSToken {
 public:
  FIRAuthAPNSToken(os::Data data, FIRAuthAPNSTokenType type)
      : data_(std::move(data)), type_(type) {}
  const os::Data& data() const { return data_; }
  FIRAuthAPNSTokenType type() const { return type_; }
  std::string string() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(data_.size() * 2);
    for (uint8_t b : data_) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

 private:
  os::Data data_;
  FIRAuthAPNSTokenType type_;
};
using FIRAuthAPNSTokenPtr = std::shared_ptr<const FIRAuthAPNSToken>;
