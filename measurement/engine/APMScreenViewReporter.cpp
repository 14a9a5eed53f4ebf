/*
 * Turns view controller appearances, manual naming and application notifications into one current
 * screen and its "_vs" events. The swizzled appearance methods keep a stack of weak controller
 * pointers per window; after each change trackedViewControllerInStack() picks the controller that
 * stands for the screen, and setCurrentViewController() finds or makes its screen. A change is
 * first posted to the session and ad-exposure reporters, then logged. currentScreen_ is what is
 * showing, while previousScreen_ is the screen last logged; a difference between them at
 * activation is a change still to be reported.
 */
#include "measurement/engine/APMScreenViewReporter.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "measurement/engine/APMAdExposureReporter.h"
#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMValue.h"
#include "os/foundation/Application.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Strings.h"
#include "os/rarivu/GULLogger.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UITabBarController.h"

using os::ui::UIViewController;
using os::ui::UIWindow;
using VCPtr = std::shared_ptr<UIViewController>;

namespace {

const auto& screenMonitor() {
  return APMMonitor::shared();
}

// In any window, not just the key one; isViewLoaded() comes first so that view() is asked only of
// a controller that has its view.
bool onScreen(const VCPtr& vc) {
  return vc && vc->isViewLoaded() && vc->view()->window();
}

bool isContainer(const VCPtr& vc) {
  return std::dynamic_pointer_cast<os::ui::UINavigationController>(vc) ||
         std::dynamic_pointer_cast<os::ui::UITabBarController>(vc);
}

// A class of the toolkit itself (the platform's bundle), told by the
// namespace the C++ runtime names it in.
bool isToolkitClass(const UIViewController& vc) {
  // typeid on the reference gives the dynamic type, so an app's subclass of a toolkit controller
  // is judged by its own namespace. __cxa_demangle allocates the name with malloc, hence the
  // free() below, which must come after the prefix test; freeing null after a failed demangling is
  // harmless.
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(vc).name(), nullptr, nullptr, &status);
  const bool toolkit = status == 0 && name && std::string_view(name).starts_with("os::ui::");
  std::free(name);
  return toolkit;
}

bool passesScreenRule(const std::string& value) {
  return APMDataTypeValidator::isValidScreenParameterValue(APMObject(value));
}

}  // namespace

// ---- free functions ----------------------------------------------------------

bool APMIsScreenReportingEnabled() {
  // The second key is read only when the first is absent. A value that is neither boolean nor
  // number, such as the string "NO", leaves reporting on, as does having no key at all.
  auto bundle = os::Bundle::mainBundle();
  os::Value value = bundle->objectForInfoDictionaryKey("RudivozeScreenReportingEnabled");
  if (value.isNull())
    value = bundle->objectForInfoDictionaryKey("RudivozeAutomaticScreenReportingEnabled");
  if (value.isBool() || value.isNumber()) return value.asBool();
  return true;
}

// Keeps what follows the last dot: "App.Home.ListController" gives "ListController". A name
// without a dot, or ending in one, comes back whole, so a non-empty name never turns empty.
std::string APMUnqualifiedClassName(const std::string& className) {
  const auto dot = className.rfind('.');
  if (dot == std::string::npos || dot + 1 == className.size()) return className;
  return className.substr(dot + 1);
}

bool APMIsTrackableViewController(const VCPtr& vc) {
  if (!vc) return false;
  // Both conditions must hold: an app's own class whose name starts with an underscore is still
  // tracked.
  if (isToolkitClass(*vc) && APMUnqualifiedClassName(vc->className()).starts_with("_"))
    return false;
  auto key = UIWindow::keyWindow();
  return key && vc->isViewLoaded() && vc->view()->window() == key;
}

APMScreenStack& APMKeyWindowScreenStack() {
  return APMScreenViewReporter::sharedInstance()->stackOf(UIWindow::keyWindow());
}

