#include "app/Headless/ScriptRunner.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "app/core/Alarm.h"
#include "auth/FIRAuth.h"
#include "os/device/AVAudioPlayer.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/MotionSampleSource.h"
#include "os/foundation/Application.h"
#include "os/foundation/Strings.h"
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

// The app is not (yet) as the line expects: `within` tries again. Every
// other failure (a mistake in the line itself) is final at once.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

[[noreturn]] void mismatch(const std::string& message) {
  throw Mismatch(message);
}

// Text from the script or the app as a line of the runner shows it: one
// line of valid text, whatever a name, a path or a script line holds.
std::string lineText(std::string_view text) {
  return os::Strings::escapingStrayBytes(text);
}

// The view tree as the test driver's dump lays it out (two blanks a level;
// a hidden view without what it holds), one line a view whatever its text
// holds.
void writeTree(std::ostream& out, const os::ui::UIView& view, int depth) {
  out << std::string(size_t(depth) * 2, ' ') << lineText(view.debugDescription()) << "\n";
  if (view.isHidden()) return;
  for (const auto& subview : view.subviews()) writeTree(out, *subview, depth + 1);
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// A finite decimal: stod alone would also take "nan", "inf" and hex.
double number(const std::string& text) {
  if (text.find_first_of("xXnN") == std::string::npos) {
    try {
      size_t used = 0;
      const double v = std::stod(text, &used);
      if (used == text.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
  }
  fail(quoted(text) + " is not a number");
}

double seconds(const std::string& text) {
  const double v = number(text);
  if (v < 0) fail(quoted(text) + " is not a time (seconds, 0 or more)");
  return v;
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

template <class T>
std::shared_ptr<T> as(const std::shared_ptr<os::ui::UIView>& v, const std::string& name,
                      const char* what) {
  auto typed = std::dynamic_pointer_cast<T>(v);
  if (!typed) fail(quoted(name) + " is not " + what);
  return typed;
}

// "on" or "off", nothing else.
bool onOff(const std::string& word) {
  if (word != "on" && word != "off") fail("expected on or off, not " + quoted(word));
  return word == "on";
}

std::string motionFileError(const std::string& path, const os::ErrorPtr& error) {
  return "cannot read the motion file " + path + ": " +
         (error ? error->localizedDescription() : std::string("unknown error"));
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

bool ScriptRunner::readFile(const std::string& path, std::string* text, std::ostream& errors) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    errors << lineText(path) << ": is a folder, not a script\n";
    return false;
  }
  // The system's reason goes with the error: a missing file, a denied one.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    errors << lineText(path) << ": cannot be read: " << std::strerror(errno) << "\n";
    return false;
  }
  std::string contents;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
  const int reason = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(file);
  if (reason != 0) {
    errors << lineText(path) << ": cannot be read: " << std::strerror(reason) << "\n";
    return false;
  }
  *text = std::move(contents);
  return true;
}

bool ScriptRunner::runFile(const std::string& path) {
  std::string text;
  if (!readFile(path, &text, errors_)) return false;
  return run(text);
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
      errors_ << "line " << number << ": " << lineText(e.what()) << "\n  " << lineText(line)
              << "\n";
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
      mismatch("no view " + quoted(name) + " (" + std::to_string(all.size()) + " found)");
    return all[index];
  }
  auto v = driver_.find(name);
  if (!v) mismatch("no view " + quoted(name));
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

void ScriptRunner::dispatch(ScriptRunner& runner, const std::vector<Command>& table, const Words& w,
                            size_t first) {
  const std::string& name = w[first];
  for (const Command& c : table) {
    if (name != c.name) continue;
    const size_t count = w.size() - first;
    if (count < c.minWords || count > c.maxWords) fail(std::string("usage: ") + c.usage);
    c.run(runner, w);
    return;
  }
  fail(std::string(first == 0 ? "unknown command " : "unknown expectation ") + quoted(name));
}

void ScriptRunner::execute(const Words& w) {
  dispatch(*this, commands(), w, 0);
}

const std::vector<ScriptRunner::Command>& ScriptRunner::commands() {
  using os::ui::SwipeDirection;
  static const std::vector<Command>& table = *new std::
                                                 vector<Command>{
                                                     {"wait", "wait SECONDS", 2, 2,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        r.driver_.advance(seconds(w[1]));
                                                      }},
                                                     {"tap", "tap NAME [at X Y]", 2, 5,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        if (w.size() == 2) {
                                                          r.driver_.tap(r.find(w[1]));
                                                        } else if (w.size() == 5 && w[2] == "at") {
                                                          r.driver_.tap(
                                                              r.find(w[1]),
                                                              {number(w[3]), number(w[4])});
                                                        } else {
                                                          fail("usage: tap NAME [at X Y]");
                                                        }
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"type", "type NAME TEXT", 3, 3,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        auto field = as<os::ui::UITextField>(
                                                            r.find(w[1]), w[1], "a text field");
                                                        r.driver_.tap(field);
                                                        const size_t length = field->text().size();
                                                        for (size_t i = 0; i < length; i++)
                                                          field->deleteBackward();
                                                        r.driver_.typeText(field, w[2] + "\n");
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"slide", "slide NAME VALUE", 3, 3,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        auto slider = as<os::ui::UISlider>(
                                                            r.find(w[1]), w[1], "a slider");
                                                        const double value = number(w[2]);
                                                        if (value < slider->minimumValue() ||
                                                            value > slider->maximumValue()) {
                                                          std::ostringstream range;
                                                          range << slider->minimumValue() << " to "
                                                                << slider->maximumValue();
                                                          fail(quoted(w[1]) + " goes from " +
                                                               range.str() + ", not " + w[2]);
                                                        }
                                                        r.driver_.slide(slider, float(value));
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"pick", "pick NAME ROW", 3, 3,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        auto picker = as<os::ui::UIPickerView>(
                                                            r.find(w[1]), w[1], "a picker");
                                                        const double row = number(w[2]);
                                                        const long rows =
                                                            picker->numberOfRowsInComponent(0);
                                                        if (row != std::floor(row) || row < 0 ||
                                                            row >= double(rows)) {
                                                          fail(quoted(w[1]) +
                                                               " has the rows 0 to " +
                                                               std::to_string(rows - 1) + ", not " +
                                                               w[2]);
                                                        }
                                                        r.driver_.pickRow(picker, long(row));
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"swipe",
                                                      "swipe NAME left|right|up|down [DISTANCE]", 3,
                                                      4,
                                                      [](ScriptRunner& r, const Words& w) {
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
                                                          fail("unknown direction " + quoted(w[2]));
                                                        const double distance =
                                                            w.size() > 3 ? number(w[3]) : 200;
                                                        if (distance <= 0)
                                                          fail("a swipe goes some points, not " +
                                                               w[3]);
                                                        r.driver_.swipe(r.find(w[1]), dir,
                                                                        distance);
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"alert", "alert TITLE", 2, 2,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        r.driver_.tapAlertAction(w[1]);
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"motion", "motion X Y Z", 4, 4,
                                                      [](ScriptRunner&, const Words& w) {
                                                        const double x = number(w[1]),
                                                                     y = number(w[2]),
                                                                     z = number(w[3]);
                                                        os::device::MotionSampleSource::shared()
                                                            .setLiveAcceleration(x, y, z);
                                                      }},
                                                     {"motion-file", "motion-file FILE", 2, 2,
                                                      [](ScriptRunner&, const Words& w) {
                                                        os::ErrorPtr error;
                                                        auto recording =
                                                            os::device::MotionRecording::readCSV(
                                                                w[1], &error);
                                                        if (!recording)
                                                          fail(motionFileError(w[1], error));
                                                        os::device::MotionSampleSource::shared()
                                                            .play(std::move(*recording));
                                                      }},
                                                     {"app",
                                                      "app resign|background|foreground|active", 2,
                                                      2,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        auto app = os::ui::UIApplication::
                                                            sharedApplication();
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
                                                          fail("unknown application event " +
                                                               quoted(w[1]));
                                                        r.driver_.runUntilIdle();
                                                      }},
                                                     {"within", "within SECONDS expect WHAT ...", 4,
                                                      SIZE_MAX,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        r.within(w);
                                                      }},
                                                     {"expect", "expect WHAT ...", 2, SIZE_MAX,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        dispatch(r, expectations(), w, 1);
                                                      }},
                                                     {"pause", "pause SECONDS", 2, 2,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        r.pause(seconds(w[1]));
                                                      }},
                                                     {"png", "png FILE", 2, 2,
                                                      [](ScriptRunner& r, const Words& w) {
                                                        r.driver_.runUntilIdle();
                                                        if (!r.driver_.savePNG(w[1]))
                                                          fail("cannot write " + w[1]);
                                                      }},
                                                     {"dump", "dump", 1, 1,
                                                      [](ScriptRunner& r, const Words&) {
                                                        r.window_->layoutIfNeeded();
                                                        writeTree(r.out_, *r.window_, 0);
                                                      }},
                                                 };
  return table;
}

