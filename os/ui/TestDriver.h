// TestDriver: drives a window as a finger would, for tests.
//
// Views are found by name: an outlet name an interface file connected, an
// accessibility label or identifier, a button's title or a label's text, in
// that order of preference, searching the topmost presented controller
// first and preferring visible views. Interactions lay the window out first
// and fail (std::runtime_error with a message) when the view is missing,
// hidden, or covered at its centre (or the point tapped) by something that
// is not inside it.
//
// Time: advance() needs the os::dispatch::VirtualTime the test installed;
// runUntilIdle() runs what is due now. Gestures move the finger in steps
// without time passing unless a duration is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

class UISlider;
class UIPickerView;

enum class SwipeDirection { Left, Right, Up, Down };

class TestDriver {
 public:
  explicit TestDriver(std::shared_ptr<UIWindow> window, os::dispatch::VirtualTime* time = nullptr);

  const std::shared_ptr<UIWindow>& window() const { return window_; }

  // nullptr when no view answers to the name.
  std::shared_ptr<UIView> find(const std::string& name) const;
  std::vector<std::shared_ptr<UIView>> findAll(const std::string& name) const;
  // The view, or a std::runtime_error.
  std::shared_ptr<UIView> view(const std::string& name) const;
  template <class T>
  std::shared_ptr<T> viewAs(const std::string& name) const {
    auto v = std::dynamic_pointer_cast<T>(view(name));
    if (!v) fail("\"" + name + "\" is not of the expected class");
    return v;
  }

  void tap(const std::string& name);
  void tap(const std::shared_ptr<UIView>& view);
  // A tap at a point in the view's own coordinates (inside its bounds), for
  // views that react only in a part of them.
  void tap(const std::shared_ptr<UIView>& view, CGPoint pointInView);
  void tapAt(CGPoint windowPoint);
  // A straight drag from the view's centre; `seconds` of clock time spread
  // over the steps (needs VirtualTime when non-zero).
  void swipe(const std::string& name, SwipeDirection dir, CGFloat distance = 200,
             double seconds = 0);
  void swipe(const std::shared_ptr<UIView>& view, SwipeDirection dir, CGFloat distance = 200,
             double seconds = 0);
  void drag(CGPoint from, CGPoint to, int steps = 10, double seconds = 0);
  void longPress(const std::shared_ptr<UIView>& view, double seconds);
  // Focuses the field with a tap, then types (a "\n" ends editing).
  void typeText(const std::string& name, const std::string& text);
  void typeText(const std::shared_ptr<UIView>& field, const std::string& text);
  // Drags the thumb to where `value` lies.
  void slide(const std::shared_ptr<UISlider>& slider, float value);
  // Turns a wheel to a row with a drag, as a user does.
  void pickRow(const std::shared_ptr<UIPickerView>& picker, long row, long component = 0);
  // Taps the button of the presented alert's action with that title.
  void tapAlertAction(const std::string& title);

  void advance(double seconds);
  void runUntilIdle();

  // The tree as indented lines (one view per line, its debugDescription).
  std::string dump() const;
  UIImagePtr snapshot() const;
  bool savePNG(const std::string& path) const;
  // The colour drawn at a window point.
  UIColor colorAt(CGPoint windowPoint) const;
  // The centre of a view in window coordinates.
  CGPoint centerOf(const std::shared_ptr<UIView>& view) const;
  // Whether the view and all its ancestors are shown.
  static bool isShown(const UIView& view);

 private:
  [[noreturn]] void fail(const std::string& message) const;
  CGPoint reachablePoint(const std::shared_ptr<UIView>& view) const;
  CGPoint reachablePoint(const std::shared_ptr<UIView>& view, CGPoint pointInView) const;
  void step(double seconds);
  std::shared_ptr<UIWindow> window_;
  os::dispatch::VirtualTime* time_;
};

}  // namespace os::ui
