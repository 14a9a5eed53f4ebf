#include "app/Headless/ScriptRunner.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/Alarm.h"
#include "os/device/AVAudioPlayer.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/MotionSampleSource.h"
#include "os/foundation/Application.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIPickerView.h"
#include "os/ui/UISlider.h"
#include "os/ui/UITextField.h"

namespace app {

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

double number(const std::string& text) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  fail("\"" + text + "\" is not a number");
}

void need(const std::vector<std::string>& w, size_t count, const char* usage) {
  if (w.size() < count) fail(std::string("usage: ") + usage);
}

std::string textOf(const std::shared_ptr<os::ui::UIView>& v) {
  if (auto label = std::dynamic_pointer_cast<os::ui::UILabel>(v)) {
    if (label->attributedText()) return label->attributedText()->string();
    return label->text().value_or("");
  }
  if (auto field = std::dynamic_pointer_cast<os::ui::UITextField>(v)) return field->text();
  if (auto button = std::dynamic_pointer_cast<os::ui::UIButton>(v))
    return button->currentTitle().value_or("");
  fail(v->className() + " has no text");
}

}  // namespace

ScriptRunner::ScriptRunner(std::shared_ptr<os::ui::UIWindow> window,
                           os::dispatch::VirtualTime* time, std::ostream& out, std::ostream& errors)
    : window_(window), time_(time), driver_(window, time), out_(out), errors_(errors) {}

std::vector<std::string> ScriptRunner::words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"')
        quoted = false;
      else
        cur += c;
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == '#' && !any && cur.empty()) {
      break;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (any || !cur.empty()) w.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (quoted) fail("a quote is not closed");
  if (any || !cur.empty()) w.push_back(cur);
  return w;
}

bool ScriptRunner::runFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    errors_ << path << ": cannot be read\n";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return run(text.str());
}

bool ScriptRunner::run(const std::string& scriptText) {
  std::istringstream in(scriptText);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      const auto w = words(line);
      if (w.empty()) continue;
      execute(w);
    } catch (const std::exception& e) {
      errors_ << "line " << number << ": " << e.what() << "\n  " << line << "\n";
      return false;
    }
  }
  return true;
}

std::shared_ptr<os::ui::UIView> ScriptRunner::find(const std::string& name) const {
  const auto hash = name.rfind('#');
  if (hash != std::string::npos && hash + 1 < name.size() &&
      name.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
    const auto all = driver_.findAll(name.substr(0, hash));
    const size_t index = std::stoul(name.substr(hash + 1));
    if (index >= all.size())
      fail("no view \"" + name + "\" (" + std::to_string(all.size()) + " found)");
    return all[index];
  }
  auto v = driver_.find(name);
  if (!v) fail("no view \"" + name + "\"");
  return v;
}

std::string ScriptRunner::currentTitle() const {
  auto top = window_->topController();
  if (auto nav = std::dynamic_pointer_cast<os::ui::UINavigationController>(top))
    top = nav->topViewController();
  if (auto alert = std::dynamic_pointer_cast<os::ui::UIAlertController>(top))
    return alert->title().value_or("");
  return top && top->title() ? *top->title() : "";
}

