// Simulator: the phone on the desktop. An SDL2 window shows the key window's
// rendering (2x pixels, shown at `zoom` window pixels per point); the mouse
// is the finger (press, drag, release: taps and swipes), typed text goes to
// the first responder (Backspace deletes, Return ends editing), and Escape
// or closing the window quits unless the key handler takes the key.
//
// Each step(): handles the pending input, runs the main queue and the main
// run loop's due work, runs the frame hooks, renders, dims the picture by
// the screen's brightness (brightness 0 leaves a faint 10% of the picture),
// draws the overlays (hooks for the torch, vibration and sound indicators),
// and presents. run() steps at about 60 frames a second until quit.
//
// Needs a display only when opened: tests use SDL_VIDEODRIVER=dummy. Without
// a display, open() fails (SDL's invisible drivers, "dummy" and
// "offscreen", count only when named in SDL_VIDEODRIVER). SDL installs no
// SIGINT/SIGTERM handlers: the program's own handlers end it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/ui/UIGraphics.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

struct KeyEvent {
  int keycode = 0;   // SDL keycode
  std::string name;  // SDL key name ("A", "Space", "Left")
  bool down = true;
  bool repeat = false;
  unsigned modifiers = 0;  // SDL modifier bits
};

class Simulator {
 public:
  struct Options {
    std::string title = "morvi";
    double zoom = 1.0;  // window pixels per point
    bool vsync = true;
  };

  explicit Simulator(std::shared_ptr<UIWindow> window);
  Simulator(std::shared_ptr<UIWindow> window, Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Whether open() finds a display, asked before anything else starts
  // (false and the reason in `error` when none). What the display libraries
  // print to standard error while it looks is held back, and printed only
  // when a display is found: without one, the caller's line says why.
  static bool displayAvailable(std::string* error);
  // Opens the SDL window; false (and the SDL error in `error`) on failure.
  bool open(std::string* error = nullptr);
  bool isOpen() const;
  // One frame; false once quitting was asked for.
  bool step();
  void run();
  void requestQuit() { quit_ = true; }

  // Returns true when it handled the key (it then goes nowhere else).
  void setKeyHandler(std::function<bool(const KeyEvent&)> handler) {
    keyHandler_ = std::move(handler);
  }
  // Drawn over the dimmed picture, in screen points.
  void addOverlay(std::function<void(CGContext&, const CGRect& screen)> overlay) {
    overlays_.push_back(std::move(overlay));
  }
  void addFrameHook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

  // The last frame presented (2x pixels).
  UIImagePtr lastFrame() const;
  uint64_t frameCount() const { return frames_; }

 private:
  struct Impl;
  void handleEvents();
  void render();
  std::shared_ptr<UIWindow> window_;
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::function<bool(const KeyEvent&)> keyHandler_;
  std::vector<std::function<void(CGContext&, const CGRect&)>> overlays_;
  std::vector<std::function<void()>> hooks_;
  bool quit_ = false;
  bool mouseDown_ = false;
  uint64_t frames_ = 0;
};

}  // namespace os::ui
