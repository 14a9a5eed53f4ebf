// What a save of the alarms leaves on disk: one write of the preferences
// file per save, and, whenever a kill stops the process during the saves,
// the alarm list, the PIN and each alarm's settings as they were before
// that save or after it, never empty or partial.
//
// The kills hit a real child: this process forked, running the save code
// against the test's container in a loop, killed with SIGKILL at a moment
// picked at random over its first saves (a timer of its own sends it), or
// inside the write window itself (the own-file layer's kill seam). After each kill the container is
// read as the next start reads it: every store dropped, the folder claimed anew.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "app/core/PinStore.h"
#include "app/core/UserDefaultManager.h"
#include "os/foundation/OwnFile.h"
#include "tests/support/StderrCapture.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class UserDefaultManagerSaveTest : public testing::CoreTest {
 protected:
  UserDefaultManager m;

  static std::string fileName() { return os::UserDefaults::standard()->domainName() + ".plist"; }
};

// Each inotify event of `fd` read now (the kernel queues them as the calls
// are made, so what a finished save did is all there).
std::vector<std::pair<uint32_t, std::string>> drainEvents(int fd) {
  std::vector<std::pair<uint32_t, std::string>> events;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      events.emplace_back(e->mask, e->len > 0 ? std::string(e->name) : std::string());
      at += ssize_t(sizeof(struct inotify_event) + e->len);
    }
  }
  return events;
}

// Saving six alarms makes one synced write of the preferences file: one
// temporary made, one rename into place; the same for a save that replaces
// six stored alarms by six others, and for removing them all.
TEST_F(UserDefaultManagerSaveTest, SavingSixAlarmsWritesThePreferencesFileOnce) {
  auto six = [](int round) {
    std::vector<Alarm> list;
    for (int i = 0; i < 6; ++i) {
      list.push_back(makeAlarm("Alarm " + std::to_string(round) + "-" + std::to_string(i),
                               {Action::ring, Action::vibration}, 5 + i, 3 + i, 0.1f * float(i + 1),
                               i % 2 ? Trigger::proximity : Trigger::movement));
    }
    return list;
  };
  setPasswordGlobal("4321");
  const std::string prefs = os::Container::preferences();
  (void)os::UserDefaults::standard()->objectForKey(kAlarmNamesKey);  // the claim, before watching
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(fd, prefs.c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE), 0)
      << std::strerror(errno);
  struct Step {
    const char* what;
    std::function<bool()> act;
    size_t alarms;
  };
  for (const Step& step : {Step{"the first six", [&] { return m.saveAlarms(six(1)); }, 6},
                           Step{"six others", [&] { return m.saveAlarms(six(2)); }, 6},
                           Step{"removing them all", [&] { return m.removeAll(); }, 0}}) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    int renamesIntoPlace = 0, temporaries = 0;
    for (const auto& [mask, name] : drainEvents(fd)) {
      if ((mask & IN_MOVED_TO) && name == fileName()) ++renamesIntoPlace;
      if ((mask & IN_CREATE) && name.rfind("." + fileName() + ".tmp.", 0) == 0) ++temporaries;
    }
    EXPECT_EQ(renamesIntoPlace, 1);
    EXPECT_EQ(temporaries, 1);
    EXPECT_EQ(m.loadNames().size(), step.alarms);
  }
  ::close(fd);
  EXPECT_EQ(PinStore::storedPin(), "4321");
}

// ---- Kills during saves ----

// The state the k-th save of the loop leaves: even steps save a whole list
// (2 to 5 alarms whose names change, so old keys must go) with the PIN;
// odd steps change the settings of the list's first alarm alone.
std::vector<Alarm> listFor(int k) {
  const int round = k / 2;
  std::vector<Alarm> list;
  const int count = 2 + round % 4;
  for (int j = 0; j < count; ++j) {
    Alarm a = Alarm::empty();
    a.name = "Alarm " + std::to_string(j) + (round % 3 == 0 ? "" : "/" + std::to_string(round % 3));
    std::vector<Action> actions = {Action::ring, Action::vibration, Action::flashlight};
    actions.resize(size_t(1 + (round + j) % 3));
    a.actions = actions;
    a.armDelay = round * 10 + j;
    a.disarmDelay = round + j + 1;
    a.sensitivity = 0.05f * float((round + j) % 19 + 1);
    a.trigger = (round + j) % 2 ? Trigger::proximity : Trigger::movement;
    list.push_back(a);
  }
  if (k % 2 == 1) {
    list[0].armDelay = 100000 + k;
    list[0].disarmDelay = 7;
    list[0].sensitivity = 0.5f;
    list[0].trigger = Trigger::microphone;
  }
  return list;
}

std::string pinFor(int k) {
  return std::to_string(1000 + k / 2);
}

