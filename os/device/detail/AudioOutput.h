// Internal: the sound card behind the audio players (SDL2_mixer). Opened on
// first use; when no real device can be opened it falls back to SDL's dummy
// driver, so that sounds still decode, last as long and are counted, only
// unheard. All calls are serialised by one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/foundation/Error.h"

namespace os::device::detail {

// A decoded sound, shared by every player of the same file.
struct DecodedSound;
using SoundPtr = std::shared_ptr<const DecodedSound>;

// nullptr and an error for a file that is missing or not a sound.
SoundPtr decode(const std::string& path, ErrorPtr* error);
double durationOf(const SoundPtr& sound);
// Starts playing `loops` extra times (-1: forever) at `volume` (0-1); answers
// a handle for stop(), 0 when nothing could be played.
uint64_t play(const SoundPtr& sound, int loops, float volume);
void stop(uint64_t handle);
void setChannelVolume(uint64_t handle, float volume);
// The system volume, applied to everything that plays.
void setOutputVolume(float volume);
// The SDL audio driver in use ("" before the first sound).
std::string driverName();

}  // namespace os::device::detail
