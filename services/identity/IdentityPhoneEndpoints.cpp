// The identity service's phone endpoints: client verification, texted codes
// and phone number sign-in, link and update.
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// First half of app verification: the answer carries the receipt while the secret goes into the
// push, and sendVerificationCode wants the two together.
json IdentityService::State::verifyClient(const json& body) {
  std::string appToken = text(body, "appToken");
  if (appToken.empty()) refuse("MISSING_IOS_APP_TOKEN");
  CodeRecord record;
  record.sent.kind = "PUSH";
  record.sent.receipt = IdentityTokenSigner::randomToken(24);
  record.sent.code = IdentityTokenSigner::randomToken(12);  // the secret, "pushed" to the app
  record.expiresAt = now() + kSMSCodeLifetime;
  sentCodes.push_back(record.sent);
  receipts[record.sent.receipt] = record;
  json payload{{kPushPayloadKey, {{"receipt", record.sent.receipt}, {"secret", record.sent.code}}}};
  // Only queued here, because dispatch() runs with mu held; handle() sends it once the lock is
  // released.
  pendingPushes.emplace_back(appToken, payload.dump());
  return json{{"receipt", record.sent.receipt}, {"suggestedTimeout", "4"}};
}

json IdentityService::State::sendVerificationCode(const json& body) {
  std::string phone = text(body, "phoneNumber");
  if (phone.empty()) refuse("MISSING_PHONE_NUMBER");
  // The shortest number accepted is '+' and seven digits: "+1234567" passes, "+123456" and "+1 234
  // 567" do not. The search starts at index 1 to skip the '+'.
  if (phone.size() < 8 || phone[0] != '+' ||
      phone.find_first_not_of("0123456789", 1) != std::string::npos) {
    refuse("INVALID_PHONE_NUMBER : TOO_SHORT");
  }
  auto testNumber = options.testPhoneNumbers.find(phone);
  if (testNumber != options.testPhoneNumbers.end()) {
    // A test number: no app verification, its fixed code.
  } else if (!has(body, "challengeToken")) {
    if (!has(body, "iosReceipt") || !has(body, "iosSecret")) refuse("MISSING_APP_CREDENTIAL");
    auto it = receipts.find(text(body, "iosReceipt"));
    if (it == receipts.end() || it->second.sent.code != text(body, "iosSecret")) {
      refuse("INVALID_APP_CREDENTIAL");
    }
  } else if (text(body, "challengeToken").empty()) {
    refuse("CAPTCHA_CHECK_FAILED : The challenge token is empty");
  } else if (!challengeTokens.erase(text(body, "challengeToken"))) {
    // Only tokens the web handler issued, each once.
    refuse("CAPTCHA_CHECK_FAILED : The challenge token is not valid");
  }
  CodeRecord record;
  record.sent.kind = "SMS";
  record.sent.code = testNumber != options.testPhoneNumbers.end() ? testNumber->second : digits(6);
  record.sent.phoneNumber = phone;
  record.expiresAt = now() + kSMSCodeLifetime;
  // The caller learns only this session key; the code itself is read through sentCodes, and
  // verifyPhoneNumber needs both.
  std::string session = IdentityTokenSigner::randomToken(32);
  sentCodes.push_back(record.sent);
  smsSessions[session] = record;
  return json{{"sessionInfo", session}};
}

// Establishes the phone number first, from a temporary proof or from a session and its code, and
// spends whichever was used. Then it picks the account: the one behind idToken, the number's
// present owner, or a new one.
json IdentityService::State::verifyPhoneNumber(const json& body) {
  std::string phone;
  if (has(body, "temporaryProof")) {
    auto it = temporaryProofs.find(text(body, "temporaryProof"));
    // A proof counts only together with the number it was issued for.
    if (it == temporaryProofs.end() || it->second != text(body, "phoneNumber")) {
      refuse("INVALID_TEMPORARY_PROOF");
    }
    phone = it->second;
    temporaryProofs.erase(it);
  } else {
    if (!has(body, "sessionInfo")) refuse("MISSING_SESSION_INFO");
    auto it = smsSessions.find(text(body, "sessionInfo"));
    if (it == smsSessions.end()) refuse("INVALID_SESSION_INFO");
    // The end is exclusive: a session with expiresAt 1000 is already refused when now() is 1000.
    if (it->second.expiresAt <= now()) refuse("SESSION_EXPIRED");
    if (!has(body, "code")) refuse("MISSING_CODE");
    // A wrong code leaves the session in place, so the caller can try again until it expires.
    if (text(body, "code") != it->second.sent.code) refuse("INVALID_CODE");
    // Copied before erase(), which destroys the record that holds it.
    phone = it->second.sent.phoneNumber;
    smsSessions.erase(it);
  }
  Account* owner = byPhone(phone);
  Account* account = nullptr;
  bool isNew = false;
  if (has(body, "idToken")) {  // link or reauthenticate
    Verified v = verifyIDToken(text(body, "idToken"));
    // No owner means the number is being linked, and an owner equal to the token's account means
    // reauthentication; both go on below.
    if (owner && owner != v.account) {
      // The number belongs to someone else: answer a proof of it instead
      // of tokens, so the caller can sign in to that account.
      std::string proof = IdentityTokenSigner::randomToken(32);
      temporaryProofs[proof] = phone;
      return json{{"temporaryProof", proof}, {"phoneNumber", phone}};
    }
    account = v.account;
  } else if (owner) {
    account = owner;
  } else {
    account = &create();
    isNew = true;
  }
  // Tested before the number or the providers change, so a disabled account stays as it was,
  // though the session or proof is already spent.
  if (account->disabled) refuse("USER_DISABLED");
  account->phoneNumber = phone;
  if (!hasProvider(*account, "phone"))
    account->providers.push_back({"phone", phone, "", "", "", phone});
  json answer{{"localId", account->localId}, {"isNewUser", isNew}, {"phoneNumber", phone}};
  issueTokens(answer, *account, "phone", true);
  return answer;
}

}  // namespace services