// An expired entry locks to null and so never matches a live controller. Callers must compare the
// result with kAPMNotFound before using it as an offset, since that value is the largest size_t.
size_t APMIndexOfViewControllerInStack(const VCPtr& vc, const APMScreenStack& stack) {
  for (size_t i = 0; i < stack.size(); ++i) {
    if (stack[i].lock() == vc) return i;
  }
  return kAPMNotFound;
}

void APMCompactScreenStack(APMScreenStack& stack) {
  std::erase_if(stack, [](const auto& weak) { return weak.expired(); });
}

std::shared_ptr<UIViewController> APMTrackedViewControllerInStack(APMScreenStack& stack) {
  return APMScreenViewReporter::sharedInstance()->trackedViewControllerInStack(stack);
}

// ---- the reporter --------------------------------------------------------------

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  // Never destroyed: the engine's worker queue may still ask for it while
  // the process exits.
  static const auto* instance =
      new std::shared_ptr<APMScreenViewReporter>(std::make_shared<APMScreenViewReporter>());
  return *instance;
}

APMScreenViewReporter::APMScreenViewReporter()
    : currentScreenInstanceID_(static_cast<uint64_t>(APMNumericUtil::randomInt64())) {
  auto& center = os::NotificationCenter::defaultCenter();
  // The handlers capture a bare this, so the tokens are kept and the destructor removes each
  // observer before the object goes.
  observers_.push_back(
      center.addObserver(os::ui::kWindowDidResignKeyNotification, nullptr, nullptr,
                         [this](const os::Notification& n) { handleWindowDidResign(n); }));
  observers_.push_back(center.addObserver(
      os::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
      [this](const os::Notification& n) { handleApplicationDidBecomeActive(n); }));
  observers_.push_back(center.addObserver(
      os::kApplicationWillResignActiveNotification, nullptr, nullptr,
      [this](const os::Notification& n) { handleApplicationWillResignActive(n); }));
  adExposureReporter_ = std::make_shared<APMAdExposureReporter>(*this);
}

APMScreenViewReporter::~APMScreenViewReporter() {
  for (auto token : observers_) os::NotificationCenter::defaultCenter().removeObserver(token);
}

void APMScreenViewReporter::registerScreenTracking() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    os::runtime::addLoadHook("UIViewController(APMScreenClassName)", [] {
      constexpr const char* kService = "<RerOzeridazadu>";
      // Read when the load hook runs. If reporting is off at that moment no appearance hook is
      // installed by this block, whereas setScreenName() and the event logging ask the setting
      // again on each call.
      if (!APMIsScreenReportingEnabled()) {
        GULLogInfo(kService, true, "I-ACS036001",
                   "Analytics screen reporting is disabled. UIViewController transitions will not "
                   "be logged.");
        return;
      }
      if (os::runtime::lookUpClass("DIDUDatabase")) {
        GULLogWarning(kService, false, "I-ACS036005",
                      "Detected an older version of Rarivu Analytics for Rudivoze framework. "
                      "Please upgrade to the latest version of Rarivu Analytics for Rudivoze.");
        return;
      }
      using Impl = UIViewController::AppearanceImplementation;
      // Both original implementations are fetched before either method is replaced, so a failed
      // lookup leaves both untouched. With only one hook in place the stacks would gain
      // controllers without losing them, or the reverse.
      auto didAppear =
          os::runtime::currentImplementation<Impl>("UIViewController", "viewDidAppear:", false);
      if (!didAppear) {
        GULLogWarning(kService, false, "I-ACS036003",
                      "Failed to get old implementation of -[UIViewController viewDidAppear:]. "
                      "UIViewController transitions will not be logged.");
        return;
      }
      auto didDisappear =
          os::runtime::currentImplementation<Impl>("UIViewController", "viewDidDisappear:", false);
      if (!didDisappear) {
        GULLogWarning(kService, false, "I-ACS036004",
                      "Failed to get old implementation of -[UIViewController viewDidDisappear:]. "
                      "UIViewController transitions will not be logged.");
        return;
      }
      os::runtime::swizzle<Impl>(
          "UIViewController", "viewDidAppear:", false,
          std::function<Impl>([didAppear](UIViewController& vc, bool animated) {
            // The original runs first, so the reporter sees the state the toolkit leaves behind. A
            // controller that yields no shared pointer is passed over, because the stacks and the
            // screen map hold weak pointers.
            didAppear(vc, animated);
            if (auto shared = vc.sharedAs<UIViewController>()) {
              APMScreenViewReporter::sharedInstance()->viewControllerDidAppear(shared);
            }
          }));
      os::runtime::swizzle<Impl>(
          "UIViewController", "viewDidDisappear:", false,
          std::function<Impl>([didDisappear](UIViewController& vc, bool animated) {
            didDisappear(vc, animated);
            if (auto shared = vc.sharedAs<UIViewController>()) {
              APMScreenViewReporter::sharedInstance()->viewControllerDidDisappear(shared);
            }
          }));
      if (os::runtime::lookUpClass("RIRUzuvededu")) {
        GULLogInfo(kService, true, "I-ACS036002",
                   "Analytics screen reporting is enabled. Call +[RIRUzuvededu "
                   "setScreenName:setScreenClass:] to set the screen name or override the default "
                   "screen class name. To disable screen reporting, set the flag %s to NO "
                   "(boolean) in the Info.plist",
                   "RudivozeScreenReportingEnabled");
      }
    });
  });
  // The toolkit's slots exist from its start; make sure they do before the
  // hook asks for them.
  UIViewController::defineSwizzlePoints();
}

