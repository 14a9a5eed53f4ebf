/*
 * Builds provider entries from the server's account answer or from a saved archive, and writes
 * them back to an archive. The two sources treat absence differently: the server path turns empty
 * text into an unset optional, while the archive path takes each optional as the coder hands it
 * over. encodeWithCoder() and initWithCoder() must agree on the keys and on the kind of node
 * behind each one.
 */
#include "auth/FIRUserInfoImpl.h"

namespace {
// A plain string has no unset state, so "" stands for absent here: "" gives nullopt, "Ann" gives
// "Ann".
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
  // The federated ID becomes uid(). Both IDs bypass nonEmpty() and may be empty.
  return std::make_shared<FIRUserInfoImpl>(info.providerID(), info.federatedID(),
                                           nonEmpty(info.displayName()), nonEmpty(info.photoURL()),
                                           nonEmpty(info.email()), nonEmpty(info.phoneNumber()));
}

os::ArchiveNode FIRUserInfoImpl::encodeWithCoder() const {
  using os::ArchiveNode;
  ArchiveNode node = ArchiveNode::object(kFIRUserInfoImplClassName);
  node.members["providerID"] = ArchiveNode::of(os::Value(providerID_));
  node.members["userID"] = ArchiveNode::of(os::Value(userID_));
  // An unset field is written as a null node, so its key is still present.
  auto text = [](const std::optional<std::string>& v) {
    return v ? ArchiveNode::of(os::Value(*v)) : ArchiveNode::null();
  };
  node.members["displayName"] = text(displayName_);
  // Written as a URL node, so it must be read back with urlText() rather than string().
  node.members["photoURL"] = photoURL_ ? ArchiveNode::url(*photoURL_) : ArchiveNode::null();
  node.members["email"] = text(email_);
  node.members["phoneNumber"] = text(phoneNumber_);
  return node;
}

std::shared_ptr<FIRUserInfoImpl> FIRUserInfoImpl::initWithCoder(const os::ArchiveNode& coder) {
  // A missing ID becomes "", which cannot be told apart from an ID saved empty.
  return std::make_shared<FIRUserInfoImpl>(coder.string("providerID").value_or(""),
                                           coder.string("userID").value_or(""),
                                           coder.string("displayName"), coder.urlText("photoURL"),
                                           coder.string("email"), coder.string("phoneNumber"));
}
