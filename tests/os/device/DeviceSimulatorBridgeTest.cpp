// The simulator window showing and driving the device: keys pushed through
// SDL reach the sensors, and the panel drawn over the picture follows the
// hardware. Runs on SDL's dummy video driver under virtual time.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "os/device/AVAudioPlayer.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/CMMotionManager.h"
#include "os/device/DeviceSimulatorBridge.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"

namespace os::device {
namespace {

using os::ui::CGPoint;
using os::ui::CGRect;
using os::ui::UIColor;
using Bridge = DeviceSimulatorBridge;

// These states belong to the process and not to a simulator, so they are reset both before a test
// and after it.
void resetHardware() {
  MotionSampleSource::shared().reset();
  Vibration::reset();
  AVCaptureDevice::setHardware({});
  UIDevice::currentDevice()->reset();
  SystemVolume::setHardwareVolume(0.5f);
}

// Holds a window, the simulator showing it and the bridge between simulator and hardware. A test
// pushes keys or changes the hardware, calls step() to have them processed and drawn, and advances
// the clock for whatever takes time.
class DeviceSimulatorBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    os::ui::UIApplication::resetSharedApplication();
    os::ui::UIScreen::resetMainScreen();
    resetHardware();
    window_ = std::make_shared<os::ui::UIWindow>();
    window_->setRootViewController(std::make_shared<os::ui::UIViewController>());
    window_->makeKeyAndVisible();
    window_->rootViewController()->view()->setBackgroundColor(UIColor::whiteColor());
    window_->layoutIfNeeded();
    sim_ = std::make_unique<os::ui::Simulator>(window_,
                                               os::ui::Simulator::Options{"test", 1.0, false});
    // Needs the finished simulator; the layout below comes from the same window bounds that the
    // panel is drawn in, so the test's points match the picture.
    bridge_ = installSimulatorBridge(*sim_);
    layout_ = Bridge::layout(window_->bounds());
  }
  void TearDown() override {
    if (auto r = os::ui::UIResponder::currentFirstResponder()) r->resignFirstResponder();
    // The simulator goes before the bridge. The clock then runs on so that a pending return to
    // rest happens now, and resetHardware() has the last word on the sensors.
    sim_.reset();
    bridge_.reset();
    vt_.advance(1);  // a motion in progress goes back to rest
    window_.reset();
    resetHardware();
  }

  static void pushKey(SDL_Keycode key, Uint16 mod = KMOD_NONE, bool down = true,
                      bool repeat = false) {
    // The event is only queued; nothing reacts to it until the next step(). The modifiers travel
    // inside the event, so no Shift key has to be pressed separately.
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
  }
  void open() {
    std::string error;
    ASSERT_TRUE(sim_->open(&error)) << error;
  }
  // The colour the last frame shows at a point, after a fresh frame.
  UIColor shown(CGPoint p) {
    // Rendering comes first, since the previous frame would still show the hardware as it was
    // before the change under test.
    sim_->step();
    return sim_->lastFrame()->colorAtPoint(p);
  }
  static CGPoint center(const CGRect& r) { return {r.midX(), r.midY()}; }

  // Declared first and so destroyed last, after the objects that may still have work scheduled on
  // it.
  os::dispatch::VirtualTime vt_;
  std::shared_ptr<os::ui::UIWindow> window_;
  std::unique_ptr<os::ui::Simulator> sim_;
  std::shared_ptr<Bridge> bridge_;
  Bridge::Layout layout_;
};

void expectSample(const CMAcceleration& got, const CMAcceleration& want) {
  EXPECT_NEAR(got.x, want.x, 1e-9);
  EXPECT_NEAR(got.y, want.y, 1e-9);
  EXPECT_NEAR(got.z, want.z, 1e-9);
}

