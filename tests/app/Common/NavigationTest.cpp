#include <gtest/gtest.h>

#include "app/Common/Navigation.h"
#include "os/ui/UINavigationController.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIColor;

// Stands for a screen that is built elsewhere: it only remembers which
// destination it is, and shows a colour of its own.
class StandInScreen : public os::ui::UIViewController {
 public:
  StandInScreen(Screen which, UIColor color) : which(which), color(color) {}
  void viewDidLoad() override { view()->setBackgroundColor(color); }
  Screen which;
  UIColor color;
};

// SetUp and TearDown both walk this list. A destination missing from it would have no factory
// here, and a push to it would do nothing.
const Screen kAllScreens[] = {Screen::alarmsList,  Screen::creatingAlarm, Screen::settings,
                              Screen::arming,      Screen::armed,         Screen::action,
                              Screen::sensitivity, Screen::timers};

class NavigationTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (Screen s : kAllScreens)
      Navigation::registerScreen(
          s, [s] { return std::make_shared<StandInScreen>(s, UIColor::blueColor()); });
    // Red, while the registered factories make blue screens, so a pixel tells the first screen
    // from the one that replaces it.
    first = std::make_shared<StandInScreen>(Screen::alarmsList, UIColor::redColor());
    nav = std::make_shared<os::ui::UINavigationController>(first);
    showController(nav);
  }
  void TearDown() override {
    // A null factory unregisters the destination; isRegistered is false afterwards.
    for (Screen s : kAllScreens) Navigation::registerScreen(s, nullptr);
  }

  std::shared_ptr<StandInScreen> top() {
    // The cast gives null when the controller on top is of another type.
    return std::dynamic_pointer_cast<StandInScreen>(nav->topViewController());
  }
  const std::vector<os::ui::CAAnimationPtr>& transitions() {
    // A reference to the layer's own list, not a copy: take its size before a move to compare it
    // with the size after.
    return nav->view()->layer()->addedAnimations();
  }

  std::shared_ptr<StandInScreen> first;
  std::shared_ptr<os::ui::UINavigationController> nav;
};

TEST_F(NavigationTest, EveryMoveOfTheAppPushesANewScreenWithItsTransition) {
  struct Move {
    Screen to;
    TransitionKind kind;
    const char* type;  // nullptr: no transition
    const char* subtype;
  };
  // One continuous walk that starts on the list, each row leaving from the screen the row before
  // arrived at. The kind belongs to the pair of screens and not to the destination: creatingAlarm
  // is reached forward from the list but backward from timers.
  const Move moves[] = {
      {Screen::creatingAlarm, TransitionKind::forward, "moveIn", "fromRight"},  // list -> editor
      {Screen::alarmsList, TransitionKind::backward, "reveal", "fromLeft"},     // editor -> list
      {Screen::settings, TransitionKind::backward, "reveal", "fromLeft"},       // list -> settings
      {Screen::alarmsList, TransitionKind::forward, "moveIn", "fromRight"},     // settings -> list
      {Screen::creatingAlarm, TransitionKind::forward, "moveIn", "fromRight"},  // list -> editor
      {Screen::timers, TransitionKind::forward, "moveIn", "fromRight"},         // editor -> timers
      {Screen::creatingAlarm, TransitionKind::backward, "reveal", "fromLeft"},  // timers -> editor
      {Screen::sensitivity, TransitionKind::forward, "moveIn",
       "fromRight"},  // editor -> sensitivity
      {Screen::creatingAlarm, TransitionKind::backward, "reveal",
       "fromLeft"},                                                      // sensitivity -> editor
      {Screen::action, TransitionKind::forward, "moveIn", "fromRight"},  // editor -> action
      {Screen::creatingAlarm, TransitionKind::backward, "reveal", "fromLeft"},  // action -> editor
      {Screen::alarmsList, TransitionKind::backward, "reveal", "fromLeft"},     // editor -> list
      {Screen::arming, TransitionKind::forward, "moveIn", "fromRight"},         // list -> arming
      {Screen::alarmsList, TransitionKind::backward, "reveal", "fromLeft"},     // arming -> list
      {Screen::arming, TransitionKind::forward, "moveIn", "fromRight"},         // list -> arming
      {Screen::armed, TransitionKind::plain, nullptr, nullptr},       // countdown finished
      {Screen::alarmsList, TransitionKind::plain, nullptr, nullptr},  // PIN accepted
  };
  for (const auto& move : moves) {
    // Asked for anew on each pass, because every move replaces the screen that was on top.
    auto moving = top();
    const size_t added = transitions().size();
    Navigation::pushScreen(moving, move.kind, move.to);

    auto arrived = top();
    ASSERT_TRUE(arrived);
    EXPECT_NE(arrived, moving) << "a new instance";
    EXPECT_EQ(arrived->which, move.to);
    EXPECT_EQ(nav->viewControllers().size(), 1u) << "nothing left to go back to";
    if (!move.type) {
      // A plain move swaps the screens without adding an animation, so the count stays as it was.
      EXPECT_EQ(transitions().size(), added) << Navigation::screenName(move.to);
      continue;
    }
    // Has to stop the test on failure, since back() on an empty list is undefined.
    ASSERT_EQ(transitions().size(), added + 1) << Navigation::screenName(move.to);
    auto t = std::dynamic_pointer_cast<os::ui::CATransition>(transitions().back());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type(), move.type);
    EXPECT_EQ(t->subtype(), move.subtype);
    EXPECT_DOUBLE_EQ(t->duration(), 0.3);
    ASSERT_TRUE(t->timingFunction());
    EXPECT_EQ(t->timingFunction()->name(), os::ui::kCAMediaTimingFunctionEaseInEaseOut);
    // Exactly the transition's duration, so the next row starts with no animation running.
    time.advance(0.3);
    EXPECT_TRUE(nav->view()->layer()->animationKeys().empty()) << "the transition ran out";
  }
}

