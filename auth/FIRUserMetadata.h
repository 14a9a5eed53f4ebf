// FIRUserMetadata: when an account was created and last signed in (either
// may be unknown). Immutable. Archive keys: "creationDate", "lastSignInDate".
#pragma once

#include <memory>
#include <optional>

#include "os/foundation/KeyedArchiver.h"

// Written into each encoded node as its class name, so changing it changes the archive format.
inline constexpr const char* kFIRUserMetadataClassName = "FIRUserMetadata";

class FIRUserMetadata {
 public:
  FIRUserMetadata(std::optional<os::Date> creationDate, std::optional<os::Date> lastSignInDate)
      : creationDate_(creationDate), lastSignInDate_(lastSignInDate) {}
  const std::optional<os::Date>& creationDate() const { return creationDate_; }
  const std::optional<os::Date>& lastSignInDate() const { return lastSignInDate_; }

  static bool supportsSecureCoding() { return true; }
  // Both keys are written even when a date is unknown; the unknown one becomes a null node.
  os::ArchiveNode encodeWithCoder() const {
    os::ArchiveNode node = os::ArchiveNode::object(kFIRUserMetadataClassName);
    auto date = [](const std::optional<os::Date>& d) {
      return d ? os::ArchiveNode::of(os::Value(*d)) : os::ArchiveNode::null();
    };
    node.members["creationDate"] = date(creationDate_);
    node.members["lastSignInDate"] = date(lastSignInDate_);
    return node;
  }
  // Reads the same two keys that encodeWithCoder() writes. Each date is passed on as the coder
  // returns it, so one may be unknown while the other is set.
  static std::shared_ptr<FIRUserMetadata> initWithCoder(const os::ArchiveNode& coder) {
    return std::make_shared<FIRUserMetadata>(coder.date("creationDate"),
                                             coder.date("lastSignInDate"));
  }

 private:
  // Assigned only in the constructor; there are no setters, and the accessors hand out const
  // references into this object.
  std::optional<os::Date> creationDate_, lastSignInDate_;
};
