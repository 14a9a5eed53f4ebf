/*
 * Checks the ring countdown, which moves its progress on every 0.01 s by a step derived from the
 * arm delay, publishes a label for each move and then signals its end. make() writes the delay
 * into the shared active alarm before it builds the view, because the view takes its time from
 * there. The labels and the end count belong to the fixture and not to a view, so tests that build
 * several views clear them in between.
 */
#include "CoreTestSupport.h"
#include "app/core/CircleProgress.h"

namespace app {
namespace {

class CircleProgressTest : public testing::CoreTest {
 protected:
  std::shared_ptr<CircleProgress> make(std::optional<int64_t> armDelay) {
    AlarmsData::shared()->activeAlarm.armDelay = armDelay;
    auto view = std::make_shared<CircleProgress>(os::ui::CGRect{0, 0, 200, 200});
    view->labelValueSubject.subscribe([this](const std::string& s) { labels.push_back(s); })
        .disposed(bag);
    view->finishedSubject.subscribe([this](const os::rx::Unit&) { ++finished; }).disposed(bag);
    return view;
  }
  // Ticks (of 0.01 s) until the countdown finished, or -1 within `limit`.
  int ticksToFinish(int limit) {
    // Counting starts at 1, so the answer is the tick on which the end arrived. The finished count
    // must be 0 on entry, or the first tick is reported.
    for (int i = 1; i <= limit; ++i) {
      vt_.advance(0.01);
      if (finished) return i;
    }
    return -1;
  }

  std::vector<std::string> labels;
  int finished = 0;
  os::rx::DisposeBag bag;
};

TEST_F(CircleProgressTest, CountdownLengthFollowsTheArmDelay) {
  struct Case {
    std::optional<int64_t> armDelay;
    int ticks;
  };
  // The progress runs from -pi/2 to 2 pi, a turn and a quarter, while a step is a full turn
  // divided by 100 ticks per second of delay. A delay of 1 thus needs 125 increments and one more
  // tick to end, 126 in all; 2 gives 250 + 1 and 5 gives 625 + 1. A missing delay counts as 1.
  for (const Case& c : {Case{1, 126}, Case{std::nullopt, 126}, Case{2, 251}, Case{5, 626}}) {
    labels.clear();
    finished = 0;
    auto view = make(c.armDelay);
    view->start();
    EXPECT_EQ(ticksToFinish(1000), c.ticks) << c.armDelay.value_or(-1);
    EXPECT_EQ(int(labels.size()), c.ticks - 1) << "one label per increment, none at the end";
    vt_.advance(1);
    EXPECT_EQ(finished, 1) << "the tick sequence ends with the countdown";
  }
}

TEST_F(CircleProgressTest, StepAndRingGeometry) {
  auto view = make(5);
  EXPECT_EQ(view->time, 5);
  EXPECT_DOUBLE_EQ(view->radius, 100);
  EXPECT_DOUBLE_EQ(view->circleCenter.x, 100);
  ASSERT_EQ(view->layer()->sublayers().size(), 1u);
  EXPECT_EQ(view->layer()->sublayers()[0], view->progressLayer);
  EXPECT_EQ(view->progressLayer->lineWidth(), 20.0);
  EXPECT_EQ(view->progressLayer->lineCap(), "round");
  EXPECT_EQ(view->progressLayer->strokeColor(), os::ui::UIColor::rgb(245, 166, 35, 1));
  view->start();
  // A full turn over 5 * 100 ticks: 6.2831853 / 500 = 0.01256637.
  EXPECT_FLOAT_EQ(view->step, 0.01256637f);
  vt_.advance(0.01);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0], floatDescription(-1.5707963f + 0.01256637f));
  const auto& path = view->progressLayer->path();
  ASSERT_TRUE(path);
  ASSERT_EQ(path->elements.size(), 1u);
  EXPECT_EQ(path->elements[0].kind, os::ui::CGPathElement::Arc);
  // The start angle is a single-precision number widened to double, about 0.00000008 away from
  // -pi/2, so the exact double of -pi/2 would not pass this comparison.
  EXPECT_DOUBLE_EQ(path->elements[0].startAngle, -1.570796251296997);
  EXPECT_DOUBLE_EQ(path->elements[0].endAngle, double(view->progress));
}

TEST_F(CircleProgressTest, RestartCarriesOnAndStartAfterTheEndFinishesAtOnce) {
  auto view = make(1);
  view->start();
  vt_.advance(0.5);
  view->start();  // replaces the running sequence: still one tick per 0.01 s
  // The second start keeps the progress made: 50 ticks before it and 76 after it add up to the
  // usual 126.
  EXPECT_EQ(ticksToFinish(200), 76);
  EXPECT_EQ(labels.size(), 125u);
  view->start();
  // The progress already stands at its end, so the first tick of the new sequence finishes again
  // without adding a label.
  vt_.advance(0.01);
  EXPECT_EQ(finished, 2);
}

TEST_F(CircleProgressTest, ZeroOrNegativeDelayEndsAtOnce) {
  for (int64_t delay : {0, -3}) {
    finished = 0;
    labels.clear();
    auto view = make(delay);
    const double startedAt = os::dispatch::uptime();
    view->start();
    EXPECT_EQ(finished, 0) << "the caller finishes its own steps first";
    EXPECT_FLOAT_EQ(view->progress, view->maxValue) << "the ring is closed";
    view->start();  // a second start before the end gives no second end
    // The end is queued and not delivered inside start(), so the queue has to be drained; the
    // clock must not move while that happens.
    vt_.runUntilIdle();
    EXPECT_EQ(finished, 1) << delay;
    EXPECT_EQ(os::dispatch::uptime(), startedAt) << "no time passed";
    EXPECT_TRUE(labels.empty());
    EXPECT_LT(vt_.nextDeadline(), 0) << "no tick sequence runs";
    view->start();  // after the end, a start ends again
    vt_.runUntilIdle();
    EXPECT_EQ(finished, 2);
  }
}

TEST_F(CircleProgressTest, TicksStopWhenTheViewIsGone) {
  auto view = make(1);
  view->start();
  vt_.advance(0.1);
  EXPECT_EQ(labels.size(), 10u);
  // Releases the only owner in mid-countdown, after 10 of 126 ticks; the tick sequence must not
  // keep the view alive.
  view.reset();
  vt_.advance(2);
  EXPECT_EQ(labels.size(), 10u);
  EXPECT_EQ(finished, 0);
  EXPECT_LT(vt_.nextDeadline(), 0) << "nothing left on the clock";
}

}  // namespace
}  // namespace app
