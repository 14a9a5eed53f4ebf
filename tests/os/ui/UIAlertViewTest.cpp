// The alert view: shown as an alert over the key window's top controller,
// reached by the test driver, its answer by button index; the runtime
// class other libraries look up by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/runtime/AlertView.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIAlertView.h"
#include "tests/os/ui/UiTestSupport.h"

namespace os::ui {
namespace {

// Keeps each answer in order and counts cancellations apart from clicks, so a test can tell the
// two callbacks from each other.
class RecordingAlertDelegate : public UIAlertViewDelegate {
 public:
  void alertViewClickedButtonAtIndex(UIAlertView&, int64_t index) override {
    clicked.push_back(index);
  }
  void alertViewCancel(UIAlertView&) override { ++cancelled; }
  std::vector<int64_t> clicked;
  int cancelled = 0;
};

class UIAlertViewTest : public testing::UiTest {
 protected:
  // Gives null both without a key window and when the top controller is something other than an
  // alert, so a null result means that no alert is showing.
  std::shared_ptr<UIAlertController> presentedAlert() const {
    auto window = UIWindow::keyWindow();
    return window ? std::dynamic_pointer_cast<UIAlertController>(window->topController()) : nullptr;
  }
};

TEST_F(UIAlertViewTest, ButtonIndexesFollowTheCancelButtonThenTheOthers) {
  auto delegate = std::make_shared<RecordingAlertDelegate>();
  struct Case {
    std::string tap;
    int64_t index;
  };
  // Each case gets its own window and alert but shares the delegate, whose clicks are therefore
  // cleared before the alert is shown.
  for (const Case& c : {Case{"Cancel", 0}, Case{"Send", 1}, Case{"Always Send", 2}}) {
    SCOPED_TRACE(c.tap);
    auto window = showWindow(std::make_shared<UIViewController>());
    TestDriver driver(window, time_.get());
    delegate->clicked.clear();
    auto alert = UIAlertView::make("Crash", "Send it?", delegate, "Cancel", {"Send"});
    // The new button goes last and its index is returned: Cancel is 0, Send is 1, so this one is
    // 2.
    EXPECT_EQ(alert->addButtonWithTitle("Always Send"), 2);
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_EQ(alert->numberOfButtons(), 3);
    alert->show();
    ASSERT_TRUE(alert->isVisible());
    auto shown = presentedAlert();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title(), "Crash");
    EXPECT_EQ(shown->message(), "Send it?");
    // An ASSERT, since the next line reads the first action and must not do so on an empty list.
    ASSERT_EQ(shown->actions().size(), 3u);
    EXPECT_EQ(shown->actions()[0]->style(), UIAlertActionStyle::Cancel);
    driver.tapAlertAction(c.tap);
    // Lets the dismissal finish before the checks that the alert has gone.
    driver.runUntilIdle();
    EXPECT_EQ(delegate->clicked, std::vector<int64_t>{c.index});
    EXPECT_FALSE(alert->isVisible());
    EXPECT_FALSE(presentedAlert());
  }
}

TEST_F(UIAlertViewTest, WithoutCancelButtonTheOthersStartAtZero) {
  auto delegate = std::make_shared<RecordingAlertDelegate>();
  auto window = showWindow(std::make_shared<UIViewController>());
  TestDriver driver(window, time_.get());
  // An empty optional means no cancel button. Its index is then -1, and the other titles count
  // from 0, so "Two" answers 1.
  auto alert = UIAlertView::make("Title", "", delegate, std::nullopt, {"One", "Two"});
  EXPECT_EQ(alert->cancelButtonIndex(), -1);
  alert->show();
  driver.tap("Two");
  EXPECT_EQ(delegate->clicked, std::vector<int64_t>{1});
}

// No window is shown here, so show() has nothing to present on. The delegate gets one cancel and
// no click, and a caller waiting for an answer isn't left hanging.
TEST_F(UIAlertViewTest, WithoutAKeyWindowNothingShowsAndTheDelegateIsToldCancel) {
  auto delegate = std::make_shared<RecordingAlertDelegate>();
  auto alert = UIAlertView::make("Title", "Message", delegate, "Cancel");
  alert->show();
  EXPECT_FALSE(alert->isVisible());
  EXPECT_EQ(delegate->cancelled, 1);
  EXPECT_TRUE(delegate->clicked.empty());
}

TEST_F(UIAlertViewTest, TheRuntimeClassShowsAnAlertAndReportsTheTappedIndex) {
  // Starts from an unregistered class whatever ran earlier in the process, which lets the test see
  // the lookup come up empty before registration and succeed after it.
  os::runtime::unregisterClass(os::runtime::kAlertViewClassName);
  EXPECT_FALSE(os::runtime::alertViewShowOperation());
  UIAlertView::registerRuntimeClasses();
  auto show = os::runtime::alertViewShowOperation();
  ASSERT_TRUE(show);
  auto window = showWindow(std::make_shared<UIViewController>());
  TestDriver driver(window, time_.get());
  std::vector<int64_t> answers;
  // The third argument is the cancel title and takes index 0; the list follows from 1, so "Always
  // Send" answers 2.
  show("Report", "A crash happened", "Don't Send", {"Send", "Always Send"},
       [&](int64_t index) { answers.push_back(index); });
  ASSERT_TRUE(presentedAlert());
  driver.tapAlertAction("Always Send");
  EXPECT_EQ(answers, std::vector<int64_t>{2});
  // Each call has its own callback. The answers end as 2 and 0, so the first one is not called
  // again.
  show("Report", "Again", "Don't Send", {"Send"}, [&](int64_t index) { answers.push_back(index); });
  driver.tapAlertAction("Don't Send");
  EXPECT_EQ(answers, (std::vector<int64_t>{2, 0}));
}

}  // namespace
}  // namespace os::ui
