#include "auth/FIRUserInfoImpl.h"

namespace {
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}
}  // namespace

FIRUserInfoImpl::FIRUserInfoImpl(std::string providerID, std::string userID,
                                 std::optional<std::string> displayName,
                                 std::optional<std::string> photoURL,
                                 std::optional<std::string> email,
                                 std::optional<std::string> phoneNumber)
    : providerID_(std::move(providerID)),
      userID_(std::move(userID)),
      displayName_(std::move(displayName)),
      photoURL_(std::move(photoURL)),
      email_(std::move(email)),
      phoneNumber_(std::move(phoneNumber)) {}

std::shared_ptr<FIRUserInfoImpl>
FIRUserInfoImpl::userInfoWithGetAccountInfoResponseProviderUserInfo(
    const FIRGetAccountInfoResponseProviderUserInfo& info) {
  return std::make_shared<FIRUserInfoImpl>(info.providerID(), info.federatedID(),
                                           nonEmpty(info.displayName()), nonEmpty(info.photoURL()),
                                           nonEmpty(info.email()), nonEmpty(info.phoneNumber()));
}

os::ArchiveNode FIRUserInfoImpl::encodeWithCoder() const {
  using os::ArchiveNode;
  ArchiveNode node = ArchiveNode::object(kFIRUserInfoImplClassName);
  node.members["providerID"] = ArchiveNode::of(os::Value(providerID_));
  node.members["userID"] = ArchiveNode::of(os::Value(userID_));
  if (displayName_) node.members["displayName"] = ArchiveNode::of(os::Value(*displayName_));
  if (photoURL_) node.members["photoURL"] = ArchiveNode::url(*photoURL_);
  if (email_) node.members["email"] = ArchiveNode::of(os::Value(*email_));
  if (phoneNumber_) node.members["phoneNumber"] = ArchiveNode::of(os::Value(*phoneNumber_));
  return node;
}

std::shared_ptr<FIRUserInfoImpl> FIRUserInfoImpl::initWithCoder(const os::ArchiveNode& coder) {
  return std::make_shared<FIRUserInfoImpl>(coder.string("providerID").value_or(""),
                                           coder.string("userID").value_or(""),
                                           coder.string("displayName"), coder.urlText("photoURL"),
                                           coder.string("email"), coder.string("phoneNumber"));
}
