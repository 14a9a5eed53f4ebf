// The script runner against a small screen of real controls (a wheel, a
// slider, a button that reacts only on its right side, a label), on the
// virtual clock: every mistake in a line is an error naming the line, and no
// line can hang the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/CirclePickerView/CirclePickerView.h"
#include "app/Headless/ScriptRunner.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/MotionSampleSource.h"
#include "os/foundation/Strings.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UISlider.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace app {
namespace {

// Counts taps, and only those in its rightmost 100 points, as the settings
// link rows react only near the screen's right edge.
class RightSideButton : public os::ui::UIView {
 public:
  using UIView::UIView;
  int taps = 0;
  void touchesBegan(const os::ui::UITouchSet& touches, os::ui::UIEvent*) override {
    if (touches.empty()) return;
    if (touches.front()->locationInView(sharedAs<UIView>()).x >= bounds().width() - 100) ++taps;
  }
};

class ScriptRunnerTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    os::device::MotionSampleSource::shared().reset();
    auto screen = std::make_shared<os::ui::UIView>(os::ui::CGRect{0, 0, 375, 667});
    showView(screen);
    picker = std::make_shared<CirclePickerView>(os::ui::CGRect{20, 40, 100, 100});
    picker->setAccessibilityIdentifier("wheel");
    picker->awakeFromNib();
    screen->addSubview(picker);
    slider = std::make_shared<os::ui::UISlider>(os::ui::CGRect{20, 200, 300, 30});
    slider->setAccessibilityIdentifier("slider");
    slider->setMinimumValue(1);
    slider->setMaximumValue(10);
    screen->addSubview(slider);
    button = std::make_shared<RightSideButton>(os::ui::CGRect{20, 300, 300, 60});
    button->setAccessibilityIdentifier("link");
    screen->addSubview(button);
    auto label = std::make_shared<os::ui::UILabel>(os::ui::CGRect{20, 400, 300, 30});
    label->setText("Hello");
    screen->addSubview(label);
  }

  // Runs the script; answers what it said on its error stream ("" when it
  // passed).
  std::string run(const std::string& script) {
    std::ostringstream out, errors;
    ScriptRunner runner(window, &time, out, errors);
    const bool ok = runner.run(script);
    EXPECT_EQ(ok, errors.str().empty()) << errors.str();
    return errors.str();
  }

  std::shared_ptr<CirclePickerView> picker;
  std::shared_ptr<os::ui::UISlider> slider;
  std::shared_ptr<RightSideButton> button;
};

TEST_F(ScriptRunnerTest, LinesSplitIntoWords) {
  using W = std::vector<std::string>;
  EXPECT_EQ(app::ScriptRunner::words("tap add"), (W{"tap", "add"}));
  EXPECT_EQ(app::ScriptRunner::words("  expect title \"My Alarms\"  # the list"),
            (W{"expect", "title", "My Alarms"}));
  EXPECT_EQ(app::ScriptRunner::words("expect title \"\""), (W{"expect", "title", ""}));
  EXPECT_EQ(app::ScriptRunner::words("tap circleButton#2"), (W{"tap", "circleButton#2"}));
  EXPECT_TRUE(app::ScriptRunner::words("# only a comment").empty());
  EXPECT_THROW(app::ScriptRunner::words("type name \"open"), std::runtime_error);
}

