#include "app/core/CircleProgress.h"

#include "app/core/AlarmsData.h"
#include "app/core/Styling.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/UIBezierPath.h"
#include "os/ui/UINib.h"

namespace app {
namespace {
constexpr float kStartAngle = -1.5707963f;
constexpr float kStepPerSecond = 0.06283185f;
constexpr double kTickPeriod = 0.01;
constexpr os::ui::CGFloat kLineWidth = 20.0;

int64_t armDelayOfActiveAlarm() {
  return AlarmsData::shared()->activeAlarm.armDelay.value_or(1);
}
}  // namespace

CircleProgress::CircleProgress() : time(armDelayOfActiveAlarm()) {}

CircleProgress::CircleProgress(const os::ui::CGRect& frame)
    : os::ui::UIView(frame), time(armDelayOfActiveAlarm()) {
  setupLayer();
}

CircleProgress::~CircleProgress() {
  if (trigger) trigger->dispose();
}

void CircleProgress::registerInterfaceClass() {
  os::ui::UINib::registerClass<CircleProgress>("CircleProgress");
}

void CircleProgress::awakeFromNib() {
  setupLayer();
}

void CircleProgress::setupLayer() {
  setBackgroundColor(os::ui::UIColor::clearColor());
  radius = frame().size.height * 0.5;
  circleCenter = {bounds().size.width * 0.5, bounds().size.height * 0.5};
  progressLayer->setStrokeColor(styling::accentOrange());
  progressLayer->setFillColor(os::ui::UIColor::clearColor());
  progressLayer->setLineWidth(kLineWidth);
  progressLayer->setLineCap(os::ui::kCALineCapRound);
  layer()->addSublayer(progressLayer);
  updateArc();
}

void CircleProgress::updateArc() {
  auto path = os::ui::UIBezierPath::bezierPathWithArcCenter(
      circleCenter, radius, double(kStartAngle), double(progress), true);
  progressLayer->setPath(path->CGPath());
}

void CircleProgress::start() {
  if (trigger) trigger->dispose();
  trigger.reset();
  std::weak_ptr<CircleProgress> weak = sharedAs<CircleProgress>();
  if (time <= 0) {
    // Nothing to count down: the ring closes and the countdown ends now. The
    // end is announced from the main queue, right after the caller's own
    // steps (the arming screen still records that arming began after starting
    // the ring), not a tick later.
    step = 0;
    progress = maxValue;
    updateArc();
    if (finishPending_) return;
    finishPending_ = true;
    os::dispatch::asyncMain([weak] {
      if (auto self = weak.lock()) {
        self->finishPending_ = false;
        self->finishedSubject.onNext({});
      }
    });
    return;
  }
  step = kStepPerSecond / float(time);
  trigger = os::rx::Observable<int64_t>::interval(kTickPeriod, os::rx::MainScheduler::instance)
                .subscribe([weak](const int64_t&) {
                  if (auto self = weak.lock()) self->tick();
                });
}

void CircleProgress::tick() {
  if (progress < maxValue) {
    progress += step;
    updateArc();
    labelValueSubject.onNext(floatDescription(progress));
  } else {
    finishedSubject.onNext({});
    if (trigger) trigger->dispose();
  }
}

}  // namespace app