TEST_F(DeviceSimulatorBridgeTest, KeysTiltThePhoneAsTheSensorsReadItUntilTheJoltIsOver) {
  open();
  // Resting slightly tilted: a jolt moves away from this and back to it.
  MotionSample rest;
  // Differs from the default rest in all three axes, so a jolt that started from or returned to
  // (0, 0, -1) would be noticed.
  rest.acceleration = {0.1, -0.2, -0.97};
  MotionSampleSource::shared().setLiveSample(rest);
  CMMotionManager manager;
  manager.setAccelerometerUpdateInterval(0.05);
  manager.setGyroUpdateInterval(0.05);
  std::vector<CMAcceleration> read;
  CMRotationRate spin;
  manager.startAccelerometerUpdatesToQueue(
      os::dispatch::Queue::main(), [&](const std::optional<CMAccelerometerData>& d,
                                       const ErrorPtr&) { read.push_back(d->acceleration); });
  manager.startGyroUpdatesToQueue(
      os::dispatch::Queue::main(),
      [&](const std::optional<CMGyroData>& d, const ErrorPtr&) { spin = d->rotationRate; });

  // A tilt by 30 degrees moves sin 30 = 0.5 of gravity onto the tilted axis and leaves cos 30 =
  // 0.866 on z, so z rises by about 0.134.
  const double lift = 1 - std::cos(M_PI / 6);
  // The offset is added to the resting acceleration, while the rotation is the gyro's whole
  // reading during the jolt.
  struct Case {
    SDL_Keycode key;
    Uint16 mod;
    CMAcceleration offset;
    CMRotationRate rotation;
  };
  // Left from rest gives x = 0.1 - 0.5 = -0.4 and z = -0.97 + 0.134 = -0.836. With Shift the push
  // is three times as strong, 1.5 along the axis and 6 in rotation, and z stays as it was.
  const Case cases[] = {
      {SDLK_LEFT, KMOD_NONE, {-0.5, 0, lift}, {0, -2, 0}},
      {SDLK_a, KMOD_NONE, {-0.5, 0, lift}, {0, -2, 0}},
      {SDLK_RIGHT, KMOD_NONE, {0.5, 0, lift}, {0, 2, 0}},
      {SDLK_d, KMOD_NONE, {0.5, 0, lift}, {0, 2, 0}},
      {SDLK_UP, KMOD_NONE, {0, 0.5, lift}, {-2, 0, 0}},
      {SDLK_w, KMOD_NONE, {0, 0.5, lift}, {-2, 0, 0}},
      {SDLK_DOWN, KMOD_NONE, {0, -0.5, lift}, {2, 0, 0}},
      {SDLK_s, KMOD_NONE, {0, -0.5, lift}, {2, 0, 0}},
      {SDLK_LEFT, KMOD_LSHIFT, {-1.5, 0, 0}, {0, -6, 0}},
      {SDLK_s, KMOD_RSHIFT, {0, -1.5, 0}, {6, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SDL_GetKeyName(c.key) + std::string(c.mod ? " with Shift" : ""));
    pushKey(c.key, c.mod);
    EXPECT_TRUE(sim_->step());
    const CMAcceleration jolted{rest.acceleration.x + c.offset.x, rest.acceleration.y + c.offset.y,
                                rest.acceleration.z + c.offset.z};
    expectSample(MotionSampleSource::shared().liveSample().acceleration, jolted);
    // One sensor interval, so that the manager has delivered a sample taken during the jolt.
    vt_.advance(0.05);
    ASSERT_FALSE(read.empty());
    expectSample(read.back(), jolted);
    EXPECT_DOUBLE_EQ(spin.x, c.rotation.x);
    EXPECT_DOUBLE_EQ(spin.y, c.rotation.y);
    // Letting go of the key must not end the jolt; it is still read one millisecond before its
    // time is up.
    pushKey(c.key, c.mod, /*down=*/false);
    sim_->step();
    vt_.advance(Bridge::kJoltSeconds - 0.05 - 0.001);
    expectSample(read.back(), jolted);
    vt_.advance(0.06);  // a sample strictly after the jolt's end
    expectSample(read.back(), rest.acceleration);
    EXPECT_DOUBLE_EQ(spin.y, 0);
  }

  // A held key repeats the jolt, which then lasts from the latest repeat.
  pushKey(SDLK_RIGHT);
  sim_->step();
  // This wait has to be shorter than a jolt, and two of them longer, so that the first jolt's end
  // would fall between the repeat and the next check.
  vt_.advance(0.2);
  pushKey(SDLK_RIGHT, KMOD_NONE, true, /*repeat=*/true);
  sim_->step();
  vt_.advance(0.2);
  EXPECT_NEAR(read.back().x, 0.6, 1e-9) << "the first jolt's end no longer applies";
  vt_.advance(0.2);
  expectSample(read.back(), rest.acceleration);

  // A replay gives way to the keys.
  MotionRecording still;
  still.rows.push_back({0, rest});
  // With a replay running, the live sample would have no effect on the sensors, so a key has to
  // stop the replay to be felt.
  MotionSampleSource::shared().play(still);
  pushKey(SDLK_UP);
  sim_->step();
  EXPECT_FALSE(MotionSampleSource::shared().isReplaying());
  // Read from the current sample, which a replay would otherwise supply: -0.2 + 0.5 = 0.3.
  EXPECT_NEAR(MotionSampleSource::shared().currentSample().acceleration.y, 0.3, 1e-9);
  // Lets the jolt finish, so that the checks with the text field start from rest.
  vt_.advance(Bridge::kJoltSeconds + 0.01);

  // While a field is edited the letters type; the arrows still move the phone.
  auto field = std::make_shared<os::ui::UITextField>(CGRect{20, 300, 300, 40});
  window_->rootViewController()->view()->addSubview(field);
  ASSERT_TRUE(field->becomeFirstResponder());
  // Both letters would move the phone if the bridge took them: a tilts it and p picks it up.
  pushKey(SDLK_a);
  pushKey(SDLK_p);
  sim_->step();
  expectSample(MotionSampleSource::shared().liveSample().acceleration, rest.acceleration);
  pushKey(SDLK_LEFT);
  sim_->step();
  EXPECT_NEAR(MotionSampleSource::shared().liveSample().acceleration.x, -0.4, 1e-9);
  // Ctrl-combinations are never the bridge's.
  field->resignFirstResponder();
  vt_.advance(Bridge::kJoltSeconds + 0.01);
  // Called directly because the return value tells whether the bridge claimed the key. The field
  // has given up editing by now, so the refusal is due to Ctrl alone.
  EXPECT_FALSE(bridge_->handleKey({SDLK_a, "A", true, false, KMOD_LCTRL}));
  expectSample(MotionSampleSource::shared().liveSample().acceleration, rest.acceleration);
}

TEST_F(DeviceSimulatorBridgeTest, PickUpIsABurstBeyondTheLeastSensitiveSettingAndANewKeyEndsIt) {
  open();
  CMMotionManager manager;
  manager.setAccelerometerUpdateInterval(0.05);
  std::vector<CMAcceleration> read;
  manager.startAccelerometerUpdatesToQueue(
      os::dispatch::Queue::main(), [&](const std::optional<CMAccelerometerData>& d,
                                       const ErrorPtr&) { read.push_back(d->acceleration); });
  pushKey(SDLK_p);
  pushKey(SDLK_p, KMOD_NONE, true, /*repeat=*/true);  // ignored: one burst per press
  sim_->step();
  vt_.advance(Bridge::kPickUpSeconds - 0.01);
  double most = 0;
  // Finds the strongest movement along one axis. One g is taken off z for gravity, so a phone at
  // rest counts as 0.
  for (const auto& a : read)
    most = std::max({most, std::abs(a.x), std::abs(a.y), std::abs(a.z) - 1});
  // The least sensitive setting moves the phone by more than 1.02 g.
  EXPECT_GT(most, 1.05);
  EXPECT_NE(read.back().y, 0) << "still held at the end of the burst";
  // Goes from 0.01 before the end of the burst to 0.01 after it, where the phone must be back at
  // rest.
  vt_.advance(0.02);
  expectSample(read.back(), {0, 0, -1});

  // A tilt in the middle of a burst replaces the rest of it.
  read.clear();
  pushKey(SDLK_p);
  sim_->step();
  vt_.advance(0.2);
  pushKey(SDLK_d);
  sim_->step();
  // The tilt is measured from rest, not from the position the burst had reached: x is 0.5 and z
  // about -0.866.
  vt_.advance(0.25);  // beyond the burst's later steps, within the jolt
  const double lift = 1 - std::cos(M_PI / 6);
  expectSample(read.back(), {0.5, 0, -1 + lift});
  vt_.advance(0.1);
  expectSample(read.back(), {0, 0, -1});
  // A later step of the abandoned burst, if still scheduled, would disturb the rest here.
  vt_.advance(1);
  expectSample(read.back(), {0, 0, -1});
}

TEST_F(DeviceSimulatorBridgeTest, ProximityAndVolumeKeys) {
  open();
  auto device = UIDevice::currentDevice();
  // The proximity state is reported only while monitoring is on; the covering itself is checked
  // separately.
  device->setProximityMonitoringEnabled(true);
  pushKey(SDLK_c);
  // The key toggles the cover, so a counted repeat would uncover the sensor again at once.
  pushKey(SDLK_c, KMOD_NONE, true, /*repeat=*/true);
  sim_->step();
  EXPECT_TRUE(device->isSensorCovered());
  EXPECT_TRUE(device->proximityState());
  pushKey(SDLK_c, KMOD_NONE, false);
  pushKey(SDLK_c);
  sim_->step();
  EXPECT_FALSE(device->proximityState());

  struct Case {
    float from;
    SDL_Keycode key;
    float to;
  };
  // The volume moves in sixteenths, 0.0625 at a time, and stays within 0 and 1. A value between
  // two steps goes to the nearest one in the key's direction: 0.3 lies between 4/16 = 0.25 and
  // 5/16 = 0.3125.
  const Case cases[] = {
      {0.5f, SDLK_EQUALS, 0.5625f}, {0.5f, SDLK_KP_PLUS, 0.5625f}, {0.5f, SDLK_MINUS, 0.4375f},
      {0.97f, SDLK_PLUS, 1.0f},     {1.0f, SDLK_EQUALS, 1.0f},     {0.02f, SDLK_KP_MINUS, 0.0f},
      {0.3f, SDLK_EQUALS, 0.3125f}, {0.3f, SDLK_MINUS, 0.25f},  // to the neighbouring steps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + SDL_GetKeyName(c.key));
    SystemVolume::setHardwareVolume(c.from);
    pushKey(c.key);
    sim_->step();
    EXPECT_FLOAT_EQ(SystemVolume::volume(), c.to);
  }
}

TEST_F(DeviceSimulatorBridgeTest, PanelShowsTorchSoundVolumeAndSensorOverADarkScreen) {
  // Headless: the window never opens, frames still render.
  os::ui::UIScreen::mainScreen()->setBrightness(0);
  const CGPoint torch = center(layout_.torch);
  const UIColor unlit = shown(torch);
  EXPECT_NEAR(unlit.red(), 0.3, 0.02);
  EXPECT_NEAR(unlit.blue(), 0.3, 0.02);

  auto camera = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
  // The torch mode may be changed only while the device is locked for configuration.
  ASSERT_TRUE(camera->lockForConfiguration());
  camera->setTorchMode(AVCaptureTorchMode::On);
  const UIColor lit = shown(torch);
  // Nearly full red at screen brightness 0 shows that the panel is not dimmed along with the
  // picture below it.
  EXPECT_GT(lit.red(), 0.95);
  EXPECT_GT(lit.green(), 0.8);
  EXPECT_LT(lit.blue(), 0.2);
  camera->setTorchMode(AVCaptureTorchMode::Off);
  camera->unlockForConfiguration();
  EXPECT_TRUE(shown(torch).isApproximately(unlit));

  const CGRect bar = layout_.volumeBar;
  // Sampled at a tenth and at nine tenths of the bar: a volume of 0.25 fills past the first point
  // but not as far as the second.
  const CGPoint low{bar.minX() + bar.width() * 0.1, bar.midY()},
      high{bar.minX() + bar.width() * 0.9, bar.midY()};
  SystemVolume::setHardwareVolume(0.25f);
  EXPECT_TRUE(shown(low).isApproximately(UIColor::whiteColor()));
  EXPECT_FALSE(shown(high).isApproximately(UIColor::whiteColor()));
  SystemVolume::setHardwareVolume(1);
  EXPECT_TRUE(shown(high).isApproximately(UIColor::whiteColor()));

  const CGPoint sensor = center(layout_.proximity);
  EXPECT_FALSE(shown(sensor).isApproximately(UIColor::whiteColor()));
  UIDevice::currentDevice()->setSensorCovered(true);
  EXPECT_TRUE(shown(sensor).isApproximately(UIColor::whiteColor()));

  // Measured from the corner of the sound mark to land inside the note's head; it has to follow if
  // the mark is drawn differently.
  const CGPoint noteHead{layout_.sound.minX() + 5, layout_.sound.maxY() - 3.25};
  const UIColor silent = shown(noteHead);
  EXPECT_NEAR(silent.red(), silent.green(), 0.02) << "grey while silent";
  ErrorPtr error;
  auto player = AVAudioPlayer::initWithContentsOfURL(
      std::string(MORVI_SOURCE_DIR) + "/resources/Alarm-beeping-sound2.mp3", AVFileTypeMPEGLayer3,
      &error);
  ASSERT_TRUE(player) << error->localizedDescription();
  player->play();
  const UIColor playing = shown(noteHead);
  EXPECT_GT(playing.red(), 0.9);
  EXPECT_LT(playing.green(), 0.4);
  // Nobody calls stop() here, so the mark has to go grey from the clock passing the sound's
  // length.
  vt_.advance(player->duration() + 0.01);
  EXPECT_TRUE(shown(noteHead).isApproximately(silent)) << "a sound that ran out";
}

TEST_F(DeviceSimulatorBridgeTest, VibrationMarkShowsForItsTimeAfterEachVibration) {
  const CGPoint mark = center(layout_.vibration);
  // The ranges leave room for blending, while the limits on green keep yellow and red out.
  auto isOrange = [](const UIColor& c) {
    return c.red() > 0.95 && c.green() > 0.45 && c.green() < 0.65 && c.blue() < 0.2;
  };
  const UIColor idle = shown(mark);
  EXPECT_FALSE(isOrange(idle));

  vt_.advance(1);
  AudioServicesPlaySystemSound(kSystemSoundID_Vibrate);
  EXPECT_TRUE(isOrange(shown(mark)));
  vt_.advance(0.3);
  // The second vibration comes 0.3 s after the first and restarts the time, so the mark has to
  // last until kVibrationSeconds after this one. The checks fall 0.01 s before and after that
  // moment.
  AudioServicesPlaySystemSound(kSystemSoundID_Vibrate);  // runs on from here
  vt_.advance(Bridge::kVibrationSeconds - 0.01);
  EXPECT_TRUE(isOrange(shown(mark)));
  EXPECT_TRUE(bridge_->isVibrating());
  vt_.advance(0.02);
  EXPECT_TRUE(shown(mark).isApproximately(idle));
  EXPECT_FALSE(bridge_->isVibrating());

  // Other system sounds do not vibrate; a reset counter is no vibration.
  AudioServicesPlaySystemSound(1005);
  EXPECT_TRUE(shown(mark).isApproximately(idle));
  AudioServicesPlaySystemSound(kSystemSoundID_Vibrate);
  // The vibration is wiped out before a frame is drawn, so the bridge sees a count that went back
  // and must not take the change for a new vibration.
  Vibration::reset();
  EXPECT_TRUE(shown(mark).isApproximately(idle));
}

}  // namespace
}  // namespace os::device