// One save of the loop.
bool saveStep(UserDefaultManager& m, int k) {
  const std::vector<Alarm> list = listFor(k);
  if (k % 2 == 1) return m.saveAlarm(list[0]);
  setPasswordGlobal(pinFor(k));
  return m.saveAlarms(list);
}

// The stored alarms as text: the list of names, then each alarm's keys of
// the layout with their stored values, and the PIN marker and the flag.
// Read from the domain as a start reads it; the values are compared as
// stored, with no image made for them (images a loop of starts made would
// fill this process, and every fork would copy them).
std::string describeStored(const os::UserDefaults& d) {
  std::ostringstream out;
  std::vector<std::string> names;
  if (auto list = d.arrayForKey(kAlarmNamesKey)) {
    for (const os::Value& v : *list) names.push_back(v.isString() ? *v.getString() : "?");
  }
  for (const std::string& n : names) out << n << ",";
  out << "\n";
  for (const std::string& n : names) {
    out << n << ":";
    for (int i = 0; i < 6; ++i) {
      const os::Value v = d.objectForKey(n + "action" + std::to_string(i));
      if (!v.isNull()) out << " a" << i << "=" << v.description();
    }
    for (const char* suffix : {"trigger", "armDelay", "disarmDelay", "sensitivity", "silent"}) {
      const os::Value v = d.objectForKey(n + suffix);
      if (!v.isNull()) out << " " << suffix << "=" << v.description();
    }
    out << "\n";
  }
  out << "marker=" << d.objectForKey(kPasswordMarkerKey).description()
      << " flag=" << d.objectForKey(kNotificationKey).description();
  return out.str();
}

// The same text for the alarms of the loop's save k, as the layout stores
// them. Step -1 is the empty container.
std::string expectedAfter(int k) {
  std::ostringstream out;
  const std::vector<Alarm> list = k < 0 ? std::vector<Alarm>{} : listFor(k);
  for (const Alarm& a : list) out << *a.name << ",";
  out << "\n";
  for (const Alarm& a : list) {
    out << *a.name << ":";
    for (size_t i = 0; i < a.actions->size(); ++i) {
      out << " a" << i << "=" << os::Value(rawValue((*a.actions)[i])).description();
    }
    out << " trigger=" << os::Value(rawValue(*a.trigger)).description()
        << " armDelay=" << os::Value(*a.armDelay).description()
        << " disarmDelay=" << os::Value(*a.disarmDelay).description()
        << " sensitivity=" << os::Value(*a.sensitivity).description()
        << " silent=" << os::Value("puste2").description() << "\n";
  }
  out << "marker=" << (k < 0 ? os::Value() : os::Value("myDefaultTest")).description()
      << " flag=" << os::Value().description();
  return out.str();
}

// Reads a whole line of `k` steps from the child's reports: "b K" before
// save K, "d K" once it returned true.
struct Reports {
  int begun = -1, done = -1;
  int64_t firstDoneAt = -1;  // when the child's first save returned, in ns
  bool failed = false;       // a save answered false
  void take(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    int k = 0;
    int64_t at = 0;
    while (in >> word >> k >> at) {
      if (word == "b") begun = k;
      if (word == "d") {
        if (done < 0) firstDoneAt = at;
        done = k;
      }
      if (word == "f" || word == "x") failed = true;
    }
  }
};

// One line to the parent: what (b: a save begins, d: it was saved, f: it
// was refused, x: no kill could be set), the step, and the time since
// `start` in ns.
void report(int fd, char what, int k, std::chrono::steady_clock::time_point start) {
  const std::string line = std::string(1, what) + " " + std::to_string(k) + " " +
                           std::to_string((std::chrono::steady_clock::now() - start).count()) +
                           "\n";
  (void)!::write(fd, line.data(), line.size());
}

// Reads what is there within `cap` seconds of real time, until `enough`
// holds for what was read so far or the pipe ends (`ended` set).
std::string readUntil(int fd, const std::function<bool(const std::string&)>& enough, double cap,
                      bool* ended = nullptr) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(cap);
  while (!enough(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    text.append(buf, size_t(n));
  }
  return text;
}

