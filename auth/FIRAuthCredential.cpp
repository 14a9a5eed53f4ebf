/*
 * Holds the defaults that credential classes override: summary() and encodeWithCoder() take the
 * class name from the virtual className(), and the text helpers map strings to archive nodes and
 * back.
 */
#include "auth/FIRAuthCredential.h"

#include "os/foundation/Error.h"

void FIRAuthCredential::prepareVerifyAssertionRequest(FIRVerifyAssertionRequest&) const {
  throw os::Exception("Attempt to call virtual method.",
                      "This method must be overridden by a subclass.");
}

os::Dictionary FIRAuthCredential::summary() const {
  return os::Dictionary{{"provider", provider_}, {"class", className()}};
}

os::ArchiveNode FIRAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(className());
}

// Empty and null are one state here: "" is stored as null, and textOf() reads null back as "".
os::ArchiveNode FIRAuthCredential::textNode(const std::string& text) {
  return text.empty() ? os::ArchiveNode::null() : os::ArchiveNode::of(os::Value(text));
}

// Absence alone becomes null here; a present "" is stored as a text.
os::ArchiveNode FIRAuthCredential::textNode(const std::optional<std::string>& text) {
  return text ? os::ArchiveNode::of(os::Value(*text)) : os::ArchiveNode::null();
}

std::string FIRAuthCredential::textOf(const os::ArchiveNode& coder, std::string_view key) {
  return coder.string(key).value_or("");
}

std::optional<std::string> FIRAuthCredential::optionalTextOf(const os::ArchiveNode& coder,
                                                             std::string_view key) {
  return coder.string(key);
}
