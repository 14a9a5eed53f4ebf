// The whole alarm road in virtual time: an alarm is created and saved, armed
// through the countdown, moved, fired after the default disarm delay and
// disarmed by the right PIN; the events reach both outside libraries, the
// stored keys read back in python, and the PIN is nowhere in the clear.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CoreTestSupport.h"
#include "app/core/ArmedAlarmVM.h"
#include "app/core/ArmingVM.h"
#include "app/core/CircleProgress.h"
#include "app/core/PasswordPopupVM.h"
#include "app/core/PinStore.h"

namespace app {
namespace {

using os::device::AVAudioPlayer;
using os::device::AVCaptureDevice;
using os::device::MotionSampleSource;
using os::device::SystemVolume;
using os::device::Vibration;

constexpr const char* kPin = "859";

class AlarmFlowTest : public testing::CoreTest {
 protected:
  // Every file under `dir` whose bytes hold `text`.
  static std::vector<std::string> filesContaining(const std::string& dir, const std::string& text) {
    std::vector<std::string> hits;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      if (buf.str().find(text) != std::string::npos) hits.push_back(e.path().string());
    }
    return hits;
  }
};

TEST_F(AlarmFlowTest, CreateArmTriggerFireAndDisarm) {
  // Launch: the event-analytics library gets its token first.
  os::outside::EventAnalyticsClient::sharedInstanceWithToken("c4e19a07b3d85f2e6a1c09d7e4b8f352");
  auto store = AlarmsData::shared();

  // The editor: a PIN on the wheels, an alarm filled in, OK.
  setPasswordGlobal(kPin);
  Alarm bike =
      makeAlarm("Bike", {Action::ring, Action::flashlight, Action::vibration}, 1, 0, 0.15f);
  bike.disarmDelay.reset();
  store->setCreatingAlarm(bike);
  store->saveCreatingAlarm();
  ASSERT_EQ(store->alarmsQuantity(), 1);

  // The list: launch the alarm; the arming screen runs the countdown.
  store->selectActiveAlarm(0);
  setAlarmState(AlarmState::arming);
  ArmingVM arming;
  auto ring = std::make_shared<CircleProgress>(os::ui::CGRect{0, 0, 240, 240});
  int ticks = 0;
  bool finished = false;
  os::rx::DisposeBag bag;
  ring->labelValueSubject.subscribe([&](const std::string&) { ++ticks; }).disposed(bag);
  ring->finishedSubject.subscribe([&](const os::rx::Unit&) { finished = true; }).disposed(bag);
  ring->start();
  int elapsed = 0;
  while (!finished && elapsed < 1000) {
    vt_.advance(0.01);
    ++elapsed;
  }
  EXPECT_EQ(elapsed, 126);
  EXPECT_EQ(ticks, 125);
  EventManager armingEvents;
  armingEvents.logEvent("Alarm Armed", EventManager::alarmProperties(arming.data->activeAlarm));
  setAlarmState(AlarmState::armed);

  // The armed screen: its model and, once triggered, the PIN pop-up.
  auto armed = ArmedAlarmVM::create();
  std::vector<bool> popup;
  armed->popupVisibleSubject.subscribe([&](bool v) { popup.push_back(v); }).disposed(bag);
  auto pinPad = std::make_shared<PasswordPopupVM>();
  os::rx::PublishSubject<std::string> keys;
  pinPad->bind(keys);
  armed->bindDisarm(pinPad->disarmAlarmSubject);

  vt_.advance(1.0);
  EXPECT_EQ(alarmState(), AlarmState::armed);
  vt_.advance(0.5);
  EXPECT_TRUE(popup.empty()) << "lying still";

  // Moved by 0.13 g on x: beyond 0.15 - 0.03.
  MotionSampleSource::shared().setLiveAcceleration(0.13, 0, -1);
  vt_.advance(0.05);
  EXPECT_EQ(popup, std::vector<bool>{true});
  const double triggeredAt = os::dispatch::uptime();

  vt_.advance(2.95);
  EXPECT_EQ(alarmState(), AlarmState::armed) << "within the 3 s disarm delay";
  vt_.advance(0.05);
  EXPECT_DOUBLE_EQ(os::dispatch::uptime() - triggeredAt, 3.0);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  EXPECT_TRUE(AVAudioPlayer::anyPlaying());
  EXPECT_TRUE(AVCaptureDevice::isTorchLit());
  EXPECT_EQ(Vibration::count(), 1u);

  // Running: the sound loops at full system volume, the torch blinks, the
  // phone vibrates every tick.
  std::vector<bool> torch;
  for (int i = 0; i < 40; ++i) {
    vt_.advance(0.05);
    torch.push_back(AVCaptureDevice::isTorchLit());
  }
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 1.0f);
  EXPECT_GE(AVAudioPlayer::playCount(), 2u) << "restarted after it ended";
  EXPECT_TRUE(AVAudioPlayer::anyPlaying());
  EXPECT_EQ(Vibration::count(), 41u);
  EXPECT_EQ(std::count(torch.begin(), torch.end(), true), 20);
  EXPECT_NE(torch[0], torch[1]);

