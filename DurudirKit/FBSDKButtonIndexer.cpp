/*
 * Reports the app's controls to the Graph API, once the server has picked this device for it.
 * load() starts a check; a positive answer hooks UIControl's move to a superview, and from then on
 * controls are recorded as they appear and as they are tapped. Both routes meet in appendButton,
 * which skips what it has reported before, sends taps at once and gathers appearances in `pending`
 * until a timer flushes them. The shared state is unlocked, so this work belongs on the main
 * thread.
 */
#include "DurudirKit/FBSDKButtonIndexer.h"

#include <set>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Base64.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/runtime/Runtime.h"
#include "os/social/FBSDKAppEventsUtility.h"
#include "os/social/FBSDKCodelessIndexer.h"
#include "os/social/FBSDKGraphRequest.h"
#include "os/social/FBSDKSettings.h"
#include "os/social/FBSDKSwizzler.h"
#include "os/social/FBSDKUtility.h"
#include "os/social/FBSDKViewHierarchy.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIControl.h"
#include "os/ui/UIImage.h"

namespace {

// Main thread only, as the views that feed them.
struct IndexerState {
  // Turns true once the hook is in place, not when the check is sent.
  bool indexing = false;
  FBSDKButtonIndexer::CheckCounts counts;
  // Keys already recorded: the path's hash, with '1' added for a tap. They stay until load() or
  // resetForTesting().
  std::set<std::string> indexed;
  os::Array pending;
  os::dispatch::TimerPtr scheduledUpload;
};

IndexerState& indexer() {
  static auto* state = new IndexerState;  // used until exit
  return *state;
}

// The indexer stands as a target of the controls it watches: one object for
// the process, as a class is.
const std::shared_ptr<const void>& indexerTarget() {
  // The int merely provides a distinct non-null address to serve as the target's identity.
  static auto* target = new std::shared_ptr<const void>(std::make_shared<int>(0));
  return *target;
}

// Gives nullopt for a missing image or an empty encoding, so the caller leaves the field out of
// the record.
std::optional<std::string> jpegBase64(const os::ui::UIImagePtr& image) {
  if (!image) return std::nullopt;
  os::Data jpeg = os::ui::UIImageJPEGRepresentation(image, 0.5);
  if (jpeg.empty()) return std::nullopt;
  return os::Base64::encode(jpeg);
}

void cancelScheduledUpload() {
  if (indexer().scheduledUpload) indexer().scheduledUpload->invalidate();
  indexer().scheduledUpload.reset();
}

}  // namespace

void FBSDKButtonIndexer::registerLoadHook() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] { os::runtime::addLoadHook("FBSDKButtonIndexer", [] { load(); }); });
}

// A timer still running from before is left alone; should it find `pending` empty, uploadButton
// sends nothing.
void FBSDKButtonIndexer::load() {
  indexer().indexed.clear();
  indexer().pending.clear();
  checkButtonIndexing();
}

void FBSDKButtonIndexer::checkButtonIndexing() {
  // Without permission to track, no request is made and the hook is never set up from here.
  if (FBSDKAppEventsUtility::advertisingTrackingStatus() != FBSDKAdvertisingTrackingAllowed) return;
  os::Dictionary parameters{
      {"device_id", os::Value(FBSDKAppEventsUtility::advertiserID().value_or(""))},
      {"extinfo", os::Value(FBSDKCodelessIndexer::extInfo())}};
  FBSDKGraphRequest request(FBSDKSettings::appID() + "/button_auto_detection_device_selection",
                            std::move(parameters));
  indexer().counts.started++;
  request.startWithCompletionHandler([](const os::Value& result, const os::ErrorPtr& error) {
    // Failed answers count too, so this tells that a check has ended, not that it succeeded.
    indexer().counts.answered++;
    if (error || !result.isDictionary()) return;
    const os::Array* data = result["data"].getArray();
    if (!data || data->empty() || !data->front().isDictionary()) return;
    // Indexing needs an answer shaped like {"data": [{"is_selected": true}]}. Just the first
    // element is read, and a missing flag counts as false.
    if (data->front()["is_selected"].asBool(false)) setupButtonIndexing();
  });
}

void FBSDKButtonIndexer::setupButtonIndexing() {
  bool hooked = FBSDKSwizzler::swizzleSelector(
      os::ui::UIControl::kDidMoveToSuperviewSelector, os::ui::UIControl::kSwizzleClassName,
      std::function<void(os::ui::UIControl&)>([](os::ui::UIControl& control) {
        // The hook also runs when a control is taken out of its superview; there is nothing to
        // record then.
        if (!control.superview()) return;
        auto shared = control.sharedAs<os::ui::UIControl>();
        if (!shared) return;
        shared->addTarget(
            indexerTarget(), "buttonClicked:",
            [](const std::shared_ptr<os::ui::UIControl>& sender) { buttonClicked(sender); },
            os::ui::UIControlEventTouchUpInside);
        appendButton(shared, false);
      }),
      kSwizzleName);
  if (hooked) indexer().indexing = true;
}

