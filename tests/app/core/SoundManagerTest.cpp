/*
 * Runs the alarm's ring, vibration and torch on virtual time against simulated devices, and reads
 * the result from counters and states those devices keep for the whole process. startAlarm takes
 * the three choices in that order, acts once immediately and then again on every 0.05 s tick until
 * stopAlarm or the release of the manager. Each tick also asks for full volume, which arrives 0.1
 * s later, so tests that look at the volume must advance past both delays. Failures go to standard
 * output and the next tick tries again.
 */
#include <iostream>
#include <sstream>

#include "CoreTestSupport.h"
#include "app/core/SoundManager.h"
#include "tests/support/HeapUsage.h"

namespace app {
namespace {

using os::device::AVAudioPlayer;
using os::device::AVCaptureDevice;
using os::device::SystemVolume;
using os::device::Vibration;

// Captures what the outputs print on standard output.
class StdoutCapture {
 public:
  // The buffer is declared before the old pointer, so it already exists when its stream buffer is
  // handed to std::cout.
  StdoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // Must put the old buffer back before the members die, or std::cout would go on writing into a
  // destroyed one.
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

class SoundManagerTest : public testing::CoreTest {
 protected:
  // The test holds the only reference it makes, which lets a test end the alarm by releasing the
  // manager.
  std::shared_ptr<SoundManager> sound = std::make_shared<SoundManager>();
};

TEST_F(SoundManagerTest, VibrationOnlyVibratesEveryTickAndForcesTheVolume) {
  const uint64_t torchOns = AVCaptureDevice::torchOnCount();
  sound->startAlarm(false, true, false);
  EXPECT_EQ(Vibration::count(), 1u);
  EXPECT_FALSE(AVAudioPlayer::anyPlaying());
  vt_.advance(0.05);
  EXPECT_EQ(Vibration::count(), 2u);
  vt_.advance(0.1);  // the volume change lands 0.1 s after the tick
  // One vibration at the start plus ticks at 0.05, 0.10 and 0.15 s make 4. The volume asked for at
  // 0.05 s also lands at 0.15 s.
  EXPECT_EQ(Vibration::count(), 4u);
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 1.0f);
  EXPECT_EQ(AVCaptureDevice::torchOnCount(), torchOns) << "torch untouched";
  sound->stopAlarm();
  vt_.advance(1);
  EXPECT_EQ(Vibration::count(), 4u);
}

TEST_F(SoundManagerTest, SilentStartStillTicksAndForcesTheVolume) {
  sound->startAlarm(false, false, false);
  vt_.advance(0.15);
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 1.0f);
  EXPECT_EQ(Vibration::count(), 0u);
  EXPECT_EQ(AVAudioPlayer::playCount(), 0u);
}

TEST_F(SoundManagerTest, RingPlaysTheBundleSoundAndRestartsItWhenItEnds) {
  sound->startAlarm(true, false, false);
  ASSERT_TRUE(sound->player);
  EXPECT_TRUE(sound->player->isPlaying());
  EXPECT_EQ(sound->player->url(), std::string(MORVI_SOURCE_DIR) + "/resources/" + kAlarmSoundName +
                                      "." + kAlarmSoundExtension);
  EXPECT_EQ(os::device::AVAudioSession::sharedInstance()->category(),
            os::device::AVAudioSessionCategoryPlayAndRecord);
  EXPECT_TRUE(os::device::AVAudioSession::sharedInstance()->isActive());
  const double length = sound->player->duration();
  // Keeping the first player alive means a new one cannot reuse its address, so the pointer
  // comparison below proves a replacement.
  auto first = sound->player;
  vt_.advance(length - 0.01);
  EXPECT_EQ(AVAudioPlayer::playCount(), 1u);
  EXPECT_EQ(sound->player, first);
  // The clock now stands 0.05 s past the end of the sound, a full tick interval, so one tick must
  // have seen it ended.
  vt_.advance(0.06);  // the sound has ended; the next tick restarts it
  EXPECT_EQ(AVAudioPlayer::playCount(), 2u);
  EXPECT_NE(sound->player, first) << "a fresh player";
  EXPECT_TRUE(sound->player->isPlaying());
  vt_.advance(3 * length);
  // Restarts wait for a tick, and that lateness adds up. The fourth restart therefore falls just
  // after this moment, leaving the first play plus three restarts.
  EXPECT_EQ(AVAudioPlayer::playCount(), 4u) << "each restart within a tick of the end";
  EXPECT_TRUE(AVAudioPlayer::anyPlaying());
  sound->stopAlarm();
  EXPECT_FALSE(AVAudioPlayer::anyPlaying());
}

TEST_F(SoundManagerTest, TorchBlinksEveryTickAndIsOffAfterStop) {
  sound->startAlarm(false, false, true);
  // Read before the clock moves, so the first entry is what startAlarm itself did; the other three
  // come from ticks.
  std::vector<bool> lit{AVCaptureDevice::isTorchLit()};
  for (int i = 0; i < 3; ++i) {
    vt_.advance(0.05);
    lit.push_back(AVCaptureDevice::isTorchLit());
  }
  EXPECT_EQ(lit, (std::vector<bool>{true, false, true, false}));
  sound->stopAlarm();
  EXPECT_FALSE(AVCaptureDevice::isTorchLit());
  EXPECT_TRUE(sound->flashing) << "flags stay as they were";

  // A restarted one carries its flashing state over: the first tick lights it.
  sound->startAlarm(false, false, true);
  // In the first run the first tick turned the torch dark. Here it lights it, so a restart does
  // not reset the blink phase.
  vt_.advance(0.05);
  EXPECT_TRUE(AVCaptureDevice::isTorchLit());
  sound->stopAlarm();
}

TEST_F(SoundManagerTest, ReleasedOrRestartedOutputsLeaveNoTickBehind) {
  sound->startAlarm(false, true, false);
  sound->startAlarm(false, true, false);
  vt_.advance(0.05);
  // Each start vibrates once and the single remaining tick adds the third; a timer left from the
  // first start would make it 4.
  EXPECT_EQ(Vibration::count(), 3u) << "two starts, one tick";
  sound.reset();
  // Long enough for the volume change requested by the tick at 0.05 s to land, so it cannot
  // overwrite the value set next.
  vt_.advance(0.2);
  EXPECT_EQ(Vibration::count(), 3u);
  SystemVolume::setHardwareVolume(0.2f);
  vt_.advance(1);
  EXPECT_FLOAT_EQ(SystemVolume::volume(), 0.2f) << "nothing forces the volume any more";
}

// However long the alarm rings, its tick keeps nothing: after a warm-up
// (the vibration log fills up, the sound has restarted), 10,000 more ticks of
// every output leave the heap where it was. A tick that kept a few hundred
// bytes would keep megabytes here.
TEST_F(SoundManagerTest, TicksKeepNothingHoweverLongItRings) {
  sound->startAlarm(true, true, true);
  vt_.advance(1100 * kAlarmTickInterval);
  // Signed, so a heap that shrank gives a negative difference instead of wrapping round to a huge
  // one.
  const auto before = static_cast<long long>(morvi_test::liveHeapBytes());
  vt_.advance(10000 * kAlarmTickInterval);
  const auto after = static_cast<long long>(morvi_test::liveHeapBytes());
  EXPECT_GT(Vibration::count(), 11000u) << "every tick ran";
  // The limit comes to about 6.5 bytes a tick, which leaves room for noise but not for one small
  // allocation kept per tick.
  EXPECT_LT(after - before, 64 * 1024) << "bytes kept by 10,000 ticks";
  sound->stopAlarm();
}

TEST_F(SoundManagerTest, FailuresArePrintedAndTheTickRetries) {
  StdoutCapture out;
  os::device::AVAudioSession::sharedInstance()->failWith(
      os::makeError("NSOSStatusErrorDomain", 560557684,
                    {{os::kLocalizedDescriptionKey, os::Value("Session busy")}}));
  AVCaptureDevice::setHardware({.camera = true, .torch = false});
  sound->startAlarm(true, false, true);
  EXPECT_FALSE(sound->player);
  vt_.advance(0.05);
  // The start and one tick each print the pair, sound first and torch second. A failing sound does
  // not keep the torch from being tried.
  EXPECT_EQ(out.text(),
            "Session busy\nTorch is not available\nSession busy\nTorch is not available\n");
  os::device::AVAudioSession::sharedInstance()->failWith(nullptr);
  AVCaptureDevice::setHardware({.camera = true, .torch = true, .lockRefused = true});
  vt_.advance(0.05);
  EXPECT_TRUE(sound->player) << "the tick tried again";
  EXPECT_NE(out.text().find("Torch could not be used\n"), std::string::npos);
  // Stopping must also cope with a torch whose camera has gone since the start.
  AVCaptureDevice::setHardware({.camera = false});
  sound->stopAlarm();
}

TEST_F(SoundManagerTest, MissingSoundResourceIsSilentWithoutMessage) {
  StdoutCapture out;
  os::Bundle::setMainBundlePath(root_);
  sound->startAlarm(true, true, false);
  vt_.advance(0.05);
  EXPECT_FALSE(sound->player);
  // The missing sound stops nothing else: one vibration at the start, one at the tick.
  EXPECT_EQ(Vibration::count(), 2u);
  EXPECT_EQ(out.text(), "");
  sound->stopAlarm();
}

}  // namespace
}  // namespace app
