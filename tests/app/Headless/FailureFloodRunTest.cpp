// The program itself, headless from this sanitized build, with every
// loopback service (started as scripts/run starts them, each wrapper
// starting the next), on one container, launch after launch:
//  - a first launch saves the alarms "Car" and "Bike" with their settings
//    and the PIN 583, then crashes (a crash report and the events kit's
//    log of the launch are left for the next);
//  - four launches, each with one kind of call under the container (its
//    opens, reads, looks or listings) failing every Nth time with EIO,
//    ENOMEM or EMFILE, N, the errno and the calls let through first drawn
//    from a seeded source; in each the user adds an alarm, and one of them
//    is ended by a crash;
//  - a normal launch, ended once the services hold what was left to send
//    and it has taken away what they answered, and one in which the user
//    arms "Car" and disarms it with 583.
// No launch says a sanitizer's report, or that something of the container
// was moved, exchanged or removed by another (nothing here does that), or
// ends any other way than by its script, its failed line or the crash it
// was given (SIGABRT, which the sanitizers leave to the crash reporter, and
// to the system where the reporter could not start); after every launch
// "Car" and "Bike" are saved with every setting as the first launch saved
// them; every crash report made and every events log or package of the
// events kit seen between launches reaches its loopback service once, and
// no service refuses one (an upload its launch gave up or a crash cut is
// cut short, which its service does not judge).
//
// Each drawn case draws its own seed (printed with the launches it drew);
// the variable MORVI_FLOOD_SEED gives the seed instead, to run a case
// again. Beside them, the seeds that once failed run as fixed cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/support/FailingReads.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/TempDir.h"

namespace failure_flood_run_test {

namespace fs = std::filesystem;

// A headless launch takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 240;
// The services' start (seven of them, one after another) and end.
constexpr double kServicesCap = 240;
// The launches with failing calls in each case.
constexpr int kFloodedLaunches = 4;

// Stands in for the app under the wrappers: hands the arguments and the
// environment they give the app on to the test, then waits until the test
// is done with the services (or has ended).
constexpr const char* kHolder = R"(#!/bin/sh
dir="$FLOOD_HOLDER_DIR"
printf '%s\0' "$@" >"$dir/arguments.partial" && mv "$dir/arguments.partial" "$dir/arguments"
env -0 >"$dir/environment.partial" && mv "$dir/environment.partial" "$dir/environment"
while [ ! -e "$dir/stop" ] && kill -0 "$FLOOD_HOLDER_OWNER" 2>/dev/null; do sleep 0.2; done
)";

// What a launch left in the container, read by python:
//   "alarms kept" or "alarms differ: <what is saved now>" (against the
//     reference file; "reference" as the second argument prints it instead)
//   "event BOUNDARY LINES NAME" for each events log or package of the events
//     kit (NAME: the file's name without its extension)
//   "report ID" for each crash report holding its crash record
constexpr const char* kLook = R"PY(
import gzip, hashlib, json, os, plistlib, re, sys, zlib
container, reference = sys.argv[1], sys.argv[2]
suffix = re.compile(r'action\d+|armDelay|disarmDelay|sensitivity|silent|trigger')
def alarms():
    try:
        with open(os.path.join(container, 'Library/Preferences/net.morvi.alarm.plist'), 'rb') as f:
            d = plistlib.load(f)
    except Exception as e:
        return 'unreadable: %r' % e
    kept = {'names': [n for n in d.get('TavrelNames', []) if n in ('Car', 'Bike')]}
    for name in ('Car', 'Bike'):
        kept[name] = {k[len(name):]: d[k] for k in d
                      if k.startswith(name) and suffix.fullmatch(k[len(name):])}
    return json.dumps(kept, sort_keys=True)
if reference == 'reference':
    print(alarms())
    sys.exit(0)
now = alarms()
print('alarms kept' if now == open(reference).read().strip() else 'alarms differ: ' + now)
def boundary(identifier):
    h = hashlib.sha256(('durudir-package:' + identifier).encode()).hexdigest().upper()
    return '-'.join([h[:8], h[8:12], h[12:16], h[16:20], h[20:32]])
