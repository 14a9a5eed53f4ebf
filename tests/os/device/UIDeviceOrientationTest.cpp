// The device's orientation, its change notification and its runtime class.
#include <gtest/gtest.h>

#include <vector>

#include "os/device/UIDevice.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"

namespace os::device {
namespace {

TEST(UIDeviceOrientation, EachChangePostsOnceAndValuesOutsideTheRangeAreRefused) {
  auto device = UIDevice::currentDevice();
  device->reset();
  std::vector<UIDeviceOrientation> seen;
  // The handler reads the orientation from the device itself, so the recorded values show that the
  // new one is in place before the notification goes out.
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      UIDeviceOrientationDidChangeNotification, device.get(), nullptr,
      [&](const os::Notification&) { seen.push_back(device->orientation()); });
  EXPECT_EQ(device->orientation(), UIDeviceOrientation::Portrait);
  // The posts field is the running total after the step, not the number that step adds.
  struct Step {
    int64_t to;
    bool accepted;
    size_t posts;
  };
  // Setting 3 a second time is accepted but leaves the total at 1. 7 and -2 are refused and post
  // nothing, while 0 is valid and makes the third post.
  for (const Step& s : {Step{3, true, 1}, Step{3, true, 1}, Step{5, true, 2}, Step{7, false, 2},
                        Step{-2, false, 2}, Step{0, true, 3}}) {
    SCOPED_TRACE(s.to);
    EXPECT_EQ(device->setOrientation(UIDeviceOrientation(s.to)), s.accepted);
    EXPECT_EQ(seen.size(), s.posts);
  }
  os::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(seen, (std::vector<UIDeviceOrientation>{UIDeviceOrientation::LandscapeLeft,
                                                    UIDeviceOrientation::FaceUp,
                                                    UIDeviceOrientation::Unknown}));
  device->reset();
  EXPECT_EQ(device->orientation(), UIDeviceOrientation::Portrait);
}

TEST(UIDeviceOrientation, TheRuntimeClassAnswersTheCurrentOrientation) {
  auto device = UIDevice::currentDevice();
  device->reset();
  // Dropping the class first makes the lookup below find the registration made here, whatever ran
  // earlier in the process.
  os::runtime::unregisterClass("UIDevice");
  UIDevice::registerRuntimeClasses();
  auto read =
      os::runtime::classMethod<int64_t()>(os::runtime::lookUpClass("UIDevice"), "orientation");
  ASSERT_TRUE(read);
  EXPECT_EQ(read(), 1);
  device->setOrientation(UIDeviceOrientation::FaceDown);
  // The same function object answered 1 before the change, so it reads the device on each call and
  // keeps no old value.
  EXPECT_EQ(read(), 6);
  device->reset();
}

}  // namespace
}  // namespace os::device
