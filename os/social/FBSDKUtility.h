// FBSDKUtility: the social SDK's small helpers; here its digest.
//
// SHA256Hash() answers the SHA-256 digest of the bytes as 64 lower-case hex
// digits.
#pragma once

#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class FBSDKUtility {
 public:
  static std::string SHA256Hash(const os::Data& data);
  static std::string SHA256Hash(std::string_view text);
};
