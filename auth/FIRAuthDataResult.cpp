/*
 * Converts a sign-in result to an archive node and back. Encoding lets the user, the additional
 * info and the credential archive themselves and joins them under three keys; decoding looks up
 * each key together with its expected class name, so both directions must use the same names.
 */
#include "auth/FIRAuthDataResult.h"

#include "auth/FIRAdditionalUserInfo.h"
#include "auth/FIRUser.h"

namespace {
constexpr const char* kDataResultClassName = "FIRAuthDataResult";
constexpr const char* kAdditionalUserInfoClassName = "FIRAdditionalUserInfo";
constexpr const char* kOAuthCredentialClassName = "FIROAuthCredential";
}  // namespace

os::ArchiveNode FIRAuthDataResult::encodeWithCoder() const {
  using os::ArchiveNode;
  ArchiveNode node = ArchiveNode::object(kDataResultClassName);
  node.members["user"] = user_ ? user_->encodeWithCoder() : ArchiveNode::null();
  if (additionalUserInfo_) {
    // The additional info writes into a plain dictionary, not a node, so its values are converted
    // one by one into an object node of its class.
    os::Dictionary coder;
    additionalUserInfo_->encodeWithCoder(coder);
    ArchiveNode info = ArchiveNode::object(kAdditionalUserInfoClassName);
    for (const auto& [key, value] : coder) info.members[key] = ArchiveNode::fromValue(value);
    node.members["additionalUserInfo"] = std::move(info);
  } else {
    node.members["additionalUserInfo"] = ArchiveNode::null();
  }
  node.members["credential"] = credential_ ? credential_->encodeWithCoder() : ArchiveNode::null();
  return node;
}

std::shared_ptr<FIRAuthDataResult> FIRAuthDataResult::initWithCoder(const os::ArchiveNode& coder) {
  FIRUserPtr user;
  if (const os::ArchiveNode* u = coder.objectMember("user", kFIRUserClassName)) {
    user = FIRUser::initWithCoder(*u);
  }
  std::shared_ptr<FIRAdditionalUserInfo> info;
  if (const os::ArchiveNode* i =
          coder.objectMember("additionalUserInfo", kAdditionalUserInfoClassName)) {
    os::Dictionary values;
    for (const auto& [key, member] : i->members) {
      // Null members are left out, so the decoder sees a missing key and not a null value.
      if (!member.isNull()) values[key] = member.toValue();
    }
    info = FIRAdditionalUserInfo::initWithCoder(values);
  }
  std::shared_ptr<FIROAuthCredential> credential;
  if (const os::ArchiveNode* c = coder.objectMember("credential", kOAuthCredentialClassName)) {
    credential = FIROAuthCredential::initWithCoder(*c);
  }
  // A result is built even when none of the three parts was found; callers must test user() for
  // null.
  return std::make_shared<FIRAuthDataResult>(user, info, credential);
}

const std::set<std::string>& FIRAuthDataResult::allowedArchiveClasses() {
  // The set starts from the user's own classes because a user archive is nested in this one. It is
  // built once and not destroyed at exit.
  static const std::set<std::string>& classes = *new std::set<std::string>([] {
    std::set<std::string> c = FIRUser::allowedArchiveClasses();
    c.insert(kDataResultClassName);
    c.insert(kAdditionalUserInfoClassName);
    c.insert(kOAuthCredentialClassName);
    return c;
  }());
  return classes;
}