void FBSDKButtonIndexer::buttonClicked(const std::shared_ptr<os::ui::UIControl>& control) {
  appendButton(control, true);
}

// Records a control at most once per appearance and once per tap, as the two have different keys:
// hash "ab" gives "ab" and "ab1".
void FBSDKButtonIndexer::appendButton(const std::shared_ptr<os::ui::UIControl>& control,
                                      bool fromClick) {
  std::optional<os::Array> path = pathOf(control);
  std::optional<std::string> key = hash(path);
  // A key exists only if the path does, which is what allows *path to be read below.
  if (!key) return;
  if (fromClick) key->push_back('1');
  if (!indexer().indexed.insert(*key).second) return;

  os::Dictionary record{{"path", os::Value(*path)},
                        {"is_from_click", os::Value(fromClick ? "1" : "0")}};
  if (auto button = std::dynamic_pointer_cast<os::ui::UIButton>(control)) {
    if (auto image = jpegBase64(button->imageForState(os::ui::UIControlStateNormal)))
      record["image"] = os::Value(*image);
    if (auto image = jpegBase64(button->backgroundImageForState(os::ui::UIControlStateNormal)))
      record["background_image"] = os::Value(*image);
  }
  if (fromClick) {
    uploadButton(record);
    return;
  }
  // Each new control restarts the one-second wait, so a screen's controls go out together:
  // arrivals at 0, 0.4 and 0.9 s make one upload at about 1.9 s.
  cancelScheduledUpload();
  indexer().pending.push_back(os::Value(std::move(record)));
  indexer().scheduledUpload =
      os::dispatch::Timer::scheduled(1.0, false, [](os::dispatch::Timer&) { uploadButton({}); });
}

// Controls whose chains of views have identical attributes get the same key and so count as one.
std::optional<std::string> FBSDKButtonIndexer::hash(const std::optional<os::Array>& path) {
  if (!path) return std::nullopt;
  os::ErrorPtr error;
  std::string json = os::JSON::write(os::Value(*path), {}, &error);
  if (error) return std::nullopt;
  return FBSDKUtility::SHA256Hash(json);
}

// With a record, sends that one alone and leaves `pending` untouched. With an empty optional,
// which is what the timer's {} means, takes the whole batch.
void FBSDKButtonIndexer::uploadButton(const std::optional<os::Dictionary>& record) {
  os::Array list;
  if (record) {
    list.push_back(os::Value(*record));
  } else {
    // Swapping empties `pending` in the same step, so controls that appear later start a new
    // batch.
    list.swap(indexer().pending);
    indexer().scheduledUpload.reset();
  }
  if (list.empty()) return;
  os::ErrorPtr error;
  std::string json = os::JSON::write(os::Value(std::move(list)), {}, &error);
  if (error) return;
  auto bundle = os::Bundle::mainBundle();
  std::string version =
      bundle ? bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").asString() : "";
  os::Dictionary parameters{{"indexed_button_list", os::Value(json)},
                            {"app_version", os::Value(version)},
                            {"extinfo", os::Value(FBSDKCodelessIndexer::extInfo())}};
  // No handler is given, so the outcome is ignored and nothing is sent again.
  FBSDKGraphRequest(FBSDKSettings::appID() + "/button_indexing", std::move(parameters), "POST")
      .startWithCompletionHandler(nullptr);
}

// Builds the path from the root down by recursing to the parent first: a button in a view in a
// window gives window, view, button. One ancestor without attributes voids the whole path, and the
// control goes unrecorded.
std::optional<os::Array> FBSDKButtonIndexer::pathOf(const std::shared_ptr<os::ui::UIView>& view) {
  if (!view) return std::nullopt;
  os::Array path;
  if (auto parent = FBSDKViewHierarchy::getParent(view)) {
    auto above = pathOf(parent);
    if (!above) return std::nullopt;
    path = std::move(*above);
  }
  auto attributes = FBSDKViewHierarchy::getDetailAttributesOf(view);
  if (!attributes) return std::nullopt;
  path.push_back(os::Value(std::move(*attributes)));
  return path;
}

bool FBSDKButtonIndexer::isIndexingForTesting() {
  return indexer().indexing;
}

FBSDKButtonIndexer::CheckCounts FBSDKButtonIndexer::checkCountsForTesting() {
  return indexer().counts;
}

void FBSDKButtonIndexer::resetForTesting() {
  cancelScheduledUpload();
  // Takes out the hook under the name it was added with. Targets already attached to controls
  // stay, so a tap on one still reaches appendButton.
  FBSDKSwizzler::removeBlock(os::ui::UIControl::kDidMoveToSuperviewSelector,
                             os::ui::UIControl::kSwizzleClassName, kSwizzleName);
  indexer().indexing = false;
  indexer().counts = {};
  indexer().indexed.clear();
  indexer().pending.clear();
}
