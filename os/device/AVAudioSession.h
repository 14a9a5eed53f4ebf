// os::device::AVAudioSession: the app's one audio session (category, mode,
// active or not).
//
// What a caller may rely on:
//  - setCategory() accepts the platform's category and mode names and keeps
//    them; an unknown name is refused with an error (NSOSStatusErrorDomain
//    -50) and changes nothing. setActive() switches the session.
//  - Tests can make the session refuse every call with a given error
//    (failWith()), standing in for a session that another app holds.
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/foundation/Error.h"

namespace os::device {

inline constexpr const char* AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* AVAudioSessionCategorySoloAmbient =
    "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline constexpr const char* AVAudioSessionCategoryPlayAndRecord =
    "AVAudioSessionCategoryPlayAndRecord";
inline constexpr const char* AVAudioSessionModeDefault = "AVAudioSessionModeDefault";
inline constexpr const char* AVAudioSessionModeMeasurement = "AVAudioSessionModeMeasurement";
inline constexpr const char* AVAudioSessionModeVoiceChat = "AVAudioSessionModeVoiceChat";

class AVAudioSession {
 public:
  static std::shared_ptr<AVAudioSession> sharedInstance();

  bool setCategory(const std::string& category, const std::string& mode, uint64_t options,
                   ErrorPtr* error = nullptr);
  bool setActive(bool active, uint64_t options = 0, ErrorPtr* error = nullptr);

  std::string category() const;
  std::string mode() const;
  uint64_t categoryOptions() const;
  bool isActive() const;

  // Tests: every later call fails with `error` (nullptr: works again).
  void failWith(ErrorPtr error);
  // Tests: back to the initial state (solo ambient, default mode, inactive).
  void reset();

 private:
  mutable std::mutex mu_;
  std::string category_ = AVAudioSessionCategorySoloAmbient;
  std::string mode_ = AVAudioSessionModeDefault;
  uint64_t options_ = 0;
  bool active_ = false;
  ErrorPtr failure_;
};

}  // namespace os::device