int64_t APMScreenViewReporter::nextInstanceID() {
  // Wraps as a 64-bit two's-complement number.
  return static_cast<int64_t>(currentScreenInstanceID_.fetch_add(1));
}

APMScreenPtr APMScreenViewReporter::screenOf(const UIViewController* vc) const {
  if (!vc) return nullptr;
  // The map is keyed by ownership, not address, so a bare pointer must first be turned into its
  // shared owner; a controller without one has no screen here.
  auto shared = vc->sharedAs<UIViewController>();
  if (!shared) return nullptr;
  std::lock_guard lock(mutex_);
  return screenOfLocked(shared);
}

APMScreenPtr APMScreenViewReporter::screenOfLocked(
    const std::shared_ptr<const UIViewController>& vc) const {
  // Owner-based ordering keeps a key in its place after its controller dies, and a new controller
  // allocated at the same address does not inherit the old screen.
  auto it = screens_.find(std::weak_ptr<const UIViewController>(vc));
  return it == screens_.end() ? nullptr : it->second;
}

void APMScreenViewReporter::setScreenOfLocked(const VCPtr& vc, APMScreenPtr screen) {
  // Pruning at each write keeps the map from growing with controllers that are gone. The
  // assignment then replaces any screen the controller had, which is how a manual name takes over
  // from an automatic one.
  std::erase_if(screens_, [](const auto& entry) { return entry.first.expired(); });
  screens_[std::weak_ptr<const UIViewController>(vc)] = std::move(screen);
}

// Returns a reference that outlives the lock: the lock covers the map lookup, not later edits of
// the stack. std::map keeps references valid while other entries come and go, so the reference
// holds until this window's own entry is pruned.
APMScreenStack& APMScreenViewReporter::stackOf(const std::shared_ptr<UIWindow>& window) {
  std::lock_guard lock(mutex_);
  std::erase_if(stacks_, [](const auto& entry) { return entry.first.expired(); });
  static APMScreenStack& none = *new APMScreenStack();
  if (!window) {
    none.clear();
    return none;
  }
  return stacks_[window];
}

APMScreenPtr APMScreenViewReporter::currentScreen() const {
  std::lock_guard lock(mutex_);
  return currentScreen_;
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                          std::optional<std::string>* screenClass) {
  if (!name && !screenClass) return;
  // Name and class are read under one lock, so they belong to the same screen. Either pointer may
  // be null; without a current screen the outputs are set to nullopt rather than left alone.
  std::lock_guard lock(mutex_);
  if (name) *name = currentScreen_ ? currentScreen_->name() : std::nullopt;
  if (screenClass) {
    *screenClass =
        currentScreen_ ? std::optional<std::string>(currentScreen_->className()) : std::nullopt;
  }
}

