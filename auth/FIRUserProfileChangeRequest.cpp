/*
 * Collects profile edits and sends them as one account update. Each edit stores a value plus a
 * "set" flag, because an unset optional alone cannot tell "never touched" from "assigned nothing".
 * The commit marks the request consumed, copies the edits, and hands the user two callbacks: one
 * fills the outgoing request, the other applies the same edits to the local user and saves it.
 */
#include "auth/FIRUserProfileChangeRequest.h"

#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRSetAccountInfoRequest.h"

FIRUserProfileChangeRequest::FIRUserProfileChangeRequest(FIRUserPtr user)
    : user_(std::move(user)) {}

std::optional<std::string> FIRUserProfileChangeRequest::displayName() const {
  return displayName_;
}

std::optional<std::string> FIRUserProfileChangeRequest::photoURL() const {
  return photoURL_;
}

// The state is decided inside the hop onto the work queue; a misuse is
// raised after the hop returns, on the caller's thread, so it never unwinds
// through a queue.
void FIRUserProfileChangeRequest::setDisplayName(std::optional<std::string> displayName) {
  bool spent = false;
  // The hop is synchronous, so capturing the local flag and the parameter by reference is sound:
  // both outlive the block.
  FIRAuthGlobalWorkQueue()->sync([&] {
    if (consumed_) {
      spent = true;
      return;
    }
    displayName_ = std::move(displayName);
    // Set even when the value is nullopt, so setDisplayName(nullopt) makes hasUpdates() true.
    displayNameSet_ = true;
  });
  if (spent) {
    throw os::Exception(os::kInternalInconsistencyException,
                        "Invalid call to setDisplayName: after commitChangesWithCallback:.");
  }
}

void FIRUserProfileChangeRequest::setPhotoURL(std::optional<std::string> photoURL) {
  bool spent = false;
  FIRAuthGlobalWorkQueue()->sync([&] {
    if (consumed_) {
      spent = true;
      return;
    }
    photoURL_ = std::move(photoURL);
    photoURLSet_ = true;
  });
  if (spent) {
    throw os::Exception(os::kInternalInconsistencyException,
                        "Invalid call to setPhotoURL: after commitChangesWithCallback:.");
  }
}

// Takes no hop of its own: the commit calls it from inside its block on the work queue, where
// another sync must not be made.
bool FIRUserProfileChangeRequest::hasUpdates() const {
  return displayNameSet_ || photoURLSet_;
}

void FIRUserProfileChangeRequest::commitChangesWithCompletion(
    FIRUserProfileChangeCallback completion) {
  bool spent = false;
  FIRAuthGlobalWorkQueue()->sync([&] {
    if (consumed_) {
      spent = true;
      return;
    }
    // Marked before anything is sent, so a failed update spends the request too; a retry needs a
    // new one.
    consumed_ = true;
    // An empty completion is allowed and skipped. Otherwise it is queued to the main queue, never
    // called inline.
    auto answer = [completion](os::ErrorPtr error) {
      if (completion) os::dispatch::asyncMain([completion, error] { completion(error); });
    };
    if (!hasUpdates()) return answer(nullptr);
    // Local copies keep the callbacks independent of this object. Naming the members inside a [=]
    // lambda would capture this, which may be gone when the callbacks run.
    auto displayName = displayName_;
    auto photoURL = photoURL_;
    bool displayNameSet = displayNameSet_, photoURLSet = photoURLSet_;
    auto user = user_;
    user->executeUserUpdateWithChanges(
        [=](const FIRGetAccountInfoResponseUser&, FIRSetAccountInfoRequest& request) {
          if (photoURLSet) request.photoURL = photoURL;
          if (displayNameSet) request.displayName = displayName;
        },
        [=](os::ErrorPtr error) {
          // On failure the local user keeps its old name and photo, and nothing is saved.
          if (error) return answer(error);
          if (displayNameSet) user->setDisplayName(displayName);
          if (photoURLSet) user->setPhotoURL(photoURL);
          // A failed save reaches the completion as its error, though the local user already holds
          // the new values.
          os::ErrorPtr saveError;
          user->updateKeychain(&saveError);
          answer(saveError);
        });
  });
  if (spent) {
    throw os::Exception(os::kInternalInconsistencyException,
                        "commitChangesWithCallback: should only be called once.");
  }
}