events = os.path.join(container, 'Library/Caches/io.dezudo.sdk.ios.data/net.morvi.alarm/'
                      'analytics/v2/events')
seen, names = {}, {}
for name in sorted(os.listdir(events)) if os.path.isdir(events) else []:
    base, ext = os.path.splitext(name)
    data = open(os.path.join(events, name), 'rb').read()
    if ext == '.log':
        key = boundary(base)
    elif ext == '.gz':
        key, data = boundary(base), zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)
    elif ext == '.multipartmime':
        key = base
        data = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data[data.find(b'\x1f\x8b'):])
    else:
        continue
    seen[key] = max(seen.get(key, 0), data.count(b'\n'))
    names[key] = base
for key in sorted(seen):
    print('event', key, seen[key], names[key])
reports = os.path.join(container, 'Library/Caches/com.morvi.crash.data/net.morvi.alarm/v3')
for stage in sorted(os.listdir(reports)) if os.path.isdir(reports) else []:
    if not os.path.isdir(os.path.join(reports, stage)):
        continue
    for report in sorted(os.listdir(os.path.join(reports, stage))):
        if os.path.isfile(os.path.join(reports, stage, report, 'signal.clsrecord')):
            # A report folder packaged or being taken away has the hidden
            # name ".ID.done.TOKEN": the report it holds is still ID.
            done = re.fullmatch(r'\.(.+)\.done\.[^.]+', report)
            print('report', done.group(1) if done else report)
)PY";

// One flooded launch: the calls that fail, and whether it ends by a crash.
struct Flood {
  morvi_test::FailingCalls calls;
  bool crashes = false;

  std::string text() const {
    return calls.calls + " every " + std::to_string(calls.every) + " after " +
           std::to_string(calls.after) + " fails with " + morvi_test::errnoName(calls.error) +
           (crashes ? ", then a crash" : "");
  }
};

// The user adds an alarm NAME with its settings and the PIN 583.
std::string addingAlarm(const std::string& name, int arm, int disarm, int sensitivity,
                        const std::vector<int>& actions) {
  std::string script = "tap add\nexpect title Alarm\ntype nameTextField " + name +
                       "\ntap timersView\nexpect title Timers\nslide armSlider " +
                       std::to_string(arm) + "\nslide disarmSlider " + std::to_string(disarm) +
                       "\ntap okButton\nexpect title Alarm\ntap movementView\nexpect title "
                       "Movement\nslide customSlider " +
                       std::to_string(sensitivity) +
                       "\ntap okButton\ntap actionView\nexpect title Actions\n";
  for (int action : actions) script += "tap selectionButton#" + std::to_string(action) + "\n";
  return script +
         "tap okButton\nexpect title Alarm\npick picker1 5\npick picker2 8\npick picker3 3\n"
         "tap okButton\nexpect title \"My Alarms\"\n";
}

// A case: a drawn one (its number, no seed) or a fixed seed.
struct FloodCase {
  int drawn = 0;
  uint32_t seed = 0;
};

void PrintTo(const FloodCase& c, std::ostream* out) {
  *out << (c.drawn != 0 ? "drawn " + std::to_string(c.drawn) : "seed " + std::to_string(c.seed));
}

class FailureFloodRunTest : public ::testing::TestWithParam<FloodCase> {
 protected:
  void TearDown() override {
    if (services_.pid > 0) endServices();
  }