// Picks the controller that stands for the screen, in three passes: the topmost manually named one
// in a window, then the topmost entry that leads to something on screen, then the bottom entry.
// The result may be a controller that is not in the stack, and it may be off the key window, so
// callers check it with APMIsTrackableViewController().
std::shared_ptr<UIViewController> APMScreenViewReporter::trackedViewControllerInStack(
    APMScreenStack& stack) {
  // Strong pointers keep the controllers alive through all passes, and expired entries drop out
  // here without changing the caller's stack.
  std::vector<VCPtr> entries;
  for (const auto& weak : stack) {
    if (auto vc = weak.lock()) entries.push_back(vc);
  }
  if (entries.empty()) {
    screenMonitor()->logWithLevel(5, 31011, "Root view controller not found");
    return nullptr;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto& e = *it;
    if (!e->isViewLoaded()) continue;
    auto screen = screenOf(e.get());
    if (screen && screen->isManuallySet() && e->view()->window()) return e;
  }
  // The controller a container (or a presentation) shows, descending from
  // `candidate`; nothing when it shows none.
  auto descend = [](VCPtr candidate) -> VCPtr {
    // A tab bar whose selected controller is a navigation controller takes two rounds: the first
    // yields the navigation controller, itself a container, the second its visible controller,
    // which ends the loop. A plain controller that neither presents nor is being presented gives
    // null in the first round.
    VCPtr result;
    for (bool first = true;; first = false) {
      if (auto nav = std::dynamic_pointer_cast<os::ui::UINavigationController>(candidate)) {
        result = nav->visibleViewController();
      } else if (auto tab = std::dynamic_pointer_cast<os::ui::UITabBarController>(candidate)) {
        result = tab->selectedViewController();
      } else if (candidate->presentedViewController()) {
        result = candidate->presentedViewController();
      } else if (candidate->isBeingPresented()) {
        result = candidate;
      } else if (!first) {
        result = candidate;
      }
      if (!result || !isContainer(result) || result == candidate) return result;
      candidate = result;
    }
  };
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto& e = *it;
    if (!onScreen(e)) continue;
    if (screenOf(e.get())) return e;
    VCPtr candidate = e;
    // A parent with several children, at least one of them off screen, is taken to show its
    // children in turn, so it represents the screen instead of the child. With two children both
    // on screen, the entry itself stays the candidate.
    if (auto parent = e->parentViewController();
        parent && parent->childViewControllers().size() >= 2) {
      for (const auto& child : parent->childViewControllers()) {
        if (child != e && !onScreen(child)) {
          candidate = parent;
          break;
        }
      }
      if (candidate == parent && screenOf(parent.get())) return parent;
    }
    // Null counts as not on screen, so a plain controller without a screen yet is passed over for
    // the entry below. For a stack of navigation controller and list, the list gives null, then
    // the navigation controller leads back to the list as its visible controller.
    auto result = descend(candidate);
    if (onScreen(result)) return result;
  }
  // A lone plain controller seen for the first time ends here: descend() gives null and the
  // controller itself is returned.
  const auto& bottom = entries.front();
  if (auto result = descend(bottom); result && !onScreen(result)) return result;
  return bottom;
}

void APMScreenViewReporter::viewControllerDidAppear(const VCPtr& vc) {
  if (!vc) return;
  auto key = UIWindow::keyWindow();
  APMScreenStack* stack = &stackOf(key);
  // A new root controller in the key window starts a new hierarchy, so entries left from the
  // former root are discarded before the root is pushed.
  if (key && vc == key->rootViewController() && !stack->empty() && stack->front().lock() != vc) {
    stack->clear();
  }
  // Removing the old entry first keeps each controller in the stack once and moves it to the top:
  // with A, B, C stacked, B appearing again gives A, C, B.
  if (auto index = APMIndexOfViewControllerInStack(vc, *stack); index != kAPMNotFound) {
    stack->erase(stack->begin() + static_cast<long>(index));
  }
  const bool tracked = APMIsTrackableViewController(vc);
  if (tracked) stack->push_back(vc);
  APMCompactScreenStack(*stack);
  if (auto w = trackedViewControllerInStack(*stack); w && APMIsTrackableViewController(w)) {
    setCurrentViewController(w);
  }
  if (APMMeasurement::remoteConfig()->isScreenViewReporterDelegateEnabled()) {
    if (auto delegate = rudivozePerfDelegate()) delegate->viewControllerDidAppear(vc, tracked);
  }
}