TEST_F(UserDefaultManagerSaveTest, KillsDuringSavesLeaveEachStoreBeforeOrAfterTheSave) {
  constexpr int kRandomKills = 200;
  constexpr int kPlacedKills = 30;
  const std::string prefs = os::Container::preferences();
  std::mt19937 random(20240611);

  // How long a child's first save takes, to spread the kills over it and
  // the start of the next: first what one takes here, then what the
  // children report.
  double span = 0;
  {
    const auto before = std::chrono::steady_clock::now();
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(saveStep(m, k));
    span = double((std::chrono::steady_clock::now() - before).count()) / 4;
  }
  int state = 3;  // the last step whose save is known to be on disk
  std::string stateWas = expectedAfter(state);
  std::string pinWas = pinFor(state);
  int kills = 0, landedInWrites = 0, midSave = 0, midSaveAfter = 0;

  for (int round = 0; round < kRandomKills + kPlacedKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool placed = round >= kRandomKills;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int first = state + 1;
    // For a placed kill: the first or second write of the preferences file.
    const int nth = 1 + int(random() % 2);
    // For a random kill: a moment from the child's start to a while after
    // its first save.
    const int64_t delay = std::uniform_int_distribution<int64_t>(1, int64_t(1.5 * span))(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(out[0]);
      const auto start = std::chrono::steady_clock::now();
      if (placed) {
        const std::string at = "atomic-write:" + fileName() + ":" + std::to_string(nth);
        ::setenv("MORVI_TEST_KILL_AT", at.c_str(), 1);
      } else {
        // The kernel sends the SIGKILL when the moment comes, whatever the
        // child is doing then.
        struct sigevent event {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGKILL;
        timer_t timer;
        struct itimerspec when {};
        when.it_value.tv_sec = time_t(delay / 1000000000);
        when.it_value.tv_nsec = long(delay % 1000000000);
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
            ::timer_settime(timer, 0, &when, nullptr) != 0) {
          report(out[1], 'x', errno, start);
          ::_exit(3);
        }
      }
      UserDefaultManager own;
      for (int k = first; k < first + 1000; ++k) {
        report(out[1], 'b', k, start);
        report(out[1], saveStep(own, k) ? 'd' : 'f', k, start);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    // The pipe ends when the child does; the cap keeps a child that never
    // reached its window from holding the test.
    bool ended = false;
    said += readUntil(
        out[0], [](const std::string&) { return false; }, 60, &ended);
    ::close(out[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ended) << "the child was still running: " << said;
    Reports reports;
    reports.take(said);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_FALSE(reports.failed) << "a save was refused, or no kill could be set: " << said;
    ++kills;
    if (reports.firstDoneAt > 0) {
      span = 0.8 * span + 0.2 * double(reports.firstDoneAt);
    } else if (!placed && double(delay) > span) {
      span *= 1.25;  // the first save took longer than that
    }
    const int before = reports.done >= first ? reports.done : state;
    const int during = reports.begun > before ? reports.begun : before;

    // The next start.
    std::vector<std::string> lines;
    std::string found;
    std::optional<std::string> pin;
    {
      morvi_test::StderrCapture capture(root_ + "-stderr");
      os::UserDefaults::resetAll();
      found = describeStored(*os::UserDefaults::standard());
      pin = PinStore::storedPin();
      lines = capture.lines();
    }
    for (const std::string& line : lines) {
      if (line.rfind("UserDefaults:", 0) != 0) continue;
      ++landedInWrites;
      EXPECT_EQ(
          line.rfind("UserDefaults: took away 1 file a stopped write or removal left in " + prefs,
                     0),
          0u)
          << line;
    }
    const std::string wasBefore = before == state ? stateWas : expectedAfter(before);
    const std::string wasAfter = expectedAfter(during);
    ASSERT_TRUE(found == wasBefore || found == wasAfter)
        << "found:  " << found << "\nbefore: " << wasBefore << "\nafter:  " << wasAfter;
    const std::string pinBefore = before == state ? pinWas : pinFor(before);
    ASSERT_TRUE(pin == pinBefore || pin == pinFor(during))
        << (pin ? *pin : "none") << " not " << pinBefore << " or " << pinFor(during);
    if (during != before) {
      ++midSave;
      if (found == wasAfter) ++midSaveAfter;
    }
    // Whichever it is, the start goes on from there.
    state = found == wasAfter ? during : before;
    stateWas = found;
    pinWas = *pin;
    // Nothing a kill left stays past the start that follows it.
    for (const auto& e : fs::directory_iterator(prefs)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(os::leftoverOf(name).has_value()) << name;
    }
  }
  EXPECT_EQ(kills, kRandomKills + kPlacedKills);
  // The placed kills stop inside the write itself; the random ones also
  // land there at times.
  EXPECT_GE(landedInWrites, kPlacedKills);
  EXPECT_GT(midSave, kPlacedKills) << "the random kills never stopped a save";
  std::printf("%d kills, %d inside a save (%d of them after its write), %d lines of leftovers\n",
              kills, midSave, midSaveAfter, landedInWrites);

  // The app's own loader reads the last state whole.
  const std::vector<Alarm> loaded = m.loadNames();
  const std::vector<Alarm> expected = listFor(state);
  ASSERT_EQ(loaded.size(), expected.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].name, expected[i].name);
    EXPECT_EQ(loaded[i].actions, expected[i].actions);
    EXPECT_EQ(loaded[i].trigger, expected[i].trigger);
    EXPECT_EQ(loaded[i].armDelay, expected[i].armDelay);
    EXPECT_EQ(loaded[i].disarmDelay, expected[i].disarmDelay);
    EXPECT_EQ(loaded[i].sensitivity, expected[i].sensitivity);
  }
}

}  // namespace
}  // namespace app