  // The services, started around the holder, which hands on what the app
  // would get.
  void startServices() {
    const fs::path holder = dir_.path() / "holder";
    std::ofstream(holder) << kHolder;
    fs::permissions(holder, fs::perms::owner_all);
    fs::create_directories(hold_);
    const std::string scripts = MORVI_SCRIPTS_DIR;
    services_ = morvi_test::startProgram(
        {scripts + "/with-events-service", std::string(MORVI_SERVICES_DIR) + "/morvi-events-service",
         scripts + "/with-kit-service", MORVI_KIT_SERVICE_PROGRAM, scripts + "/with-report-service",
         MORVI_REPORTS_SERVICE_PROGRAM, scripts + "/with-measurement-service",
         MORVI_MEASUREMENT_SERVICE_PROGRAM, scripts + "/with-identity-service",
         MORVI_IDENTITY_SERVICE_PROGRAM, scripts + "/with-push-service", MORVI_PUSH_SERVICE_PROGRAM,
         scripts + "/with-database", MORVI_DATABASE_SERVER_PROGRAM, holder.string()},
        dir_.path(), dir_.path() / "services-output",
        {"MORVI_LOG_DIR=" + logs_.string(), "FLOOD_HOLDER_DIR=" + hold_.string(),
         "FLOOD_HOLDER_OWNER=" + std::to_string(::getpid())});
    ASSERT_GT(services_.pid, 0);
    const bool handed = os::dispatch::waitUntil(
        [&] { return fs::exists(hold_ / "environment") || morvi_test::programEnded(services_); },
        kServicesCap);
    ASSERT_TRUE(handed && fs::exists(hold_ / "environment"))
        << morvi_test::textOfFile(services_.output);
    auto split = [](const std::string& text) {
      std::vector<std::string> parts;
      std::string part;
      std::istringstream in(text);
      while (std::getline(in, part, '\0')) parts.push_back(part);
      return parts;
    };
    arguments_ = split(morvi_test::textOfFile(hold_ / "arguments"));
    environment_ = split(morvi_test::textOfFile(hold_ / "environment"));
  }

  // Lets the services end; their logs are then whole.
  std::string endServices() {
    std::ofstream(hold_ / "stop") << "";
    const auto ended = morvi_test::finishProgram(services_, kServicesCap);
    services_.pid = -1;
    return ended.ended ? "" : "the services did not end\n";
  }

