/*
 * Holds the pieces of a Game Center identity signature and moves them to and from an archive.
 * Empty text, URL and bytes are archived as null or through textNode, while the timestamp is
 * always written as a number. Decoding checks the kind of the binary and numeric fields before
 * reading them and falls back to empty bytes or 0, so it builds a credential whatever members are
 * there. The assertion path is closed: preparing such a request raises instead of filling anything
 * in.
 */
#include "auth/FIRGameCenterAuthCredential.h"

#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthProviderIDs.h"

FIRGameCenterAuthCredential::FIRGameCenterAuthCredential(std::string playerID,
                                                         std::string publicKeyURL,
                                                         os::Data signature, os::Data salt,
                                                         uint64_t timestamp,
                                                         std::string displayName)
    : FIRAuthCredential(FIRGameCenterAuthProviderID),
      playerID_(std::move(playerID)),
      publicKeyURL_(std::move(publicKeyURL)),
      signature_(std::move(signature)),
      salt_(std::move(salt)),
      timestamp_(timestamp),
      displayName_(std::move(displayName)) {}

void FIRGameCenterAuthCredential::prepareVerifyAssertionRequest(FIRVerifyAssertionRequest&) const {
  FIRAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(
      "Attempt to call prepareVerifyAssertionRequest: on a FIRGameCenterAuthCredential.");
}

os::ArchiveNode FIRGameCenterAuthCredential::encodeWithCoder() const {
  // Empty bytes become a null node, which the decoder's own data helper reads back as empty bytes,
  // so the round trip keeps them.
  auto data = [](const os::Data& d) {
    return d.empty() ? os::ArchiveNode::null() : os::ArchiveNode::of(os::Value(d));
  };
  // The URL is stored as a URL node, not as text, so decoding has to read it with urlText(). The
  // cast fixes the integer type handed to os::Value, since uint64_t is a different built-in type
  // on some platforms.
  return os::ArchiveNode::object(
      className(),
      {{"playerID", textNode(playerID_)},
       {"publicKeyURL",
        publicKeyURL_.empty() ? os::ArchiveNode::null() : os::ArchiveNode::url(publicKeyURL_)},
       {"signature", data(signature_)},
       {"salt", data(salt_)},
       {"timestamp", os::ArchiveNode::of(os::Value(static_cast<unsigned long long>(timestamp_)))},
       {"displayName", textNode(displayName_)}});
}

std::shared_ptr<FIRGameCenterAuthCredential> FIRGameCenterAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  // Missing member, wrong node kind and a value that is not data all give empty bytes; the checks
  // must come before getData() is dereferenced.
  auto data = [&](std::string_view key) {
    const os::ArchiveNode* m = coder.member(key);
    if (!m || m->kind != os::ArchiveNode::Kind::Value || !m->value.isData()) return os::Data{};
    return *m->value.getData();
  };
  // Stays 0 when the member is absent or not an integer, so a decoded 0 does not tell a missing
  // timestamp from an archived one.
  uint64_t timestamp = 0;
  if (const os::ArchiveNode* m = coder.member("timestamp");
      m && m->kind == os::ArchiveNode::Kind::Value && m->value.isInteger()) {
    timestamp = m->value.asUInt64();
  }
  return std::make_shared<FIRGameCenterAuthCredential>(
      textOf(coder, "playerID"), coder.urlText("publicKeyURL").value_or(""), data("signature"),
      data("salt"), timestamp, textOf(coder, "displayName"));
}
