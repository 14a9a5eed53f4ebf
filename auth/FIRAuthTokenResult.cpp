/*
 * Carries an ID token with its dates, provider and claims, and converts them to and from a flat
 * dictionary. Absent optionals are left out when encoding and come back as nullopt when decoding,
 * so they survive a round trip. Decoding reports no failure: an empty dictionary gives a result
 * with an empty token, no dates, no provider and no claims.
 */
#include "auth/FIRAuthTokenResult.h"

FIRAuthTokenResult::FIRAuthTokenResult(std::string token, std::optional<os::Date> expirationDate,
                                       std::optional<os::Date> authDate,
                                       std::optional<os::Date> issuedAtDate,
                                       std::optional<std::string> signInProvider,
                                       os::Dictionary claims)
    : token_(std::move(token)),
      expirationDate_(expirationDate),
      authDate_(authDate),
      issuedAtDate_(issuedAtDate),
      signInProvider_(std::move(signInProvider)),
      claims_(std::move(claims)) {}

void FIRAuthTokenResult::encodeWithCoder(os::Dictionary& coder) const {
  coder["token"] = token_;
  // initWithCoder looks up this exact spelling; changing it on one side only would lose the expiry
  // date.
  if (expirationDate_) coder["expiratinDate"] = *expirationDate_;
  if (authDate_) coder["authDate"] = *authDate_;
  if (issuedAtDate_) coder["issuedDate"] = *issuedAtDate_;
  if (signInProvider_) coder["signInProvider"] = *signInProvider_;
  coder["claims"] = claims_;
}

std::shared_ptr<FIRAuthTokenResult> FIRAuthTokenResult::initWithCoder(const os::Dictionary& coder) {
  // A missing key and a value that is not a date both give nullopt, so one damaged date does not
  // spoil the rest.
  auto date = [&](const char* key) -> std::optional<os::Date> {
    auto it = coder.find(key);
    if (it == coder.end() || !it->second.isDate()) return std::nullopt;
    return *it->second.getDate();
  };
  std::string token;
  if (auto it = coder.find("token"); it != coder.end()) token = it->second.asString();
  std::optional<std::string> provider;
  if (auto it = coder.find("signInProvider"); it != coder.end() && it->second.isString()) {
    provider = *it->second.getString();
  }
  os::Dictionary claims;
  if (auto it = coder.find("claims"); it != coder.end() && it->second.isDictionary()) {
    claims = *it->second.getDictionary();
  }
  return std::make_shared<FIRAuthTokenResult>(token, date("expiratinDate"), date("authDate"),
                                              date("issuedDate"), provider, std::move(claims));
}
