/*
 * Turns an identity provider's sign-in response into an immutable object and carries that object
 * into and out of an archive dictionary. What is absent stays absent on the whole way: empty
 * response strings become unset optionals, and unset optionals write no key. On reading, a missing
 * or wrongly typed text or profile comes back unset instead of failing the whole decode.
 */
#include "auth/FIRAdditionalUserInfo.h"

#include "auth/FIRVerifyAssertionResponse.h"

FIRAdditionalUserInfo::FIRAdditionalUserInfo(std::optional<std::string> providerID,
                                             std::optional<os::Dictionary> profile,
                                             std::optional<std::string> username, bool isNewUser)
    : providerID_(std::move(providerID)),
      profile_(std::move(profile)),
      username_(std::move(username)),
      newUser_(isNewUser) {}

std::shared_ptr<FIRAdditionalUserInfo> FIRAdditionalUserInfo::userInfoWithVerifyAssertionResponse(
    const FIRVerifyAssertionResponse& r) {
  auto orNothing = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  return std::make_shared<FIRAdditionalUserInfo>(orNothing(r.providerID()), r.profile(),
                                                 orNothing(r.username()), r.isNewUser());
}

void FIRAdditionalUserInfo::encodeWithCoder(os::Dictionary& coder) const {
  if (providerID_) coder["providerID"] = *providerID_;
  if (profile_) coder["profile"] = *profile_;
  if (username_) coder["username"] = *username_;
  // Written even when false, and as a number; the other keys appear just when they hold a value.
  coder["newUser"] = newUser_ ? int64_t{1} : int64_t{0};
}

std::shared_ptr<FIRAdditionalUserInfo> FIRAdditionalUserInfo::initWithCoder(
    const os::Dictionary& coder) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = coder.find(key);
    if (it == coder.end() || !it->second.isString()) return std::nullopt;
    return *it->second.getString();
  };
  std::optional<os::Dictionary> profile;
  if (auto it = coder.find("profile"); it != coder.end() && it->second.isDictionary()) {
    profile = *it->second.getDictionary();
  }
  bool newUser = false;
  if (auto it = coder.find("newUser"); it != coder.end()) {
    // Takes a real boolean as well as the number encodeWithCoder() writes: 1 gives true, 0 gives
    // false.
    newUser = it->second.isBool() ? *it->second.getBool() : it->second.asInt64() != 0;
  }
  return std::make_shared<FIRAdditionalUserInfo>(text("providerID"), std::move(profile),
                                                 text("username"), newUser);
}
