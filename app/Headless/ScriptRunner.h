// ScriptRunner: plays a small line-based script over the test driver, so the
// whole app can be driven without a display (`morvi --headless --script`),
// by tests and by a person showing a bug.
//
// One command a line; '#' starts a comment; words are separated by blanks,
// and "double quotes" keep blanks inside one word. NAME finds a view as the
// test driver does (outlet, accessibility label, button title or label
// text); NAME#N takes the N-th match (from 0).
//
//   wait SECONDS              advance the virtual clock (0 or more seconds)
//   tap NAME                  tap the view's centre
//   tap NAME at X Y           tap the point X Y (points, in the view)
//   type NAME TEXT            focus the field, replace its text, end editing
//   slide NAME VALUE          drag a slider's thumb to VALUE (in its range)
//   pick NAME ROW             turn a wheel to ROW (one of its rows)
//   swipe NAME DIRECTION [D]  left, right, up or down, D points (200)
//   alert TITLE               tap the shown alert's action TITLE
//   motion X Y Z              the phone's acceleration in g from now on
//   motion-file FILE          replay a motion recording (CSV)
//   app EVENT                 resign, background, foreground or active
//   expect title TEXT         the top screen's title
//   expect visible NAME       / expect hidden NAME (a name no view has is a
//                             mistake, not a hidden view)
//   expect text NAME TEXT     a label's, button's or field's text
//   expect state STATE        the alarm state (disarmed, arming, armed, fired)
//   expect user EMAIL|none    the e-mail of the signed-in user, or none
//   expect torch on|off       / expect sound on|off / expect vibrated
//   within SECONDS expect ... the expectation, tried until it holds for at
//                             most SECONDS of real time (for network
//                             answers); the virtual clock follows real time
//   pause SECONDS             let real time pass (for network work nothing on
//                             screen shows); the virtual clock follows
//   png FILE                  save the screen as a PNG
//   dump                      print the view tree
//
// Numbers are finite decimals. run() stops at the first line that fails (an
// expectation that does not hold, a step that cannot be done, or a mistake
// in the line: an unknown word, a missing or extra argument, a number out of
// range), reports "line N: ..." on `errors` and answers false. Every line
// it writes (its errors, the script line, a path, the view tree of `dump`)
// goes through os::Strings::escapingStrayBytes, so each stays one line of
// text whatever a name, a path or a script holds. Main thread only; needs
// the VirtualTime in use.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIWindow.h"

namespace app {

class ScriptRunner {
 public:
  ScriptRunner(std::shared_ptr<os::ui::UIWindow> window, os::dispatch::VirtualTime* time,
               std::ostream& out, std::ostream& errors);

  bool run(const std::string& scriptText);
  // A file that cannot be read (a folder, a missing file) fails with one
  // line on `errors`.
  bool runFile(const std::string& path);
  // Reads a script file into `text`; a folder or an unreadable file fails
  // with one line on `errors`. Lets a program check its script before the
  // app starts.
  static bool readFile(const std::string& path, std::string* text, std::ostream& errors);

  // Splits one line into words (quotes kept together, comments dropped).
  static std::vector<std::string> words(const std::string& line);

  // Lets real time pass, as `pause` does (the virtual clock follows it),
  // until `done()` holds or `cap` seconds have passed. Answers done(). For
  // the end of a run: the work the app asked not to have cut short (an
  // upload in flight, say) finishes first.
  bool pauseUntil(const std::function<bool()>& done, double cap);

 private:
  using Words = std::vector<std::string>;
  // One entry of the command tables: its name, its usage line, how many
  // words it takes (the name included) and what it does.
  struct Command {
    const char* name;
    const char* usage;
    size_t minWords, maxWords;
    void (*run)(ScriptRunner&, const Words&);
  };
  static const std::vector<Command>& commands();
  static const std::vector<Command>& expectations();
  static void dispatch(ScriptRunner& runner, const std::vector<Command>& table, const Words& w,
                       size_t first);

  void execute(const Words& w);
  void within(const Words& w);
  void pause(double seconds);
  std::shared_ptr<os::ui::UIView> find(const std::string& name) const;
  std::string currentTitle() const;

  std::shared_ptr<os::ui::UIWindow> window_;
  os::dispatch::VirtualTime* time_;
  os::ui::TestDriver driver_;
  std::ostream& out_;
  std::ostream& errors_;
};

}  // namespace app
