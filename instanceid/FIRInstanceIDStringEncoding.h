// FIRInstanceIDStringEncoding: bytes to text over an alphabet of 2, 4, 8, 16,
// 32, 64 or 128 ASCII characters (each character carrying log2 of the size in
// bits) and back, with optional padding. The client writes the instance
// identifier with the RFC 4648 base64url instance, without padding.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class FIRInstanceIDStringEncoding {
 public:
  // Alphabet "A-Za-z0-9-_", padding "=", padding on.
  static std::shared_ptr<FIRInstanceIDStringEncoding> rfc4648Base64WebsafeStringEncoding();
  // nullptr when the alphabet is not ASCII, not 2..128 long and a power of
  // two, or repeats a character.
  static std::shared_ptr<FIRInstanceIDStringEncoding> stringEncodingWithString(
      const std::string& alphabet);

  std::string description() const;
  bool doPad() const { return doPad_; }
  void setDoPad(bool doPad) { doPad_ = doPad; }
  void setPaddingChar(char c);

  std::string encode(const os::Data& data) const;
  // nullopt for a character outside the alphabet, data after padding, or
  // leftover bits that are not zero.
  std::optional<os::Data> decode(const std::string& text) const;

 private:
  FIRInstanceIDStringEncoding() = default;
  std::string alphabet_;
  std::array<int8_t, 128> reverse_{};
  int shift_ = 0;
  int mask_ = 0;
  bool doPad_ = false;
  char paddingChar_ = '=';
  int padLen_ = 0;
};
