/*
 * Draws the countdown as an arc whose end angle is progress. start() sets the step and a repeating
 * interval, and each tick() adds the step, redraws and emits the angle, or finishes once maxValue
 * is reached. progress is not reset, which is why a second start carries on from where the arc
 * stands.
 */
#include "app/core/CircleProgress.h"

#include "app/core/AlarmsData.h"
#include "app/core/Styling.h"
#include "os/ui/UIBezierPath.h"
#include "os/ui/UINib.h"

namespace app {
namespace {
constexpr float kStartAngle = -1.5707963f;
// Radians per tick for a delay of 1 s, 2 pi / 100. start() divides it by the delay, so 5 s gives
// about 0.012566.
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
  // The stroke is centred on the path: a height of 200 gives radius 100, and the 20-wide line
  // covers 90 to 110 from the centre.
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
  // A delay of zero would make the step infinite, and a negative one would move the angle away
  // from maxValue, so the countdown would not finish.
  if (time > 0) {
    step = kStepPerSecond / float(time);
  } else {
    // Nothing to count down: the first tick ends it.
    step = 0;
    progress = maxValue;
    updateArc();
  }
  // Without this the old interval would keep calling tick() too, and the arc would grow at double
  // speed.
  if (trigger) trigger->dispose();
  std::weak_ptr<CircleProgress> weak = sharedAs<CircleProgress>();
  trigger = os::rx::Observable<int64_t>::interval(kTickPeriod, os::rx::MainScheduler::instance)
                .subscribe([weak](const int64_t&) {
                  if (auto self = weak.lock()) self->tick();
                });
}

void CircleProgress::tick() {
  // Tested before the step is added, so the tick that reaches maxValue still draws and emits its
  // text, and the next one finishes.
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