  morvi_test::StartedProgram start(const std::string& script, const std::vector<std::string>& more) {
    const std::string n = std::to_string(++launches_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    std::ofstream(file) << script;
    std::vector<std::string> argv{MORVI_PROGRAM};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    argv.insert(argv.end(), {"--headless", "--script", file.string(), "--container", data_.string()});
    std::vector<std::string> env = environment_;
    env.insert(env.end(), more.begin(), more.end());
    return morvi_test::startProgram(argv, dir_.path(), dir_.path() / ("output-" + n), env);
  }

  // The launch's output, once it has shown `mark` (a PNG it saves) and was
  // then crashed; or once it ended before.
  morvi_test::EndedProgram crashedAfter(const morvi_test::StartedProgram& started,
                                        const fs::path& mark) {
    os::dispatch::waitUntil(
        [&] { return fs::exists(mark) || morvi_test::programEnded(started); }, kRunCap);
    if (!morvi_test::programEnded(started)) ::kill(started.pid, SIGABRT);
    return morvi_test::finishProgram(started, kRunCap);
  }

  // Reads what the launch left; notes what was lost.
  void look(const std::string& launch, bool crashed) {
    const auto looked =
        morvi_test::runPython(kLook, {data_.string(), (dir_.path() / "alarms").string()});
    if (looked.exitCode() != 0) {
      problems_ += launch + ": the container cannot be looked at: " + looked.output + "\n";
      return;
    }
    std::istringstream lines(looked.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind >> name;
      if (kind == "alarms" && name != "kept") {
        problems_ += launch + ": the saved alarms are not those saved before: " + line + "\n";
      } else if (kind == "event") {
        size_t count = 0;
        std::string file;
        words >> count >> file;
        // Seen before the last launch: it is to reach the service.
        auto& lines = events_[name];
        lines = std::max(lines, count);
        eventNames_[name].insert(file);
        eventSeenAfter_.emplace(name, launch);
      } else if (kind == "report" && crashed) {
        reports_.emplace(name, launch);
      }
    }
  }

  // What a launch said that no launch may say, and how it ended. Nothing
  // moves, exchanges or removes anything of the container's here but the
  // app itself: a line saying so tells a look that failed as something else.
  void judgeLaunch(const std::string& launch, const morvi_test::EndedProgram& run,
                   const std::vector<int>& endings) {
    if (!run.ended) problems_ += launch + ": still going after " + std::to_string(kRunCap) + " s\n";
    for (const char* said : {"Sanitizer", "runtime error", "moved or another was put in its place",
                             "moved, removed or replaced while in use", "removed by another launch",
                             "moved or exchanged", "was another folder than", "no longer names"}) {
      for (const std::string& line : run.linesWith(said)) problems_ += launch + ": " + line + "\n";
    }
    if (std::find(endings.begin(), endings.end(), run.exitCode) == endings.end()) {
      problems_ += launch + ": ended with status " + std::to_string(run.exitCode) + "\n";
    }
    if (!run.linesWith("Sanitizer").empty() || !run.linesWith("runtime error").empty() ||
        std::find(endings.begin(), endings.end(), run.exitCode) == endings.end()) {
      outputs_ += "---- " + launch + " ----\n" + run.output;
    }
    // With the time of day, to find its part of the services' logs.
    const auto now = std::chrono::steady_clock::now();
    const std::time_t wall = std::time(nullptr);
    char at[16];
    std::strftime(at, sizeof at, "%H:%M:%S", std::localtime(&wall));
    std::cout << launch << ": ended with status " << run.exitCode << " at " << at << ", "
              << std::chrono::duration<double>(now - lastEnd_).count() << " s after the last\n"
              << std::flush;
    lastEnd_ = now;
  }

  // Lines of a service's log that hold `part`.
  std::vector<std::string> logLines(const std::string& service, const std::string& part) const {
    morvi_test::EndedProgram log;
    log.output = morvi_test::textOfFile(logs_ / (service + ".log"));
    return log.linesWith(part);
  }

  // How many times each package or report the service logged ("<what> ID: ").
  std::map<std::string, std::vector<size_t>> received(const std::string& service,
                                                      const std::string& what) const {
    std::map<std::string, std::vector<size_t>> got;
    for (const std::string& line : logLines(service, " " + what + " ")) {
      const size_t at = line.find(" " + what + " ") + what.size() + 2;
      const size_t colon = line.find(':', at);
      if (colon == std::string::npos) continue;
      got[line.substr(at, colon - at)].push_back(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    }
    return got;
  }

  bool servicesHold(const std::set<std::string>& boundaries, const std::set<std::string>& reports) {
    const auto packages = received("events", "package");
    const auto sent = received("reports", "report");
    for (const auto& b : boundaries)
      if (packages.count(b) == 0) return false;
    for (const auto& r : reports)
      if (sent.count(r) == 0) return false;
    return true;
  }

  // The events logs and packages the container holds now, by boundary,
  // with their lines: tells an upload still waiting from a package lost.
  std::map<std::string, size_t> eventsHeld() const {
    std::map<std::string, size_t> held;
    const auto looked =
        morvi_test::runPython(kLook, {data_.string(), (dir_.path() / "alarms").string()});
    std::istringstream lines(looked.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name;
      size_t count = 0;
      if (words >> kind >> name >> count && kind == "event") held[name] = count;
    }
    return held;
  }

  // What each launch said of an events package, under any of its names.
  std::string linesNaming(const std::string& boundary) const {
    std::set<std::string> names{boundary};
    if (auto it = eventNames_.find(boundary); it != eventNames_.end())
      names.insert(it->second.begin(), it->second.end());
    std::string said;
    for (int n = 1; n <= launches_; ++n) {
      morvi_test::EndedProgram launch;
      launch.output = morvi_test::textOfFile(dir_.path() / ("output-" + std::to_string(n)));
      for (const std::string& line : launch.linesWith("")) {
        if (std::any_of(names.begin(), names.end(),
                        [&](const std::string& name) { return line.find(name) != std::string::npos; }))
          said += "  launch " + std::to_string(n) + ": " + line + "\n";
      }
    }
    return said;
  }

  fs::path eventsFolder() const {
    return data_ / "Library/Caches/io.dezudo.sdk.ios.data/net.morvi.alarm/analytics/v2/events";
  }

  // Whether the container still holds a package the services hold: an
  // events package the events service logged, or any crash report package
  // ready to send. The app takes a package away only once the service's
  // answer has reached it; a launch ended before then sends it again.
  bool containerHoldsSentPackages() const {
    const auto packages = received("events", "package");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(eventsFolder(), error)) {
      const fs::path name = entry.path().filename();
      if (name.extension() == ".multipartmime" && packages.count(name.stem().string())) return true;
    }
    error.clear();
    for (const auto& entry : fs::directory_iterator(
             data_ / "Library/Caches/com.morvi.crash.data/net.morvi.alarm/v3/prepared", error)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.' && entry.path().extension() == ".multipartmime") return true;
    }
    return false;
  }

  morvi_test::ScopedTempDir dir_{"morvi failure flood"};
  const fs::path data_ = dir_.path() / "container";
  const fs::path logs_ = dir_.path() / "logs";
  const fs::path hold_ = dir_.path() / "hold";
  morvi_test::StartedProgram services_;
  std::vector<std::string> arguments_, environment_;
  int launches_ = 0;
  std::chrono::steady_clock::time_point lastEnd_ = std::chrono::steady_clock::now();
  std::string problems_, outputs_;
  std::map<std::string, size_t> events_;
  std::map<std::string, std::string> eventSeenAfter_, reports_;
  // The names of the files each events package was seen under (its log's,
  // then its own), to find what the launches said of it.
  std::map<std::string, std::set<std::string>> eventNames_;
  std::set<std::string> endedWhileAnswered_;
};

TEST_P(FailureFloodRunTest, NoSanitizerReportNoSavedDataLostNoReportOrEventLost) {
  const char* given = std::getenv("MORVI_FLOOD_SEED");
  const uint32_t seed = GetParam().drawn == 0 ? GetParam().seed
                        : given != nullptr && *given != '\0'
                            ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                            : std::random_device{}();
  std::mt19937 random(seed);
  // Each kind of call once, in a drawn order; one launch crashes.
  // With the most calls a launch lets through before the first failure:
  // about half of what a launch that adds an alarm makes of each kind, so
  // that some floods begin at the start and some later.
  std::vector<std::pair<std::string, unsigned long>> kinds{
      {"open", 500}, {"read", 200}, {"fstat,fstatat", 1000}, {"listing", 30}};
  std::shuffle(kinds.begin(), kinds.end(), random);
  const int crashing = std::uniform_int_distribution<int>(0, kFloodedLaunches - 1)(random);
  const std::string container = data_.string() + "/";
  std::vector<Flood> floods;
  std::string plan = "seed " + std::to_string(seed) + " (MORVI_FLOOD_SEED=" + std::to_string(seed) +
                     " runs it again):\n";
  for (int i = 0; i < kFloodedLaunches; ++i) {
    Flood flood;
    flood.calls.path = container;
    const auto& [calls, most] = kinds[static_cast<size_t>(i) % kinds.size()];
    flood.calls.calls = calls;
    flood.calls.error =
        std::vector<int>{EIO, ENOMEM, EMFILE}[std::uniform_int_distribution<int>(0, 2)(random)];
    flood.calls.every = std::uniform_int_distribution<unsigned long>(2, 10)(random);
    flood.calls.after = std::uniform_int_distribution<unsigned long>(0, most)(random);
    flood.crashes = i == crashing;
    floods.push_back(flood);
    plan += "  flooded launch " + std::to_string(i + 1) + ": " + flood.text() + "\n";
  }
  std::cout << plan << std::flush;
  SCOPED_TRACE(plan);

  ASSERT_NO_FATAL_FAILURE(startServices());

  // The alarms and the PIN, saved; then a crash.
  {
    const fs::path mark = dir_.path() / "saved.png";
    const auto run = crashedAfter(
        start("wait 1\nexpect title \"My Alarms\"\n" + addingAlarm("Car", 1, 3, 4, {0, 2}) +
                  addingAlarm("Bike", 4, 1, 2, {1}) + "png \"" + mark.string() + "\"\npause 600\n",
              {}),
        mark);
    judgeLaunch("the first launch", run, {128 + SIGABRT});
    ASSERT_TRUE(fs::exists(mark)) << run.output;
    const auto reference =
        morvi_test::runPython(kLook, {data_.string(), "reference"});
    ASSERT_EQ(reference.exitCode(), 0) << reference.output;
    ASSERT_NE(reference.output.find("\"names\": [\"Car\", \"Bike\"]"), std::string::npos)
        << reference.output;
    std::ofstream(dir_.path() / "alarms") << reference.output;
    look("the first launch", true);
    ASSERT_EQ(reports_.size(), 1u) << "the crash made no report\n" << run.output;
  }

  // The flood.
  int felt = 0;
  for (int i = 0; i < kFloodedLaunches; ++i) {
    const Flood& flood = floods[static_cast<size_t>(i)];
    const std::string launch = "flooded launch " + std::to_string(i + 1) + " (" + flood.text() + ")";
    const fs::path mark = dir_.path() / ("flooded-" + std::to_string(i + 1) + ".png");
    const std::string script = "wait 1\nexpect title \"My Alarms\"\n" +
                               addingAlarm("Boat" + std::to_string(i + 1), 2, 2, 3, {2}) +
                               (flood.crashes ? "png \"" + mark.string() + "\"\npause 600\n"
                                              : std::string("pause 4\n"));
    const auto started = start(script, morvi_test::failingReadsEnvironment(flood.calls));
    const auto run = flood.crashes ? crashedAfter(started, mark)
                                   : morvi_test::finishProgram(started, kRunCap);
    // Its script, a line that failed, or the crash it was given.
    judgeLaunch(launch, run,
                flood.crashes ? std::vector<int>{0, 1, 128 + SIGABRT} : std::vector<int>{0, 1});
    look(launch, flood.crashes);
    // Every failure is said with the system's reason: how many lines did.
    const size_t said = run.linesWith(std::strerror(flood.calls.error)).size();
    felt += said > 0 ? 1 : 0;
    std::cout << "  " << said << " of its lines say \"" << std::strerror(flood.calls.error)
              << "\"\n"
              << std::flush;
  }

  // A flood that no launch felt would show nothing.
  EXPECT_GT(felt, 0) << "no flooded launch said a failure with its reason";

  // A normal launch, ended once the services hold everything seen so far
  // and the launch has taken away every package they answered.
  {
    std::set<std::string> boundaries, reports;
    for (const auto& [b, lines] : events_) boundaries.insert(b);
    for (const auto& [r, launch] : reports_) reports.insert(r);
    const auto started = start("wait 1\nexpect title \"My Alarms\"\npause 600\n", {});
    os::dispatch::waitUntil(
        [&] {
          return (servicesHold(boundaries, reports) && !containerHoldsSentPackages()) ||
                 morvi_test::programEnded(started);
        },
        kRunCap);
    if (!morvi_test::programEnded(started)) ::kill(started.pid, SIGTERM);
    const auto run = morvi_test::finishProgram(started, kRunCap);
    judgeLaunch("the first normal launch", run, {128 + SIGTERM});
    look("the first normal launch", false);
    // That launch packages and sends its own events when it will, so the
    // end it is given can come between the service's answer and the
    // package's removal: a package the service logged and the container
    // still holds is sent again by the next launch, once.
    const auto packages = received("events", "package");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(eventsFolder(), error)) {
      const fs::path name = entry.path().filename();
      if (name.extension() == ".multipartmime" && packages.count(name.stem().string()))
        endedWhileAnswered_.insert(name.stem().string());
    }
  }
  // The user arms "Car" and disarms it with the PIN saved at first.
  {
    const auto run = morvi_test::finishProgram(
        start("wait 1\nexpect title \"My Alarms\"\nexpect text nameLabel#0 Car\n"
              "expect text nameLabel#1 Bike\ntap circleButton#0\nexpect visible launch\n"
              "tap launch\nexpect title Arming\ntap arm\nexpect state arming\nwait 1.3\n"
              "expect state armed\nwait 1.5\nmotion 0.6 0 -1\nwait 0.1\nmotion 0 0 -1\n"
              "expect visible passwordView\nwait 3\nexpect state fired\ntap \"key 5\"\n"
              "tap \"key 8\"\ntap \"key 3\"\nwait 0.2\nexpect state disarmed\nwait 0.6\n"
              "expect title \"My Alarms\"\n",
              {}),
        kRunCap);
    judgeLaunch("the second normal launch", run, {0});
  }
  problems_ += endServices();