TEST_F(ScriptRunnerTest, MistakesAreErrorsNamingTheLine) {
  // A repeating timer is live, as in the app: a wait to "never" would not end.
  auto ticking = os::dispatch::Timer::scheduled(0.05, true, [](os::dispatch::Timer&) {});
  struct Case {
    const char* line;
    const char* error;
  };
  for (const Case& c : {
           Case{"wait inf", "\"inf\" is not a number"},
           Case{"wait 1e400", "\"1e400\" is not a number"},
           Case{"wait 1e300", "the virtual clock cannot advance by 1e+300 s"},
           Case{"wait -5", "\"-5\" is not a time (seconds, 0 or more)"},
           Case{"wait nan", "\"nan\" is not a number"},
           Case{"wait 0x10", "\"0x10\" is not a number"},
           Case{"wait", "usage: wait SECONDS"},
           Case{"wait 1 2", "usage: wait SECONDS"},
           Case{"motion nan 0 -1", "\"nan\" is not a number"},
           Case{"motion 0 0 -1 4", "usage: motion X Y Z"},
           Case{"expect hidden nothingCalledSo", "no view \"nothingCalledSo\""},
           Case{"expect visible nothingCalledSo", "no view \"nothingCalledSo\""},
           Case{"expect torch maybe", "expected on or off, not \"maybe\""},
           Case{"expect sound", "usage: expect sound on|off"},
           Case{"expect state ringing", "unknown alarm state \"ringing\""},
           Case{"expect colour red", "unknown expectation \"colour\""},
           Case{"pick wheel 42", "\"wheel\" has the rows 0 to 9, not 42"},
           Case{"pick wheel -1", "\"wheel\" has the rows 0 to 9, not -1"},
           Case{"pick wheel 2.5", "\"wheel\" has the rows 0 to 9, not 2.5"},
           Case{"pick slider 2", "\"slider\" is not a picker"},
           Case{"slide slider 11", "\"slider\" goes from 1 to 10, not 11"},
           Case{"swipe link left -20", "a swipe goes some points, not -20"},
           Case{"tap link at 400 10",
                "TestDriver: 400 10 is outside RightSideButton (300 x 60 points)"},
           Case{"tap link at 10", "usage: tap NAME [at X Y]"},
           Case{"tap link near 10 10", "usage: tap NAME [at X Y]"},
           Case{"within inf expect vibrated", "\"inf\" is not a number"},
           Case{"within 1 expect", "usage: within SECONDS expect WHAT ..."},
           Case{"within 5 expect torch maybe", "expected on or off, not \"maybe\""},
           Case{"dance", "unknown command \"dance\""},
       }) {
    const double before = os::dispatch::uptime();
    const std::string said = run(std::string("wait 0\n") + c.line + "\nwait 1\n");
    EXPECT_EQ(said, std::string("line 2: ") + c.error + "\n  " + c.line + "\n") << c.line;
    EXPECT_EQ(os::dispatch::uptime(), before) << c.line << ": nothing ran after it";
  }
  EXPECT_EQ(picker->selectedRowInComponent(0), 0) << "no wheel turned";
  EXPECT_FLOAT_EQ(slider->value(), 1.0f) << "no thumb moved";
  ticking->invalidate();
}

TEST_F(ScriptRunnerTest, GoodLinesStillPass) {
  EXPECT_EQ(run("wait 0.5\n"
                "pick wheel 9\n"
                "slide slider 10\n"
                "expect visible wheel\n"
                "expect text Hello Hello\n"
                "expect torch off\n"
                "motion 0.5 0 -1\n"
                "within 0 expect state disarmed\n"),
            "");
  EXPECT_EQ(picker->selectedRowInComponent(0), 9);
  EXPECT_FLOAT_EQ(slider->value(), 10.0f);
  EXPECT_DOUBLE_EQ(os::device::MotionSampleSource::shared().currentSample().acceleration.x, 0.5);
}

// The centre of the button is on its dead side; a tap at a point reaches
// the side that reacts.
TEST_F(ScriptRunnerTest, TapAtAPointOfTheView) {
  EXPECT_EQ(run("tap link\n"), "");
  EXPECT_EQ(button->taps, 0);
  EXPECT_EQ(run("tap link at 280 30\n"), "");
  EXPECT_EQ(button->taps, 1);
  EXPECT_EQ(run("tap link at 20.5 5\n"), "");
  EXPECT_EQ(button->taps, 1);
}