void ScriptRunner::execute(const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  if (cmd == "wait") {
    need(w, 2, "wait SECONDS");
    driver_.advance(number(w[1]));
  } else if (cmd == "tap") {
    need(w, 2, "tap NAME");
    driver_.tap(find(w[1]));
    driver_.runUntilIdle();
  } else if (cmd == "type") {
    need(w, 3, "type NAME TEXT");
    auto field = std::dynamic_pointer_cast<os::ui::UITextField>(find(w[1]));
    if (!field) fail("\"" + w[1] + "\" is not a text field");
    driver_.tap(field);
    const size_t length = field->text().size();
    for (size_t i = 0; i < length; i++) field->deleteBackward();
    driver_.typeText(field, w[2] + "\n");
    driver_.runUntilIdle();
  } else if (cmd == "slide") {
    need(w, 3, "slide NAME VALUE");
    auto slider = std::dynamic_pointer_cast<os::ui::UISlider>(find(w[1]));
    if (!slider) fail("\"" + w[1] + "\" is not a slider");
    driver_.slide(slider, float(number(w[2])));
    driver_.runUntilIdle();
  } else if (cmd == "pick") {
    need(w, 3, "pick NAME ROW");
    auto picker = std::dynamic_pointer_cast<os::ui::UIPickerView>(find(w[1]));
    if (!picker) fail("\"" + w[1] + "\" is not a picker");
    driver_.pickRow(picker, long(number(w[2])));
    driver_.runUntilIdle();
  } else if (cmd == "swipe") {
    need(w, 3, "swipe NAME left|right|up|down [DISTANCE]");
    using os::ui::SwipeDirection;
    SwipeDirection dir;
    if (w[2] == "left")
      dir = SwipeDirection::Left;
    else if (w[2] == "right")
      dir = SwipeDirection::Right;
    else if (w[2] == "up")
      dir = SwipeDirection::Up;
    else if (w[2] == "down")
      dir = SwipeDirection::Down;
    else
      fail("unknown direction \"" + w[2] + "\"");
    driver_.swipe(find(w[1]), dir, w.size() > 3 ? number(w[3]) : 200);
    driver_.runUntilIdle();
  } else if (cmd == "alert") {
    need(w, 2, "alert TITLE");
    driver_.tapAlertAction(w[1]);
    driver_.runUntilIdle();
  } else if (cmd == "motion") {
    need(w, 4, "motion X Y Z");
    os::device::MotionSampleSource::shared().setLiveAcceleration(number(w[1]), number(w[2]),
                                                                 number(w[3]));
  } else if (cmd == "motion-file") {
    need(w, 2, "motion-file FILE");
    os::ErrorPtr error;
    auto recording = os::device::MotionRecording::readCSV(w[1], &error);
    if (!recording) fail("cannot read the motion file " + w[1]);
    os::device::MotionSampleSource::shared().play(std::move(*recording));
  } else if (cmd == "app") {
    need(w, 2, "app resign|background|foreground|active");
    auto app = os::ui::UIApplication::sharedApplication();
    using S = os::ApplicationState;
    if (w[1] == "resign")
      app->setApplicationState(S::Inactive);
    else if (w[1] == "background")
      app->setApplicationState(S::Background);
    else if (w[1] == "foreground")
      app->setApplicationState(S::Inactive);
    else if (w[1] == "active")
      app->setApplicationState(S::Active);
    else
      fail("unknown application event \"" + w[1] + "\"");
    driver_.runUntilIdle();
  } else if (cmd == "within") {
    need(w, 3, "within SECONDS expect WHAT ...");
    if (w[2] != "expect") fail("within takes an expect command");
    const double cap = number(w[1]);
    const std::vector<std::string> expectation(w.begin() + 2, w.end());
    // Real I/O (the database, downloads) answers in real time: the
    // expectation is tried again, the virtual clock moving along with the
    // real one, until it holds or the time is up.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    for (;;) {
      try {
        execute(expectation);
        return;
      } catch (const std::runtime_error&) {
        if (std::chrono::duration<double>(Clock::now() - start).count() >= cap) throw;
      }
      os::dispatch::waitUntil([] { return false; }, 0.05);
      const auto now = Clock::now();
      driver_.advance(std::chrono::duration<double>(now - last).count());
      last = now;
    }
  } else if (cmd == "expect") {
    need(w, 2, "expect WHAT ...");
    const std::string& what = w[1];
    if (what != "vibrated") need(w, 3, "expect WHAT VALUE");
    if (what == "title") {
      if (currentTitle() != w[2])
        fail("the title is \"" + currentTitle() + "\", not \"" + w[2] + "\"");
    } else if (what == "visible" || what == "hidden") {
      auto v = driver_.find(w[2]);
      if (w[2].find('#') != std::string::npos) v = find(w[2]);
      window_->layoutIfNeeded();
      const bool shown = v && os::ui::TestDriver::isShown(*v) && v->window() == window_;
      if (shown != (what == "visible"))
        fail("\"" + w[2] + "\" is " + (shown ? "visible" : "not visible"));
    } else if (what == "text") {
      need(w, 4, "expect text NAME TEXT");
      const std::string text = textOf(find(w[2]));
      if (text != w[3])
        fail("the text of \"" + w[2] + "\" is \"" + text + "\", not \"" + w[3] + "\"");
    } else if (what == "state") {
      const std::string state(rawValue(alarmState()));
      if (state != w[2]) fail("the alarm state is " + state + ", not " + w[2]);
    } else if (what == "torch" || what == "sound") {
      const bool on = what == "torch" ? os::device::AVCaptureDevice::isTorchLit()
                                      : os::device::AVAudioPlayer::anyPlaying();
      if (on != (w[2] == "on")) fail("the " + what + " is " + (on ? "on" : "off"));
    } else if (what == "vibrated") {
      if (os::device::Vibration::count() == 0) fail("the phone has not vibrated");
    } else {
      fail("unknown expectation \"" + what + "\"");
    }
  } else if (cmd == "png") {
    need(w, 2, "png FILE");
    driver_.runUntilIdle();
    if (!driver_.savePNG(w[1])) fail("cannot write " + w[1]);
  } else if (cmd == "dump") {
    out_ << driver_.dump();
  } else {
    fail("unknown command \"" + cmd + "\"");
  }
}

}  // namespace app