TEST_F(NavigationTest, MovesThatCannotHappenDoNothing) {
  // A screen outside any navigation controller.
  auto loose = std::make_shared<StandInScreen>(Screen::settings, UIColor::greenColor());
  Navigation::pushScreen(loose, TransitionKind::forward, Screen::alarmsList);
  // A destination nobody registered.
  Navigation::registerScreen(Screen::timers, nullptr);
  EXPECT_FALSE(Navigation::isRegistered(Screen::timers));
  // The sender is on screen and could move; only the destination is lacking.
  Navigation::pushScreen(first, TransitionKind::forward, Screen::timers);
  // A screen held weakly that has gone.
  std::weak_ptr<os::ui::UIViewController> gone;
  {
    // The only owner, so the end of the block frees the screen and leaves the weak pointer
    // expired.
    auto temporary = std::make_shared<StandInScreen>(Screen::arming, UIColor::greenColor());
    gone = temporary;
  }
  Navigation::pushScreenIfAlive(gone, TransitionKind::forward, Screen::alarmsList);

  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // A move that did happen would also leave one controller on the stack, so it is this check that
  // shows that none of the three forward moves took place.
  EXPECT_TRUE(transitions().empty());
}

TEST_F(NavigationTest, ScreensLeftBehindAreReleased) {
  // list -> arming -> armed -> list: only the new list remains, and the
  // screens it left are freed.
  std::weak_ptr<os::ui::UIViewController> firstGone = first;
  Navigation::pushScreen(first, TransitionKind::forward, Screen::arming);
  // The fixture holds a strong reference of its own; without this reset firstGone could not
  // expire.
  first.reset();
  // Held weakly, so that the test itself does not keep alive the screen whose release it checks.
  std::weak_ptr<StandInScreen> arming = top();
  // The pointer from lock() is a temporary that lasts until the whole call has returned, so the
  // screen is alive during the move and is not held by the test after it.
  Navigation::pushScreenIfAlive(std::weak_ptr<os::ui::UIViewController>(arming.lock()),
                                TransitionKind::plain, Screen::armed);
  std::weak_ptr<StandInScreen> armed = top();
  Navigation::pushScreen(armed.lock(), TransitionKind::plain, Screen::alarmsList);
  const auto& stack = nav->viewControllers();
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(top()->which, Screen::alarmsList);
  // Lets the 0.3 second transition of the first, forward move run out before the screens are
  // expected to be gone.
  time.advance(1);
  EXPECT_TRUE(firstGone.expired());
  EXPECT_TRUE(arming.expired());
  EXPECT_TRUE(armed.expired());
}

TEST_F(NavigationTest, ForwardMovesInFromTheRightAndBackwardRevealsFromTheLeft) {
  // Set on the class, so it applies beyond this test's objects; the last line switches it off
  // again.
  os::ui::Renderer::enableTransitionSnapshots(true);
  // One point near each side: half way through, the edge between the two screens lies between
  // them, so each shows a different screen.
  const os::ui::CGPoint left{40, 400}, right{335, 400};

  // Forward: the new (blue) screen slides in from the right over the old (red).
  Navigation::pushScreen(first, TransitionKind::forward, Screen::settings);
  time.advance(0.15);  // half way (ease-in-ease-out is symmetric)
  EXPECT_TRUE(testing::colorNear(colorAt(left), UIColor::redColor()));
  EXPECT_TRUE(testing::colorNear(colorAt(right), UIColor::blueColor()));
  driver->savePNG(testing::outputPath("navigation_forward_half.png"));
  time.advance(0.15);
  // The left side is the last part the incoming screen covers, so blue here means that the move is
  // complete.
  EXPECT_TRUE(testing::colorNear(colorAt(left), UIColor::blueColor()));

  // Backward: the old screen moves away to the right, revealing the new one.
  Navigation::registerScreen(Screen::alarmsList, [] {
    // Green, because the screen being left is itself blue. Registering again replaces the factory
    // from SetUp.
    return std::make_shared<StandInScreen>(Screen::alarmsList, UIColor::greenColor());
  });
  Navigation::pushScreen(top(), TransitionKind::backward, Screen::alarmsList);
  time.advance(0.15);
  // The reverse of the forward case: the new screen lies underneath and shows first on the left,
  // while the old one still covers the right.
  EXPECT_TRUE(testing::colorNear(colorAt(left), UIColor::greenColor()));
  EXPECT_TRUE(testing::colorNear(colorAt(right), UIColor::blueColor()));
  time.advance(0.15);
  EXPECT_TRUE(testing::colorNear(colorAt(right), UIColor::greenColor()));
  os::ui::Renderer::enableTransitionSnapshots(false);
}

}  // namespace
}  // namespace app