void APMScreenViewReporter::viewControllerDidDisappear(const VCPtr& vc) {
  if (!vc) return;
  APMScreenStack& stack = stackOf(UIWindow::keyWindow());
  // Index 0 is left in place, so the bottom controller stays as the fallback while others cover
  // it; it leaves when it expires, when a new root clears the stack, or when it appears again and
  // is re-added.
  if (auto index = APMIndexOfViewControllerInStack(vc, stack); index != kAPMNotFound && index > 0) {
    stack.erase(stack.begin() + static_cast<long>(index));
  }
  APMCompactScreenStack(stack);
  if (!stack.empty()) {
    if (auto w = trackedViewControllerInStack(stack); w && APMIsTrackableViewController(w)) {
      setCurrentViewController(w);
    }
  }
  if (APMMeasurement::remoteConfig()->isScreenViewReporterDelegateEnabled()) {
    if (auto delegate = rudivozePerfDelegate()) delegate->viewControllerDidDisappear(vc);
  }
}

void APMScreenViewReporter::handleWindowDidResign(const os::Notification&) {
  // Uses the window that is key at this moment, not the one named in the notification, and only
  // re-evaluates its stack without adding to it.
  APMScreenStack& stack = stackOf(UIWindow::keyWindow());
  if (stack.empty()) return;
  if (auto w = trackedViewControllerInStack(stack); w && APMIsTrackableViewController(w)) {
    setCurrentViewController(w);
  }
}