  // Every package seen between launches reached the events service once,
  // with every line it held; every crash report made reached the report
  // service once; nothing was refused; no service said a sanitizer's report.
  const auto packages = received("events", "package");
  const auto held = eventsHeld();
  for (const auto& [boundary, lines] : events_) {
    const auto it = packages.find(boundary);
    if (it == packages.end()) {
      const auto still = held.find(boundary);
      problems_ += "the events of " + boundary + " (" + std::to_string(lines) + " lines, seen after " +
                   eventSeenAfter_[boundary] + ") never reached the service; " +
                   (still == held.end() ? std::string("the container no longer holds them")
                                        : "the container still holds them (" +
                                              std::to_string(still->second) + " lines)") +
                   "\n" + linesNaming(boundary);
    } else if (it->second.front() < lines) {
      problems_ += "the events of " + boundary + " reached the service with " +
                   std::to_string(it->second.front()) + " of their " + std::to_string(lines) +
                   " lines\n";
    }
  }
  for (const auto& [boundary, times] : packages) {
    if (times.size() <= 1 || (times.size() == 2 && endedWhileAnswered_.count(boundary))) continue;
    problems_ += "the events of " + boundary + " reached the service " +
                 std::to_string(times.size()) + " times:\n";
    for (const std::string& line : logLines("events", boundary)) problems_ += "  " + line + "\n";
  }
  const auto sent = received("reports", "report");
  for (const auto& [report, launch] : reports_) {
    if (sent.count(report) == 0)
      problems_ += "the crash report " + report + " (made in " + launch + ") never reached the service\n";
  }
  for (const auto& [report, times] : sent) {
    if (times.size() <= 1) continue;
    problems_ += "the crash report " + report + " reached the service " +
                 std::to_string(times.size()) + " times:\n";
    for (const std::string& line : logLines("reports", report)) problems_ += "  " + line + "\n";
  }
  for (const char* service : {"events", "kit", "reports", "measurement", "identity", "push", "database"}) {
    for (const char* said : {"refused: ", "Sanitizer", "runtime error"}) {
      for (const std::string& line : logLines(service, said))
        problems_ += std::string(service) + " service: " + line + "\n";
    }
  }
  // Uploads a launch gave up (a read of its package failed) or a crash cut
  // are no refusals: their packages and reports arrive whole later. Shown.
  for (const char* service : {"events", "reports"}) {
    for (const std::string& line : logLines(service, "cut short: "))
      std::cout << service << " service: " << line << "\n";
  }
  EXPECT_EQ(problems_, "") << plan << outputs_;
}

// Two containers of four flooded launches each, every run drawing its own
// seeds (MORVI_FLOOD_CASES=N, set when the cases are listed, gives N), and
// one for each seed that once failed:
//  - 3521683058: its second flooded launch, the first after a crash (every
//    2nd read failing with EMFILE after 198), gives up the uploads of a
//    package and of a crash report whose reads failed, after their
//    requests' headers went out; its first normal launch sends packages of
//    the flooded launches;
//  - 1242582461: its third flooded launch, the first after a crash (every
//    6th read failing with ENOMEM after 110), gives up a package's upload
//    so.
std::vector<FloodCase> floodCases() {
  const char* given = std::getenv("MORVI_FLOOD_CASES");
  const int n = given != nullptr ? std::atoi(given) : 0;
  std::vector<FloodCase> cases;
  for (int i = 1; i <= (n > 0 ? n : 2); ++i) cases.push_back({i, 0});
  for (uint32_t seed : {3521683058u, 1242582461u}) cases.push_back({0, seed});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FailureFloodRunTest, ::testing::ValuesIn(floodCases()),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return info.param.drawn != 0 ? "Run" + std::to_string(info.param.drawn)
                                                        : "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace failure_flood_run_test
