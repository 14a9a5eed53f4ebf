// CircleProgress: the arming countdown ring. start() grows an arc clockwise
// from the top of the circle by one step every 0.01 s on the main scheduler;
// once it has swept from -pi/2 to 2 pi, finishedSubject emits once.
//
// What a caller may rely on:
//  - time is the active alarm's arm delay (1 when it has none), read once
//    when the view is made. With 32-bit arithmetic the countdown takes
//    125 x time increments plus one finishing tick (126 ticks for 1 s, 626 for
//    5 s); labelValueSubject emits the angle's text after each increment and
//    nothing on the finishing tick.
//  - An arm delay of zero or less ends the countdown at once: start() closes
//    the ring and finishedSubject emits from the main queue as soon as the
//    caller returns, with no time passing and no tick sequence; starts made
//    before that event give it once.
//  - start() again replaces the running tick sequence and carries on from the
//    current angle; after the end, a start finishes on its first tick.
//  - The tick sequence ends with the countdown, on a new start, or when the
//    view goes away.
//  - Made with a frame, the ring is set up at once; made empty (interface
//    files), at awakeFromNib(). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/rx/Rx.h"
#include "os/ui/CALayer.h"
#include "os/ui/UIView.h"

namespace app {

class CircleProgress : public os::ui::UIView {
 public:
  CircleProgress();
  explicit CircleProgress(const os::ui::CGRect& frame);
  ~CircleProgress() override;

  // Makes "CircleProgress" known to interface files.
  static void registerInterfaceClass();

  void awakeFromNib() override;
  void start();

  os::ui::CGPoint circleCenter{0, 0};
  int64_t time = 1;
  std::optional<os::rx::Disposable> trigger;
  os::rx::PublishSubject<std::string> labelValueSubject;
  os::rx::PublishSubject<os::rx::Unit> finishedSubject;
  os::rx::DisposeBag disposeBag;
  float maxValue = 6.283185f;
  float progress = -1.5707963f;
  std::shared_ptr<os::ui::CAShapeLayer> progressLayer = os::ui::CAShapeLayer::layer();
  os::ui::CGFloat radius = 0;
  float step = 0;

 private:
  bool finishPending_ = false;

  void setupLayer();
  void updateArc();
  void tick();
};

}  // namespace app