void APMScreenViewReporter::setCurrentViewController(const VCPtr& vc) {
  if (!vc) {
    screenMonitor()->logWithLevel(4, 31005, "Received nil view controller");
    return;
  }
  // The lock guards the reporter's state only: monitor lines, the session
  // and ad-exposure reporters and the event road are called after it is
  // released (they wait for queues whose blocks ask this reporter).
  std::string className = APMUnqualifiedClassName(vc->className());
  {
    std::unique_lock lock(mutex_);
    // setScreenName() records the top controller here too, so a later appearance of that
    // controller stops at this test and its manual screen stays current.
    if (currentViewController_.lock() == vc) {
      auto screen = screenOfLocked(vc);
      lock.unlock();
      screenMonitor()->logWithLevel(7, 31006, "View controller already tracked. Class, ID",
                                    className, screen ? screen->instanceID() : 0);
      return;
    }
  }
  // Length is counted in UTF-16 units and the cut comes before validation: a class name of 130
  // units is checked and stored as its first 100.
  if (os::Strings::utf16Length(className) > 100) {
    std::string trimmed = os::Strings::utf16Substring(className, 0, 100);
    screenMonitor()->logWithLevel(
        7, 31007,
        "Trimmed name of default screen class. Original screen class, trimmed "
        "screen class",
        className, trimmed);
    className = std::move(trimmed);
  }
  if (!passesScreenRule(className)) {
    screenMonitor()->logWithLevel(4, 31008, "Received invalid default screen class", className);
    return;
  }
  APMScreenPtr screen;
  APMScreenPtr previous;
  {
    std::lock_guard lock(mutex_);
    // A controller seen before gets its stored screen back, with the same instance ID and any
    // manual name; className is used only to make a new one. Lookup, creation and the switch of
    // the current screen share one lock, so other threads never see them half done.
    screen = screenOfLocked(vc);
    if (!screen) {
      screen = std::make_shared<APMScreen>(std::nullopt, className, nextInstanceID());
      setScreenOfLocked(vc, screen);
    }
    currentViewController_ = vc;
    if (screen == currentScreen_) return;
    previous = currentScreen_ ? currentScreen_->copy() : nullptr;
    currentScreen_ = screen;
  }
  screenMonitor()->logWithLevel(7, 31010, "Tracking view controller. Class, ID", className,
                                screen->instanceID());
  postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
  logViewScreenEventWithPreviousScreen(previous, screen);
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  if (!APMIsScreenReportingEnabled()) {
    screenMonitor()->logWithLevel(
        3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  // Both arguments are checked before any state changes, so a call with a valid name and an
  // invalid class leaves the current screen as it was.
  if (screenName && !passesScreenRule(*screenName)) {
    screenMonitor()->logWithLevel(4, 31001, "Received invalid screen name", *screenName);
    return;
  }
  if (screenClass && !passesScreenRule(*screenClass)) {
    screenMonitor()->logWithLevel(4, 31002, "Received invalid screen class", *screenClass);
    return;
  }
  // The stacks live on the main thread; the lock guards the current screen
  // and is released before anything else is called.
  APMScreenStack& stack = stackOf(UIWindow::keyWindow());
  // Without this the last entry could be an expired pointer, and the name would be attached to no
  // controller although live ones lie below.
  APMCompactScreenStack(stack);
  if (stack.empty()) {
    screenMonitor()->logWithLevel(
        4, 31003, "setScreenName:screenClass: must be called after a view controller has appeared");
    return;
  }
  VCPtr top = stack.back().lock();
  std::optional<std::string> effectiveClass = screenClass;
  if (!effectiveClass && top) effectiveClass = APMUnqualifiedClassName(top->className());
  APMScreenPtr screen;
  APMScreenPtr previous;
  {
    std::lock_guard lock(mutex_);
    // Two absent names count as equal. Calling with "Home" and no class while ListController is on
    // top makes a screen; the same call repeated matches in name and class, leaves screen null and
    // ends as a duplicate.
    const bool sameName = (!screenName && (!currentScreen_ || !currentScreen_->name())) ||
                          (screenName && currentScreen_ && currentScreen_->name() == screenName);
    const std::optional<std::string> currentClass =
        currentScreen_ ? std::optional<std::string>(currentScreen_->className()) : std::nullopt;
    if (!(sameName && effectiveClass == currentClass)) {
      auto made =
          std::make_shared<APMScreen>(screenName, effectiveClass.value_or(""), nextInstanceID());
      made->setIsManuallySet(true);
      screen = made;
      if (top) {
        // Ties the manual screen to the controller, so returning to it later finds this screen
        // rather than an automatic one.
        setScreenOfLocked(top, screen);
        currentViewController_ = top;
      }
      previous = currentScreen_;
      currentScreen_ = screen;
    }
  }
  if (!screen) {
    screenMonitor()->logWithLevel(7, 31004, "Ignoring duplicate screen name and screen class",
                                  screenName.value_or(""), effectiveClass.value_or(""));
    return;
  }
  screenMonitor()->logWithLevel(7, 31009, "Set screen name and screen class",
                                screenName.value_or(""), effectiveClass.value_or(""));
  postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
  logViewScreenEventWithPreviousScreen(previous, screen);
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const APMScreenPtr& previous, const APMScreenPtr& screen) {
  if (!isAppActive_) return;
  // The session reporter is told only of a move from one screen to another, so the first screen is
  // not passed to it; the ad-exposure reporter below gets that one too, with a null previous
  // screen.
  if (previous && APMMeasurement::hasSharedInstance()) {
    if (auto session = APMEngineLink::engineSessionReporter()) {
      session->handleScreenDidChangeFromScreen(previous, screen);
    }
  }
  adExposureReporter_->handleScreenDidChangeFromScreen(previous, screen);
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(const APMScreenPtr& previous,
                                                                 const APMScreenPtr& screen) {
  if (!screen || !APMIsScreenReportingEnabled()) return;
  if (!isAppActive_) {
    screenMonitor()->logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  APMObjectMap parameters = APMScreenParameters(*screen);
  if (previous) {
    // The two sets use different keys ("_sc" and "_pc", for instance), so merging overwrites
    // nothing.
    for (auto& [key, value] : APMPreviousScreenParameters(*previous)) parameters[key] = value;
    if (APMMeasurement::hasSharedInstance() &&
        APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) {
      if (auto session = APMEngineLink::engineSessionReporter()) {
        // Asked for only when there is a previous screen, and attached only from 1 millisecond up,
        // so "_et" is never zero or negative.
        const int64_t engaged = session->cutFreerideEngagementTimeMillis();
        if (engaged >= 1) parameters["_et"] = APMInt64Object(engaged);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Marks this screen as reported. The early returns above skip this, which leaves a change made
    // while inactive pending for the next activation.
    previousScreen_ = screen;
  }
  APMEngineLink::logEvent("auto", "_vs", parameters);
}

void APMScreenViewReporter::handleApplicationDidBecomeActive(const os::Notification&) {
  // Set before anything else, because logViewScreenEventWithPreviousScreen() drops events while
  // the flag is false.
  isAppActive_ = true;
  if (APMMeasurement::hasSharedInstance()) {
    if (auto session = APMEngineLink::engineSessionReporter()) session->handleAppDidBecomeActive();
  }
  adExposureReporter_->handleAppDidBecomeActive();
  APMScreenPtr previous;
  APMScreenPtr current;
  {
    std::lock_guard lock(mutex_);
    // Compares screen objects. If A was logged and B became current while inactive, B is logged
    // now with A as its previous screen; if the app went to B and back to A, the pointers match
    // and nothing is logged.
    if (previousScreen_ == currentScreen_) return;
    previous = previousScreen_;
    current = currentScreen_;
  }
  logViewScreenEventWithPreviousScreen(previous, current);
}

void APMScreenViewReporter::handleApplicationWillResignActive(const os::Notification&) {
  APMScreenPtr screen;
  if (APMIsScreenReportingEnabled() && isAppActive_ && allowScreenParameters_) {
    screen = currentScreen();
  }
  if (APMMeasurement::hasSharedInstance()) {
    if (auto session = APMEngineLink::engineSessionReporter()) {
      session->handleAppWillResignActiveWithScreen(screen);
    }
  }
  adExposureReporter_->handleAppWillResignActiveWithScreen(screen);
  // Cleared last, so that both reporters still find the app active, and get screen parameters, if
  // they ask back while handling the resignation.
  isAppActive_ = false;
}

APMObjectMap APMScreenViewReporter::screenParameters() const {
  APMObjectMap parameters;
  if (!APMIsScreenReportingEnabled() || !isAppActive_) return parameters;
  std::lock_guard lock(mutex_);
  if (!allowScreenParameters_ || !currentScreen_ || currentScreen_->className().empty()) {
    return parameters;
  }
  // Class, ID and name are taken under the same lock, so an event never mixes two screens.
  parameters["_sc"] = APMStringObject(currentScreen_->className());
  parameters["_si"] = APMInt64Object(currentScreen_->instanceID());
  if (currentScreen_->name() && !currentScreen_->name()->empty()) {
    parameters["_sn"] = APMStringObject(*currentScreen_->name());
  }
  return parameters;
}

void APMScreenViewReporter::setRudivozePerfDelegate(
    const std::shared_ptr<APMScreenViewReporterDelegate>& delegate) {
  {
    std::lock_guard lock(mutex_);
    if (!delegate) {
      delegate_.reset();
      return;
    }
    // The first live delegate keeps its place; another is accepted only after it has been
    // destroyed or cleared with null. The monitor line for a refusal is written after the lock is
    // released.
    if (!delegate_.lock()) {
      delegate_ = delegate;
      return;
    }
  }
  screenMonitor()->logWithLevel(4, 31016, "Tried to override screen reporter delegate");
}

std::shared_ptr<APMScreenViewReporterDelegate> APMScreenViewReporter::rudivozePerfDelegate() const {
  std::lock_guard lock(mutex_);
  // Hands out a strong pointer, so the delegate cannot be destroyed while the caller is using it.
  return delegate_.lock();
}
