/*
 * Keeps the category, mode, options and active flag of one process-wide session as plain values
 * behind a mutex; the calls here reach no audio hardware. The two setters first look at failure_,
 * which failWith() plants and reset() clears, and refuse with that error while it is set. The
 * getters ignore it and go on answering the last accepted values.
 */
#include "os/device/AVAudioSession.h"

#include <set>

namespace os::device {

std::shared_ptr<AVAudioSession> AVAudioSession::sharedInstance() {
  // The shared_ptr lives on the heap and is not deleted, so the session stays usable while other
  // statics are destroyed at exit.
  static auto* session = new std::shared_ptr<AVAudioSession>(std::make_shared<AVAudioSession>());
  return *session;
}

bool AVAudioSession::setCategory(const std::string& category, const std::string& mode,
                                 uint64_t options, ErrorPtr* error) {
  static const std::set<std::string>& kCategories =
      *new std::set<std::string>{AVAudioSessionCategoryAmbient, AVAudioSessionCategorySoloAmbient,
                                 AVAudioSessionCategoryPlayback, AVAudioSessionCategoryRecord,
                                 AVAudioSessionCategoryPlayAndRecord};
  static const std::set<std::string>& kModes = *new std::set<std::string>{
      AVAudioSessionModeDefault, AVAudioSessionModeMeasurement, AVAudioSessionModeVoiceChat};
  std::lock_guard lock(mu_);
  // Checked before the names, so a planted error wins even over an unknown category.
  if (failure_) {
    if (error) *error = failure_;
    return false;
  }
  // Both names are checked before anything is stored, so a bad mode cannot leave a new category
  // behind. The options are stored unchecked.
  if (!kCategories.count(category) || !kModes.count(mode)) {
    if (error) {
      *error = makeError("NSOSStatusErrorDomain", -50,
                         {{kLocalizedDescriptionKey,
                           Value("The operation couldn't be completed. (OSStatus error -50.)")}});
    }
    return false;
  }
  category_ = category;
  mode_ = mode;
  options_ = options;
  return true;
}

bool AVAudioSession::setActive(bool active, uint64_t, ErrorPtr* error) {
  std::lock_guard lock(mu_);
  if (failure_) {
    if (error) *error = failure_;
    return false;
  }
  active_ = active;
  return true;
}

std::string AVAudioSession::category() const {
  std::lock_guard lock(mu_);
  return category_;
}
std::string AVAudioSession::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}
uint64_t AVAudioSession::categoryOptions() const {
  std::lock_guard lock(mu_);
  return options_;
}
bool AVAudioSession::isActive() const {
  std::lock_guard lock(mu_);
  return active_;
}

void AVAudioSession::failWith(ErrorPtr error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

void AVAudioSession::reset() {
  std::lock_guard lock(mu_);
  // These values must match the member initialisers in the class.
  category_ = AVAudioSessionCategorySoloAmbient;
  mode_ = AVAudioSessionModeDefault;
  options_ = 0;
  active_ = false;
  failure_.reset();
}

}  // namespace os::device
