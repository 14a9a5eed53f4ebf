/*
 * Decodes sound files and plays them on SDL_mixer channels, with one mutex around the mixer calls
 * and the shared state. decode() opens the output on first need and caches sounds by path. play()
 * needs that open output and returns a handle, which stop() and setChannelVolume() look up among
 * the channel owners. An output volume set before opening is stored and applied when the output
 * opens.
 */
#include "os/device/detail/AudioOutput.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "os/foundation/FileManager.h"

namespace os::device::detail {

struct DecodedSound {
  Mix_Chunk* chunk = nullptr;
  double seconds = 0;
  ~DecodedSound() {
    if (chunk) Mix_FreeChunk(chunk);
  }
};

namespace {

constexpr int kChannels = 16;

struct State {
  std::mutex mu;
  bool tried = false;
  bool open = false;
  int frequency = 0;
  int channels = 0;
  int bytesPerSample = 0;
  std::string driver;
  float outputVolume = 0.5f;
  std::map<std::string, SoundPtr> cache;
  // What plays on each channel, so that a stale handle halts nothing.
  uint64_t nextHandle = 1;
  std::map<int, uint64_t> channelOwner;
};

State& state() {
  static State* s = new State;
  return *s;
}

bool tryOpen() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // the program's own handlers end it
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
    // Without this the second attempt would find the subsystem already running and would not read
    // the driver hint set in between.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  return true;
}

// The caller holds mu. The outcome is remembered either way, so after a failed opening later calls
// return false at once.
bool ensureOpenLocked() {
  State& s = state();
  if (s.tried) return s.open;
  s.tried = true;
  Mix_Init(MIX_INIT_MP3);
  if (!tryOpen()) {
    // No sound card here (a server, CI): keep going silently on the dummy
    // driver, which still plays in time.
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    if (!tryOpen()) {
      std::fprintf(stderr, "audio: no audio output: %s\n", SDL_GetError());
      return false;
    }
  }
  Uint16 format = 0;
  // Asks what the mixer really opened with, as decode() computes durations from these numbers.
  Mix_QuerySpec(&s.frequency, &format, &s.channels);
  s.bytesPerSample = SDL_AUDIO_BITSIZE(format) / 8;
  if (const char* d = SDL_GetCurrentAudioDriver()) s.driver = d;
  Mix_AllocateChannels(kChannels);
  Mix_MasterVolume(int(s.outputVolume * MIX_MAX_VOLUME + 0.5f));
  s.open = true;
  return true;
}

}  // namespace

SoundPtr decode(const std::string& path, ErrorPtr* error) {
  std::lock_guard lock(state().mu);
  State& s = state();
  // A cached path is answered before the file check, so it still decodes after the file has gone.
  // Failures are not cached.
  if (auto it = s.cache.find(path); it != s.cache.end()) return it->second;
  if (!FileManager::exists(path)) {
    if (error) {
      *error = makeError("NSOSStatusErrorDomain", -43,
                         {{kLocalizedDescriptionKey, Value("The file \"" + path +
                                                           "\" couldn't be opened because there is "
                                                           "no such file.")}});
    }
    return nullptr;
  }
  if (!ensureOpenLocked()) {
    if (error) {
      *error =
          makeError("NSOSStatusErrorDomain", 561015905,
                    {{kLocalizedDescriptionKey, Value("The audio output could not be started.")}});
    }
    return nullptr;
  }
  Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
  if (!chunk) {
    if (error) {
      *error = makeError("NSOSStatusErrorDomain", 1954115647,
                         {{kLocalizedDescriptionKey,
                           Value(std::string("The sound could not be read: ") + Mix_GetError())}});
    }
    return nullptr;
  }
  auto sound = std::make_shared<DecodedSound>();
  sound->chunk = chunk;
  // Mix_LoadWAV has converted the sound to the output's format, so its byte length gives the time:
  // at 44100 Hz, 2 channels and 2 bytes, 88200 bytes are 88200 / 176400 = 0.5 s.
  const double bytesPerSecond = double(s.frequency) * s.channels * s.bytesPerSample;
  sound->seconds = bytesPerSecond > 0 ? chunk->alen / bytesPerSecond : 0;
  s.cache[path] = sound;
  return sound;
}

double durationOf(const SoundPtr& sound) {
  return sound ? sound->seconds : 0;
}

uint64_t play(const SoundPtr& sound, int loops, float volume) {
  std::lock_guard lock(state().mu);
  State& s = state();
  if (!sound || !sound->chunk || !s.open) return 0;
  // -1 takes the first free channel; when all are busy the call fails and the caller gets 0.
  int channel = Mix_PlayChannel(-1, sound->chunk, loops);
  if (channel < 0) return 0;
  // A channel keeps its previous volume, so each play sets it. Adding 0.5 rounds to the nearest
  // step: 0.7 * 128 = 89.6 becomes 90.
  Mix_Volume(channel, int(volume * MIX_MAX_VOLUME + 0.5f));
  uint64_t handle = s.nextHandle++;
  // Reusing a channel replaces its owner, so the handle of the sound that played there before no
  // longer matches in stop().
  s.channelOwner[channel] = handle;
  return handle;
}

void stop(uint64_t handle) {
  if (!handle) return;
  std::lock_guard lock(state().mu);
  for (auto it = state().channelOwner.begin(); it != state().channelOwner.end(); ++it) {
    if (it->second == handle) {
      Mix_HaltChannel(it->first);
      state().channelOwner.erase(it);
      return;
    }
  }
}

void setChannelVolume(uint64_t handle, float volume) {
  if (!handle) return;
  std::lock_guard lock(state().mu);
  for (auto& [channel, owner] : state().channelOwner) {
    if (owner == handle) Mix_Volume(channel, int(volume * MIX_MAX_VOLUME + 0.5f));
  }
}

void setOutputVolume(float volume) {
  std::lock_guard lock(state().mu);
  state().outputVolume = volume;
  if (state().open) Mix_MasterVolume(int(volume * MIX_MAX_VOLUME + 0.5f));
}

std::string driverName() {
  std::lock_guard lock(state().mu);
  return state().driver;
}

}  // namespace os::device::detail
