// Shared set-up of the alarm-core tests: a virtual clock, a fresh container,
// user defaults and keychain, the repository's app bundle, fresh shared
// objects and simulated hardware at rest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/AlarmManager.h"
#include "app/core/AlarmsData.h"
#include "app/core/EventManager.h"
#include "app/core/MotionManager.h"
#include "os/device/AVAudioPlayer.h"
#include "os/device/AVAudioSession.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/MotionSampleSource.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/SocialEventLogger.h"
#include "os/runtime/Runtime.h"
#include "os/security/Keychain.h"
#include "os/ui/UIScreen.h"
#include "tests/support/ExternalTool.h"

namespace app::testing {

// Base fixture that resets all this state in its constructor and not in SetUp(), so a derived
// fixture can override SetUp() without calling the base. Members of a derived fixture, such as its
// subscriptions, are destroyed before the destructor here drops the shared objects.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    // SDL's dummy audio driver needs no sound device. The final 1 replaces a value already present
    // in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    root_ = os::Container::useTemporaryRoot();
    // The keychain directory lies beside the container root and not inside it, so the destructor
    // removes it separately.
    keychainDir_ = root_ + "-keychain";
    os::security::Keychain::setStoreDirectory(keychainDir_);
    os::UserDefaults::resetAll();
    os::Bundle::setMainBundlePath(std::string(MORVI_SOURCE_DIR) + "/resources");
    // The shared objects are dropped after the storage has been replaced, so whatever they load
    // when next created comes from the fresh storage.
    AlarmManager::resetShared();
    AlarmsData::resetShared();
    MotionManager::resetShared();
    EventManager::resetShared();
    os::outside::EventAnalyticsClient::resetSharedInstance();
    os::outside::SocialEventLogger::resetRecords();
    // A facade registered by an earlier test holds a pointer to that test's fixture. If it stayed
    // registered, the next logged event would call into a destroyed object.
    os::runtime::unregisterClass(kRIRUzuvededuClassName);
    os::device::MotionSampleSource::shared().reset();
    os::device::Vibration::reset();
    os::device::AVAudioPlayer::resetCounters();
    os::device::AVAudioSession::sharedInstance()->reset();
    os::device::AVCaptureDevice::setHardware({});
    os::device::UIDevice::currentDevice()->reset();
    os::device::SystemVolume::setHardwareVolume(0.5f);
    os::ui::UIScreen::resetMainScreen();
    setAlarmState(AlarmState::disarmed);
    setPasswordGlobal("");
  }
  ~CoreTest() override {
    AlarmManager::resetShared();
    AlarmsData::resetShared();
    MotionManager::resetShared();
    EventManager::resetShared();
    std::error_code ec;
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the whole test run.
    std::filesystem::remove_all(keychainDir_, ec);
  }

  // Runs /usr/bin/python3 with `script` (arguments after it) and answers its
  // standard output.
  static std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    return morvi_test::runPython(script, args).output;
  }

  // Starts from Alarm::empty(), so fields without a parameter here, such as the password, keep
  // their empty-alarm values. The actions and both delays are always present, even as an empty
  // list or 0; a test that needs one absent resets it afterwards.
  static Alarm makeAlarm(const std::string& name, std::vector<Action> actions, int64_t armDelay,
                         int64_t disarmDelay, float sensitivity,
                         std::optional<Trigger> trigger = Trigger::movement) {
    Alarm a = Alarm::empty();
    a.name = name;
    a.actions = std::move(actions);
    a.armDelay = armDelay;
    a.disarmDelay = disarmDelay;
    a.sensitivity = sensitivity;
    a.trigger = trigger;
    return a;
  }

  // Created first: everything the test schedules runs on it.
  os::dispatch::VirtualTime vt_;
  std::string root_;
  std::string keychainDir_;
};

}  // namespace app::testing