  // The right PIN; 0.1 s after the third digit the alarm is disarmed.
  keys.onNext(std::string(1, kPin[0]));
  keys.onNext(std::string(1, kPin[1]));
  keys.onNext(std::string(1, kPin[2]));
  vt_.advance(0.05);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  vt_.advance(0.05);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_FALSE(AVAudioPlayer::anyPlaying());
  EXPECT_FALSE(AVCaptureDevice::isTorchLit());
  const uint64_t vibrations = Vibration::count();
  vt_.advance(2.0);
  EXPECT_EQ(Vibration::count(), vibrations) << "outputs stopped";
  EXPECT_FALSE(MotionManager::shared()->motionManager->isAccelerometerActive());

  // Both outside libraries got the alarm events with their properties.
  const std::string judge =
      "import json,sys\n"
      "for path in sys.argv[1:]:\n"
      "    for line in open(path):\n"
      "        r = json.loads(line)\n"
      "        if r[\"kind\"] in (\"track\", \"event\") and r[\"event\"].startswith(\"Alarm\"):\n"
      "            p = r[\"payload\"]\n"
      "            print(r[\"kind\"], r[\"event\"], \"|\", \";\".join(k + \"=\" + p[k] for k in "
      "sorted(p)))\n";
  const std::string props =
      " | Alarm Name=Bike;Alarm actions=ring, flashlight, vibration;Alarm arm timer=1;"
      "Alarm sensitivity=0.15\n";
  EXPECT_EQ(python(judge, {os::outside::EventAnalyticsClient::logPath(),
                           os::outside::SocialEventLogger::logPath()}),
            "track Alarm Created" + props + "track Alarm Armed" + props + "track Alarm Fired" +
                props + "track Alarm Disarmed" + props + "event Alarm Created" + props +
                "event Alarm Armed" + props + "event Alarm Fired" + props + "event Alarm Disarmed" +
                props);

  // The stored keys, read by python's plistlib from the defaults file.
  const std::string defaultsFile =
      os::UserDefaults::pathForDomain(os::UserDefaults::standard()->domainName());
  EXPECT_EQ(python("import plistlib,sys\n"
                   "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
                   "print(d[\"TavrelNames\"], [d[\"Bikeaction%d\" % i] for i in range(3)],\n"
                   "      d[\"BikearmDelay\"], \"BikedisarmDelay\" in d, d[\"Biketrigger\"],\n"
                   "      round(d[\"Bikesensitivity\"], 6), d[\"myDefaultMOrviTest\"],\n"
                   "      \"Morvi_Password\" in d)\n",
                   {defaultsFile}),
            "['Bike'] ['ring', 'flashlight', 'vibration'] 1 False movement 0.15 myDefaultTest "
            "False\n");

  // The PIN is in no file in the clear: not in the container, not in the keychain.
  EXPECT_EQ(filesContaining(root_, kPin), std::vector<std::string>{});
  EXPECT_EQ(filesContaining(keychainDir_, kPin), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(os::security::Keychain::storePath()));
  EXPECT_EQ(PinStore::storedPin(), kPin);
}

}  // namespace
}  // namespace app
