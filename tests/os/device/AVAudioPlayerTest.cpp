/*
 * Plays a real sound file under virtual time and checks when the player counts as playing, what
 * the device status shows, and which errors come back for files that cannot be played. The audio
 * session is tested separately for its category, its activation and failures set up on purpose.
 * Play counts and the session are shared across the process, so the tests reset them before
 * relying on them.
 */
#include <gtest/gtest.h>

#include "os/device/AVAudioPlayer.h"
#include "os/device/AVAudioSession.h"
#include "os/device/DeviceStatus.h"
#include "os/dispatch/Dispatch.h"

namespace os::device {
namespace {

// Built from the source folder, so the tests do not depend on the working directory.
const std::string kSound = std::string(MORVI_SOURCE_DIR) + "/resources/Alarm-beeping-sound2.mp3";

TEST(AVAudioPlayerTest, PlaysTheAlarmSoundForItsLengthOnTheClock) {
  os::dispatch::VirtualTime vt;
  AVAudioPlayer::resetCounters();
  ErrorPtr error;
  auto player = AVAudioPlayer::initWithContentsOfURL(kSound, AVFileTypeMPEGLayer3, &error);
  ASSERT_TRUE(player) << error->localizedDescription();
  const double length = player->duration();
  EXPECT_GT(length, 0.9);
  EXPECT_LT(length, 1.2);
  EXPECT_EQ(player->numberOfLoops(), 0);
  EXPECT_FLOAT_EQ(player->volume(), 1.0f);
  EXPECT_FALSE(player->isPlaying());

  EXPECT_TRUE(player->play());
  EXPECT_TRUE(player->isPlaying());
  EXPECT_TRUE(currentDeviceStatus().soundPlaying);
  EXPECT_EQ(currentDeviceStatus().soundFile, kSound);
  // Stops one millisecond short of the end; the 0.002 further on crosses it.
  vt.advance(length - 0.001);
  EXPECT_TRUE(player->isPlaying());
  EXPECT_TRUE(player->play()) << "playing on: not a restart";
  EXPECT_EQ(AVAudioPlayer::playCount(), 1u);
  vt.advance(0.002);
  EXPECT_FALSE(player->isPlaying());
  EXPECT_FALSE(AVAudioPlayer::anyPlaying());

  player->setNumberOfLoops(2);
  player->play();
  // Two loops mean two repeats after the first pass, so three lengths in total.
  vt.advance(length * 3 - 0.01);
  EXPECT_TRUE(player->isPlaying());
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  // Two, not three: the play() during playback was not counted.
  EXPECT_EQ(AVAudioPlayer::playCount(), 2u);

  // A negative count repeats until the player is stopped or released.
  player->setNumberOfLoops(-1);
  player->play();
  vt.advance(100);
  EXPECT_TRUE(player->isPlaying());
  player.reset();
  EXPECT_FALSE(AVAudioPlayer::anyPlaying()) << "releasing a player stops it";
}

TEST(AVAudioPlayerTest, MissingOrUnreadableFilesAreErrors) {
  ErrorPtr error;
  EXPECT_FALSE(
      AVAudioPlayer::initWithContentsOfURL("/nonexistent.mp3", AVFileTypeMPEGLayer3, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "NSOSStatusErrorDomain");
  EXPECT_EQ(error->code, -43);
  error.reset();
  // A file that exists but holds no sound, so the failure comes from its content.
  const std::string notSound = std::string(MORVI_SOURCE_DIR) + "/CMakeLists.txt";
  EXPECT_FALSE(AVAudioPlayer::initWithContentsOfURL(notSound, AVFileTypeMPEGLayer3, &error));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->localizedDescription().empty());
}

TEST(AVAudioSessionTest, KeepsCategoryAndCanBeMadeToFail) {
  auto session = AVAudioSession::sharedInstance();
  session->reset();
  ErrorPtr error;
  EXPECT_TRUE(session->setCategory(AVAudioSessionCategoryPlayAndRecord, AVAudioSessionModeDefault,
                                   0, &error));
  EXPECT_TRUE(session->setActive(true, 0, &error));
  EXPECT_EQ(session->category(), AVAudioSessionCategoryPlayAndRecord);
  EXPECT_TRUE(session->isActive());

  EXPECT_FALSE(session->setCategory("Loud", AVAudioSessionModeDefault, 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -50);
  // The refused category must leave the previous one in place.
  EXPECT_EQ(session->category(), AVAudioSessionCategoryPlayAndRecord);

  session->failWith(makeError("NSOSStatusErrorDomain", 560557684,
                              {{kLocalizedDescriptionKey, Value("Session busy")}}));
  error.reset();
  EXPECT_FALSE(session->setActive(true, 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Session busy");
  // Clears the failure, which would otherwise remain in the shared session.
  session->reset();
}

}  // namespace
}  // namespace os::device
