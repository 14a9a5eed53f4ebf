// DeviceSimulatorBridge: the simulated phone's hardware on the simulator
// window. It draws a small opaque indicator panel over the right end of the
// status bar (layout() tells where) and moves the phone's sensors from the
// keyboard.
//
// The panel, left to right (drawn after the brightness dimming, so it stays
// readable on a dark screen):
//  - proximity sensor: a filled white dot while covered, a ring otherwise;
//  - torch: a yellow lamp with rays while lit, a grey lamp while off;
//  - vibration: an orange shaking phone for kVibrationSeconds of clock time
//    after each vibration (from the vibration log), nothing otherwise;
//  - alarm sound: a red note while any audio player plays, grey otherwise;
//  - system volume: a speaker and a bar filled to the volume.
//
// Keys (key repeat repeats the tilts and volume steps):
//   Left / A, Right / D   tilt the phone to that side for kJoltSeconds
//   Up / W, Down / S      tilt its top edge down / up for kJoltSeconds
//   Shift + any of those  a hard shove instead of a tilt
//   P                     pick the phone up (a burst of kPickUpSeconds)
//   C                     cover / uncover the proximity sensor
//   = or +, -             system volume up, down to the next step (of 16)
// Every motion key sets the live motion sample (see MotionSampleSource) at
// once, relative to the sample live before the motion began, stops a replay
// in progress, and puts the phone back to that sample when its time is up on
// the dispatch clock; a new motion replaces the one in progress. While a text
// field is being edited only the arrow keys move the phone (letters type);
// keys held with Ctrl, Alt or the system key are left alone.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "os/device/MotionSampleSource.h"
#include "os/ui/Geometry.h"
#include "os/ui/Simulator.h"
#include "os/ui/UIGraphics.h"

namespace os::device {

class DeviceSimulatorBridge : public std::enable_shared_from_this<DeviceSimulatorBridge> {
 public:
  static constexpr double kJoltSeconds = 0.3;
  static constexpr double kPickUpSeconds = 0.8;
  static constexpr double kVibrationSeconds = 0.4;
  static constexpr float kVolumeStep = 1.0f / 16;

  // Where the marks lie on a screen of these bounds (points).
  struct Layout {
    os::ui::CGRect panel, proximity, torch, vibration, sound, volumeBar;
  };
  static Layout layout(const os::ui::CGRect& screen);

  // True when the key was one of the bridge's (it then goes nowhere else).
  bool handleKey(const os::ui::KeyEvent& key);
  void drawOverlay(os::ui::CGContext& ctx, const os::ui::CGRect& screen);
  // Whether the latest vibration is still running on the clock.
  bool isVibrating() const;

 private:
  enum class Tilt { Left, Right, Up, Down };
  struct Step {
    double at;            // seconds from the start of the motion
    MotionSample offset;  // added to the resting sample (at rest: all zero)
  };
  void jolt(Tilt tilt, bool hard);
  void pickUp();
  void move(const std::vector<Step>& steps, double endSeconds);

  uint64_t motion_ = 0;  // the motion in progress; older timers see a newer one
  bool moving_ = false;
  MotionSample rest_;
};

// Installs the bridge on the window: its panel as an overlay and its keys as
// the window's key handler (replacing any). A caller with keys of its own
// installs a handler afterwards that offers each key to the returned
// bridge's handleKey() first.
std::shared_ptr<DeviceSimulatorBridge> installSimulatorBridge(os::ui::Simulator& simulator);

}  // namespace os::device
