// The crash reporter's live state entries for the device and interface
// orientation: read from the device and the application when the reporter
// starts, and again at each of their change notifications.
#include <gtest/gtest.h>

#include "crash/CLSApplication.h"
#include "crash/CLSContext.h"
#include "crash/CLSUserLogging.h"
#include "os/device/UIDevice.h"
#include "os/ui/UIApplication.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using namespace crashlife_test;
using os::device::UIDevice;
using os::device::UIDeviceOrientation;
using os::ui::UIApplication;
using os::ui::UIInterfaceOrientation;

// Waits for pending user-logging work before reading, so an entry still being written is not
// missed. When the store gives back nothing, the result is an empty dictionary, and each lookup in
// it then yields "(none)".
os::Dictionary internalEntries() {
  CLSUserLoggingWaitForPendingWork();
  auto entries =
      CLSUserLoggingGetCompactedKVEntries(&_clsContext.readonly->logging.internalKVStorage, true);
  return entries ? *entries : os::Dictionary{};
}

std::string entry(const os::Dictionary& entries, const char* suffix) {
  auto it = entries.find(CLSCrashReportingController::internalKey(suffix));
  // "(none)" keeps a missing entry apart from a stored "0", which is a real value in this test.
  return it == entries.end() ? "(none)" : it->second.asString();
}

TEST(CrashOrientationState, ValuesComeFromTheDeviceAndTheApplication) {
  os::dispatch::VirtualTime time;
  LifecycleEnvironment env;
  // Without the platform's classes both read 0.
  os::runtime::unregisterClass("UIDevice");
  os::runtime::unregisterClass("UIApplication");
  EXPECT_EQ(CLSApplicationDeviceOrientation(), 0);
  EXPECT_EQ(CLSApplicationStatusBarOrientation(), 0);

  // The classes go back in before the controller starts; left unregistered, both readings would
  // stay 0.
  UIDevice::registerRuntimeClasses();
  UIApplication::resetSharedApplication();
  UIApplication::registerRuntimeClasses();
  auto device = UIDevice::currentDevice();
  auto app = UIApplication::sharedApplication();
  device->reset();
  // Set before the start, so the first entries come from the initial read. The two numbers differ
  // (FaceUp is 5, LandscapeLeft is 4), so mixed-up entries would fail.
  device->setOrientation(UIDeviceOrientation::FaceUp);
  app->setStatusBarOrientation(UIInterfaceOrientation::LandscapeLeft);

  auto manager = std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  auto delegate = std::make_shared<TestControllerDelegate>();
  auto controller = CLSCrashReportingController::make(manager, delegate);
  ASSERT_TRUE(controller->startWithProfilingMark(0, std::nullopt));
  auto entries = internalEntries();
  EXPECT_EQ(entry(entries, "device-orientation"), "5");
  EXPECT_EQ(entry(entries, "ui-orientation"), "4");

  // The controller is not started again: 5 becomes 2 and 4 becomes 1 only if the change
  // notifications refresh the entries.
  device->setOrientation(UIDeviceOrientation::PortraitUpsideDown);
  app->setStatusBarOrientation(UIInterfaceOrientation::Portrait);
  entries = internalEntries();
  EXPECT_EQ(entry(entries, "device-orientation"), "2");
  EXPECT_EQ(entry(entries, "ui-orientation"), "1");

  // Inside an app extension there is no shared application: 0.
  os::Bundle::mainBundle()->setInfoDictionaryValue(
      "NSExtension", os::Value(os::Dictionary{{"NSExtensionPointIdentifier", "com.example.w"}}));
  // This change triggers the new reading; the entry becomes 0 although the application object
  // holds LandscapeRight, which is 3.
  app->setStatusBarOrientation(UIInterfaceOrientation::LandscapeRight);
  EXPECT_EQ(entry(internalEntries(), "ui-orientation"), "0");
  device->reset();
  time.runUntilIdle();
}

}  // namespace
