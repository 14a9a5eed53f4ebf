// os::device motion samples: what the simulated phone's motion sensors read.
//
// One process-wide source answers the current sample. It is either live (the
// value last set with setLiveSample(): tests, and the simulator window's
// keyboard and mouse) or replaying a recording: from the moment play() is
// called, the sensors read at each instant the recording's row with the
// greatest time at or before the time since play(), and keep reading its last
// row once it has run out; stopReplay() goes back to the live sample. Times
// are on the dispatch clock, so a test drives a replay with VirtualTime.
//
// Recordings are CSV text: a header line naming the columns, then one row per
// sample. The columns are "time" (seconds from the start, not decreasing),
// "ax", "ay", "az" (acceleration in g, gravity included; "x", "y", "z" are
// taken for them too), and optionally
// "gx", "gy", "gz" (rotation rate, rad/s) and "mx", "my", "mz" (magnetic field,
// microtesla), in any order; blank lines and lines starting with '#' are
// skipped. A malformed file is refused with an error naming the line.
//
// A phone at rest lies flat, face up: acceleration (0, 0, -1), no rotation.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Error.h"

namespace os::device {

struct CMAcceleration {
  double x = 0, y = 0, z = 0;
};
struct CMRotationRate {
  double x = 0, y = 0, z = 0;
};
struct CMMagneticField {
  double x = 0, y = 0, z = 0;
};

struct MotionSample {
  CMAcceleration acceleration{0, 0, -1};
  CMRotationRate rotationRate;
  CMMagneticField magneticField{0, 20, -40};
};

inline constexpr const char* kMotionRecordingErrorDomain = "MotionRecordingErrorDomain";

struct MotionRecording {
  struct Row {
    uint64_t timeNanos = 0;
    MotionSample sample;
  };
  std::vector<Row> rows;

  // nullopt and an error (kMotionRecordingErrorDomain, code 1, description
  // "line N: what is wrong") for malformed text; code 2 for an unreadable
  // file (the description is the reason, without the path).
  static std::optional<MotionRecording> parseCSV(std::string_view text, ErrorPtr* error = nullptr);
  static std::optional<MotionRecording> readCSV(const std::string& path, ErrorPtr* error = nullptr);
};

class MotionSampleSource {
 public:
  static MotionSampleSource& shared();

  void setLiveSample(const MotionSample& sample);
  void setLiveAcceleration(double x, double y, double z);
  MotionSample liveSample() const;

  void play(MotionRecording recording);
  void stopReplay();
  bool isReplaying() const;

  // What the sensors read now.
  MotionSample currentSample() const;

  // Tests: live sample at rest, no replay.
  void reset();

 private:
  MotionSampleSource() = default;
  struct State;
  State& state() const;
};

}  // namespace os::device
