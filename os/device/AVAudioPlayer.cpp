/*
 * Plays decoded sounds and works out from the dispatch clock, not from the sound card, whether a
 * player is still running. A player joins a process-wide registry when built and leaves it when
 * destroyed; the registry also holds the play counters. Each player's state is guarded by its mu_,
 * the registry by a mutex of its own. anyPlaying() takes the registry mutex first and a player's
 * mu_ second, so code holding mu_ must not ask for the registry: the reverse order could deadlock.
 */
#include "os/device/AVAudioPlayer.h"

#include <algorithm>
#include <set>

#include "os/device/DeviceStatus.h"
#include "os/device/detail/AudioOutput.h"
#include "os/dispatch/Dispatch.h"

namespace os::device {
namespace {
struct Registry {
  std::mutex mu;
  std::set<const AVAudioPlayer*> players;
  uint64_t plays = 0;
  std::string lastFile;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

std::shared_ptr<AVAudioPlayer> AVAudioPlayer::initWithContentsOfURL(const std::string& path,
                                                                    const std::string&,
                                                                    ErrorPtr* error) {
  auto sound = detail::decode(path, error);
  if (!sound) return nullptr;
  return std::make_shared<AVAudioPlayer>(path, std::move(sound));
}

AVAudioPlayer::AVAudioPlayer(std::string path, std::shared_ptr<const detail::DecodedSound> sound)
    : path_(std::move(path)), sound_(std::move(sound)) {
  std::lock_guard lock(registry().mu);
  registry().players.insert(this);
}

AVAudioPlayer::~AVAudioPlayer() {
  bool wasPlaying;
  {
    std::lock_guard lock(registry().mu);
    // Leaves the registry before the rest is torn down, because anyPlaying() calls through these
    // raw pointers under the same mutex.
    registry().players.erase(this);
  }
  {
    std::lock_guard lock(mu_);
    wasPlaying = playingLocked(os::dispatch::uptimeNanos());
    detail::stop(handle_);
  }
  if (wasPlaying) notifyDeviceStatusChanged();
}

// The caller holds mu_. A 2.5 s sound with playingLoops_ 2 lasts 2.5 * 3 = 7.5 s; at exactly 7.5 s
// it counts as ended.
bool AVAudioPlayer::playingLocked(uint64_t now) const {
  if (!started_) return false;
  if (playingLoops_ < 0) return true;
  const double length = detail::durationOf(sound_) * (double(playingLoops_) + 1.0);
  return now - startNanos_ < os::dispatch::secondsToNanos(length);
}

bool AVAudioPlayer::play() {
  {
    std::lock_guard lock(mu_);
    const uint64_t now = os::dispatch::uptimeNanos();
    // A play in progress goes on untouched: it is not restarted, not counted again and not
    // announced.
    if (playingLocked(now)) return true;
    detail::stop(handle_);
    handle_ = detail::play(sound_, loops_, volume_);
    started_ = true;
    startNanos_ = now;
    // Copied so that setNumberOfLoops() during the play cannot move its end.
    playingLoops_ = loops_;
  }
  {
    std::lock_guard lock(registry().mu);
    ++registry().plays;
    registry().lastFile = path_;
  }
  notifyDeviceStatusChanged();
  return true;
}

void AVAudioPlayer::stop() {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = playingLocked(os::dispatch::uptimeNanos());
    detail::stop(handle_);
    handle_ = 0;
    started_ = false;
  }
  // Announced after mu_ is released, since an observer calling isPlaying() would block on it.
  if (was) notifyDeviceStatusChanged();
}

bool AVAudioPlayer::isPlaying() const {
  std::lock_guard lock(mu_);
  return playingLocked(os::dispatch::uptimeNanos());
}

float AVAudioPlayer::volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}

void AVAudioPlayer::setVolume(float volume) {
  std::lock_guard lock(mu_);
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  detail::setChannelVolume(handle_, volume_);
}

int AVAudioPlayer::numberOfLoops() const {
  std::lock_guard lock(mu_);
  return loops_;
}

void AVAudioPlayer::setNumberOfLoops(int loops) {
  std::lock_guard lock(mu_);
  // Any negative count, such as -5, is stored as -1, meaning until stopped.
  loops_ = loops < 0 ? -1 : loops;
}

double AVAudioPlayer::duration() const {
  return detail::durationOf(sound_);
}

uint64_t AVAudioPlayer::playCount() {
  std::lock_guard lock(registry().mu);
  return registry().plays;
}

bool AVAudioPlayer::anyPlaying() {
  std::lock_guard lock(registry().mu);
  return std::any_of(registry().players.begin(), registry().players.end(),
                     [](const AVAudioPlayer* p) { return p->isPlaying(); });
}

std::string AVAudioPlayer::lastPlayedFile() {
  std::lock_guard lock(registry().mu);
  return registry().lastFile;
}

void AVAudioPlayer::resetCounters() {
  std::lock_guard lock(registry().mu);
  registry().plays = 0;
  registry().lastFile.clear();
}

}  // namespace os::device
