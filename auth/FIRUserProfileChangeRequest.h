// FIRUserProfileChangeRequest: the display name and photo URL changes the
// app collects for its user, sent in one account update by
// commitChangesWithCompletion().
//
// What a caller may rely on:
//  - The setters and the commit run synchronously on the auth work queue:
//    never call them from there. Assigning nothing still counts as a change
//    (the field is cleared).
//  - Once committed the request is spent: a setter or a second commit raises
//    NSInternalInconsistencyException on the caller's thread.
//  - A commit without changes completes with no error and sends nothing;
//    otherwise the user is updated and saved before the completion runs on
//    the main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/FIRUser.h"

class FIRUserProfileChangeRequest {
 public:
  explicit FIRUserProfileChangeRequest(FIRUserPtr user);  // initWithUser

  std::optional<std::string> displayName() const;
  void setDisplayName(std::optional<std::string> displayName);
  std::optional<std::string> photoURL() const;
  void setPhotoURL(std::optional<std::string> photoURL);
  bool hasUpdates() const;
  void commitChangesWithCompletion(FIRUserProfileChangeCallback completion);

 private:
  FIRUserPtr user_;
  std::optional<std::string> displayName_;
  bool displayNameSet_ = false;
  std::optional<std::string> photoURL_;
  bool photoURLSet_ = false;
  bool consumed_ = false;
};
