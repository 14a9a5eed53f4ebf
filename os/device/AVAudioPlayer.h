// os::device::AVAudioPlayer: plays one sound file through the sound card
// (SDL2_mixer), at the player's volume times the system volume.
//
// What a caller may rely on:
//  - initWithContentsOfURL() decodes the file (MP3, WAV, OGG, ...) and answers
//    nullptr with an error (NSOSStatusErrorDomain) when it is missing or not a
//    sound.
//  - play() starts from the beginning when stopped (or goes on when already
//    playing) and plays numberOfLoops + 1 times (-1: until stopped); a new
//    loop count applies from the next play().
//    isPlaying() is true from play() until stop() or until the sound has run
//    its length on the dispatch clock, so that a test under VirtualTime sees
//    a sound end exactly when its length has passed. Where no sound card is
//    available the sound is played to SDL's dummy driver: silent, yet playing,
//    timed and counted the same.
//  - Releasing a player stops it.
//  - Class-wide counters (playCount(), anyPlaying(), lastPlayedFile()) serve
//    the simulator window and tests.
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/foundation/Error.h"

namespace os::device {

namespace detail {
struct DecodedSound;
}

inline constexpr const char* AVFileTypeMPEGLayer3 = "public.mp3";
inline constexpr const char* AVFileTypeWAVE = "com.microsoft.waveform-audio";

class AVAudioPlayer : public std::enable_shared_from_this<AVAudioPlayer> {
 public:
  // `fileTypeHint` is advisory: the content decides the format.
  static std::shared_ptr<AVAudioPlayer> initWithContentsOfURL(const std::string& path,
                                                              const std::string& fileTypeHint,
                                                              ErrorPtr* error = nullptr);
  ~AVAudioPlayer();

  bool play();
  void stop();
  bool isPlaying() const;

  float volume() const;
  void setVolume(float volume);
  int numberOfLoops() const;
  void setNumberOfLoops(int loops);
  double duration() const;
  const std::string& url() const { return path_; }

  // Plays started by any player since the start (or the last reset).
  static uint64_t playCount();
  static bool anyPlaying();
  static std::string lastPlayedFile();
  static void resetCounters();

  AVAudioPlayer(std::string path, std::shared_ptr<const detail::DecodedSound> sound);

 private:
  bool playingLocked(uint64_t now) const;

  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<const detail::DecodedSound> sound_;
  float volume_ = 1.0f;
  int loops_ = 0;
  int playingLoops_ = 0;  // the loop count of the play in progress
  bool started_ = false;
  uint64_t startNanos_ = 0;
  uint64_t handle_ = 0;
};

}  // namespace os::device