// Word counts here start at the expectation's own name, after "expect".
const std::vector<ScriptRunner::Command>& ScriptRunner::expectations() {
  auto shown = [](ScriptRunner& r, const Words& w) {
    const bool wanted = w[1] == "visible";
    auto v = r.find(w[2]);
    r.window_->layoutIfNeeded();
    const bool isShown = os::ui::TestDriver::isShown(*v) && v->window() == r.window_;
    if (isShown != wanted) mismatch(quoted(w[2]) + " is " + (isShown ? "visible" : "not visible"));
  };
  auto output = [](ScriptRunner&, const Words& w) {
    const bool wanted = onOff(w[2]);
    const bool on = w[1] == "torch" ? os::device::AVCaptureDevice::isTorchLit()
                                    : os::device::AVAudioPlayer::anyPlaying();
    if (on != wanted) mismatch("the " + w[1] + " is " + (on ? "on" : "off"));
  };
  static const std::vector<Command>& table = *new std::vector<Command>{
      {"title", "expect title TEXT", 2, 2,
       [](ScriptRunner& r, const Words& w) {
         const std::string title = r.currentTitle();
         if (title != w[2]) mismatch("the title is " + quoted(title) + ", not " + quoted(w[2]));
       }},
      {"visible", "expect visible NAME", 2, 2, shown},
      {"hidden", "expect hidden NAME", 2, 2, shown},
      {"text", "expect text NAME TEXT", 3, 3,
       [](ScriptRunner& r, const Words& w) {
         const std::string text = textOf(r.find(w[2]));
         if (text != w[3])
           mismatch("the text of " + quoted(w[2]) + " is " + quoted(text) + ", not " +
                    quoted(w[3]));
       }},
      {"state", "expect state disarmed|arming|armed|fired", 2, 2,
       [](ScriptRunner&, const Words& w) {
         if (w[2] != "disarmed" && w[2] != "arming" && w[2] != "armed" && w[2] != "fired")
           fail("unknown alarm state " + quoted(w[2]));
         const std::string state(rawValue(alarmState()));
         if (state != w[2]) mismatch("the alarm state is " + state + ", not " + w[2]);
       }},
      {"torch", "expect torch on|off", 2, 2, output},
      {"sound", "expect sound on|off", 2, 2, output},
      {"user", "expect user EMAIL|none", 2, 2,
       [](ScriptRunner&, const Words& w) {
         // The signed-in user of the app's authentication client.
         auto user = FIRAuth::auth()->currentUser();
         const std::string email = !user ? "none" : user->email().value_or("(" + user->uid() + ")");
         if (email != w[2]) mismatch("the signed-in user is " + email + ", not " + w[2]);
       }},
      {"vibrated", "expect vibrated", 1, 1,
       [](ScriptRunner&, const Words&) {
         if (os::device::Vibration::count() == 0) mismatch("the phone has not vibrated");
       }},
  };
  return table;
}

void ScriptRunner::pause(double cap) {
  pauseUntil([] { return false; }, cap);
}

bool ScriptRunner::pauseUntil(const std::function<bool()>& done, double cap) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  while (!done()) {
    if (std::chrono::duration<double>(Clock::now() - start).count() >= cap) return false;
    os::dispatch::waitUntil(done, 0.05);
    const auto now = Clock::now();
    driver_.advance(std::chrono::duration<double>(now - last).count());
    last = now;
  }
  return true;
}

void ScriptRunner::within(const Words& w) {
  if (w[2] != "expect") fail("within takes an expect command");
  const double cap = seconds(w[1]);
  const Words expectation(w.begin() + 2, w.end());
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
    } catch (const Mismatch&) {
      if (std::chrono::duration<double>(Clock::now() - start).count() >= cap) throw;
    }
    os::dispatch::waitUntil([] { return false; }, 0.05);
    const auto now = Clock::now();
    driver_.advance(std::chrono::duration<double>(now - last).count());
    last = now;
  }
}

}  // namespace app