TEST_F(ScriptRunnerTest, AFileThatIsNoScriptIsRefused) {
  morvi_test::ScopedTempDir dir("script runner");
  std::ostringstream out, errors;
  ScriptRunner runner(window, &time, out, errors);
  EXPECT_FALSE(runner.runFile(dir.path().string()));
  EXPECT_EQ(errors.str(), dir.path().string() + ": is a folder, not a script\n");
  errors.str("");
  EXPECT_FALSE(runner.runFile((dir.path() / "missing.morvi").string()));
  EXPECT_EQ(errors.str(), (dir.path() / "missing.morvi").string() +
                              ": cannot be read: No such file or directory\n");
}

// Every line the runner writes is one line of text without a raw control
// character, whatever the script line, a name in it or a path holds: ESC,
// a newline, U+0085, U+2028 and a backslash come out escaped (a backslash
// doubled), so a folder named with the four characters \x0a reads apart from
// one named with a newline.
TEST_F(ScriptRunnerTest, ItsLinesEscapeWhatTheScriptAndPathsHold) {
  morvi_test::ScopedTempDir dir("script runner lines");
  struct Case {
    std::string name;  // bytes
    std::string said;  // as the line shows them
  };
  const std::vector<Case> names{
      {"red\x1B[31m", "red\\x1b[31m"},
      {"two\nlines", "two\\x0alines"},
      {"two\\x0alines", "two\\\\x0alines"},
      {"next\xC2\x85line", "next\\xc2\\x85line"},
      {"both\x1B[2J\xC2\x85", "both\\x1b[2J\\xc2\\x85"},
      {"sep\xE2\x80\xA8"
       "arated",
       "sep\\xe2\\x80\\xa8arated"},
  };
  auto noRawControl = [](const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') continue;  // only the ends of the runner's own lines
      if (c < 0x20 || c == 0x7F) return false;
      if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
        return false;
      if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
        return false;
    }
    return true;
  };
  const std::string base = os::Strings::escapingStrayBytes(dir.path().string());
  std::vector<std::string> said;
  for (const Case& c : names) {
    // A failing script line: its error and the line itself (a newline
    // ends a line, so no line holds one).
    if (c.name.find('\n') == std::string::npos) {
      std::string errors = run("wait 0\ntap \"" + c.name + "\"\n");
      EXPECT_EQ(errors, "line 2: no view \"" + c.said + "\"\n  tap \"" + c.said + "\"\n");
      EXPECT_TRUE(noRawControl(errors)) << errors;
      said.push_back(errors);
    }

    // A folder given as a script, and a script that is not there.
    const auto folder = dir.path() / c.name;
    std::filesystem::create_directories(folder);
    std::ostringstream out, refused;
    ScriptRunner runner(window, &time, out, refused);
    EXPECT_FALSE(runner.runFile(folder.string()));
    EXPECT_FALSE(runner.runFile((folder / (c.name + ".morvi")).string()));
    EXPECT_EQ(refused.str(), base + "/" + c.said + ": is a folder, not a script\n" + base + "/" +
                                 c.said + "/" + c.said +
                                 ".morvi: cannot be read: No such file or directory\n");
    EXPECT_TRUE(noRawControl(refused.str())) << refused.str();
    said.push_back(refused.str());
  }
  // Each name gives lines of its own: the newline and its look-alike differ.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(std::unique(said.begin(), said.end()), said.end());

  // The view tree: one line a view, whatever a label's text holds.
  auto label = std::make_shared<os::ui::UILabel>(os::ui::CGRect{20, 500, 300, 30});
  label->setText("one\ntwo\xC2\x85three\\x0a");
  button->superview()->addSubview(label);
  std::ostringstream out, errors;
  ScriptRunner runner(window, &time, out, errors);
  ASSERT_TRUE(runner.run("dump\n")) << errors.str();
  EXPECT_NE(out.str().find(" text=\"one\\x0atwo\\xc2\\x85three\\\\x0a\"\n"), std::string::npos)
      << out.str();
  EXPECT_TRUE(noRawControl(out.str())) << out.str();
}

}  // namespace
}  // namespace app
