// FBSDKButtonIndexer: reports the app's controls to the social SDK's server
// on devices the server selected for button detection.
//
// What a caller may rely on:
//  - It starts itself at class load: registerLoadHook() (idempotent) adds a
//    load hook, and the next os::runtime::runLoadHooks() runs load(), which
//    asks the server (checkButtonIndexing) unless advertising tracking is
//    not allowed. Nothing else needs to call it.
//  - Only a server answer {"data":[{"is_selected":true}, ...]} turns
//    indexing on, for the rest of the process; anything else (an error,
//    another shape) leaves it off.
//  - While on, every control that enters a view hierarchy is reported once
//    (batched: records of controls entering within 1 second of each other go
//    out in one upload, 1 second after the last), and its first tap once
//    (at once). A control is known by the digest of its path of view
//    attributes, so an identical control in the same place counts as the
//    same one.
//  - A record is {"path": [attributes of each view, outermost first],
//    "is_from_click": "0" or "1"}, plus for buttons "image" and
//    "background_image" (the normal-state images as JPEG at quality 0.5,
//    Base64) when present. Failed uploads are not retried.
//  - Runs on the main thread (the views', the graph answers', the run-loop
//    timer's); its collections take no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace os::ui {
class UIControl;
class UIView;
}  // namespace os::ui

class FBSDKButtonIndexer {
 public:
  // The swizzle name the hook is installed under.
  static constexpr const char* kSwizzleName = "ButtonIndexing";

  static void registerLoadHook();
  static void load();
  static void checkButtonIndexing();
  static void setupButtonIndexing();
  static void buttonClicked(const std::shared_ptr<os::ui::UIControl>& control);
  static void appendButton(const std::shared_ptr<os::ui::UIControl>& control, bool fromClick);
  // The digest of the path's JSON text; nullopt for no path or one JSON
  // cannot hold.
  static std::optional<std::string> hash(const std::optional<os::Array>& path);
  // Sends the record alone, or (nullopt) the pending records, emptying them.
  static void uploadButton(const std::optional<os::Dictionary>& record);
  // Attribute dictionaries from the outermost ancestor down to the view;
  // nullopt for no view.
  static std::optional<os::Array> pathOf(const std::shared_ptr<os::ui::UIView>& view);

  // Tests: whether indexing was turned on; how many server checks were
  // started and how many answers (of any kind) were handled; and a fresh
  // start (collections emptied, counts zeroed, the pending upload
  // cancelled, the hook removed).
  struct CheckCounts {
    int started = 0;
    int answered = 0;
  };
  static bool isIndexingForTesting();
  static CheckCounts checkCountsForTesting();
  static void resetForTesting();
};
