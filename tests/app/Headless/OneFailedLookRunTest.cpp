// The program itself, headless, on a container holding the alarms "Car" and
// "Bike" with their settings and the PIN 583 (saved by a first launch),
// then launches in which the user adds an alarm "Boat", each on a copy of
// that container, with calls under a folder where defaults are kept failing
// one at a time: a look (fstat, fstatat, stat), listing or open there fails
// once with an I/O error, for want of memory or of room on the disk, and
// the launch goes on. A launch without failures counts and traces the calls
// there: N of them, of which the first S make the start (the container's
// claims, and each domain's claim and first read of its file, up to the
// first read of every file the folder held). Then launch K of S fails call
// K, exactly as that launch makes it, and every Sth call after it (K + S,
// K + 2S, ..., as the calls come once the first failure has changed what
// follows): every call of the start fails in a launch of its own, and most
// later calls (the domains' claims again, reads and writes) in some
// launch. A launch that ends before its last failures (a start refused in
// a line) hands them to another launch. The folders: Library/Preferences
// (the app's defaults, the measurement's and its monitor's) and the kit's
// folder in Library/Application Support (its installation id).
//
// After each launch, judged by Python's plistlib: Car and Bike are listed
// first with every setting they had, the PIN's marker is kept, and so are
// the measurement identity (its app instance id and first open time) and
// the kit's installation id; Boat follows them or is not saved, and then
// a line of the launch says why, with the system's reason. A failed look is
// never taken for an empty folder whose defaults may be written over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/LaunchesAtOnce.h"
#include "tests/support/TempDir.h"

namespace one_failed_look_run_test {

namespace fs = std::filesystem;

// A headless launch takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 240;
// Launches running at once: each keeps about one core busy.
constexpr size_t kAtOnce = 4;
// The most launches for a folder: a start longer than this (a file the
// folder held that a launch never reads) is failed call by call up to
// here, and the rest every this many calls.
constexpr unsigned long kMostLaunches = 96;
// The rounds in which failures a launch ended before are handed on.
constexpr int kRounds = 3;
// The calls that fail, and the errnos in turn.
constexpr const char* kCalls = "open,fstat,fstatat,listing";
constexpr int kErrors[] = {EIO, ENOMEM, ENOSPC};

// What a launch kept of what the first one saved: the arguments are the
// first launch's container and the launch's. Prints "Boat saved" or "Boat
// not saved", then one line for each thing lost.
constexpr const char* kKept = R"PY(
import os, plistlib, sys
saved, now = sys.argv[1], sys.argv[2]
def load(root, name):
    try:
        with open(os.path.join(root, name), 'rb') as f:
            return plistlib.load(f)
    except FileNotFoundError:
        return {}
    except Exception as e:
        return {'<unreadable>': repr(e)}
lost = []
def same(name, keys):
    before, after = load(saved, name), load(now, name)
    for key in sorted(set(before) | set(after)):
        if keys(key) and before.get(key) != after.get(key):
            lost.append('%s: %s was %r, is %r' % (name, key, before.get(key), after.get(key)))
alarms = 'Library/Preferences/net.morvi.alarm.plist'
names = load(now, alarms).get('TavrelNames')
if names not in (['Car', 'Bike'], ['Car', 'Bike', 'Boat']):
    lost.append('%s: the list is %r' % (alarms, names))
same(alarms, lambda key: key.startswith(('Car', 'Bike')) or key == 'myDefaultMOrviTest')
same('Library/Preferences/com.rarivu.measurement.plist',
     lambda key: key in ('/rarivu/measurement/app_instance_id',
                         '/rarivu/measurement/first_open_timestamp_ms'))
same('Library/Application Support/com.dozedudezar/CLSUserDefaults.plist',
     lambda key: key == 'com.dozedudezar.install.uuid')
print('Boat saved' if names == ['Car', 'Bike', 'Boat'] else 'Boat not saved')
for line in lost:
    print(line)
)PY";

// A folder where defaults are kept, by its path in the container.
struct Folder {
  const char* name;
  const char* path;
};

constexpr Folder kFolders[] = {
    {"preferences", "Library/Preferences"},
    {"kit", "Library/Application Support/com.dozedudezar"},
};

// The calls of a start under `folder`, from a trace of a launch without
// failures: up to the first read of every file the folder held before the
// launch (`held`: its open and the two looks at the open file that
// follow); all of them when a file is never read.
unsigned long startCalls(const fs::path& trace, const fs::path& folder, const fs::path& held) {
  std::set<std::string> unread;
  for (const auto& entry : fs::directory_iterator(held)) {
    unread.insert((folder / entry.path().filename()).string());
  }
  std::ifstream in(trace);
  unsigned long last = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, fate, path;
    words >> last >> kind >> fate;
    std::getline(words >> std::ws, path);
    if (kind == "open") unread.erase(path);
    if (unread.empty()) return last + 2;
  }
  return last;
}

// The calls of a launch's trace that failed, one line each.
std::string failedCalls(const fs::path& trace) {
  std::ifstream in(trace);
  std::string failed;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string number, kind, fate;
    words >> number >> kind >> fate;
    if (fate == "failed") failed += "    " + line + "\n";
  }
  return failed;
}

TEST(OneFailedLookRunTest, EverySavedSettingIsKeptWhicheverLookListingOrOpenFailsOnce) {
  morvi_test::ScopedTempDir dir("morvi one failed look run");
  const fs::path saved = dir.path() / "saved";
  const auto launch = [&](const std::string& name, const fs::path& container,
                          const std::string& script, std::vector<std::string> env) {
    return morvi_test::headlessLaunch(MORVI_PROGRAM, dir.path(), name, container, script,
                                      std::move(env));
  };
  const auto copied = [&](const std::string& name) {
    const fs::path container = dir.path() / name;
    fs::copy(saved, container, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return container;
  };

  // Car and Bike, saved.
  {
    const auto first =
        morvi_test::runLaunches({launch("first", saved, morvi_test::savingCarAndBike(), {})}, 1,
                                kRunCap)[0];
    ASSERT_TRUE(first.ended) << "held past its usual time:\n" << first.output;
    ASSERT_EQ(first.exitCode, 0) << first.output;
  }
  const std::string adding = morvi_test::addingBoat();
  const auto failingIn = [](const fs::path& container, const Folder& folder) {
    morvi_test::FailingCalls calls;
    calls.path = (container / folder.path).string() + "/";
    calls.calls = kCalls;
    return calls;
  };

  // The calls under each folder of a launch without failures, counted
  // (nothing fails: the first call to fail is past the last).
  std::vector<morvi_test::Launch> counting;
  std::vector<std::string> countFiles, traceFiles;
  for (const Folder& folder : kFolders) {
    const std::string name = std::string("count-") + folder.name;
    morvi_test::FailingCalls calls = failingIn(copied(name), folder);
    calls.after = ~0ul >> 1;
    calls.countFile = (dir.path() / (name + ".counts")).string();
    calls.traceFile = (dir.path() / (name + ".trace")).string();
    countFiles.push_back(calls.countFile);
    traceFiles.push_back(calls.traceFile);
    counting.push_back(
        launch(name, dir.path() / name, adding, morvi_test::failingReadsEnvironment(calls)));
  }
  const auto counted = morvi_test::runLaunches(counting, kAtOnce, kRunCap);
  std::vector<unsigned long> callsIn, startIn;
  for (size_t f = 0; f < std::size(kFolders); ++f) {
    ASSERT_TRUE(counted[f].ended) << "held past its usual time:\n" << counted[f].output;
    ASSERT_EQ(counted[f].exitCode, 0) << counted[f].output;
    callsIn.push_back(morvi_test::countedCalls(countFiles[f]).matched);
    ASSERT_GT(callsIn.back(), 0u) << "no call under " << kFolders[f].path;
    const fs::path countedFolder =
        dir.path() / (std::string("count-") + kFolders[f].name) / kFolders[f].path;
    startIn.push_back(
        std::min(callsIn[f], startCalls(traceFiles[f], countedFolder, saved / kFolders[f].path)));
    fs::remove_all(dir.path() / (std::string("count-") + kFolders[f].name));
  }

  // One launch for each first call to fail; then, for a launch that ended
  // before its last failures, one from the first it did not reach.
  struct Failing {
    const Folder* folder;
    unsigned long first;  // the first call that fails
    unsigned long every;  // and every this many after it
    int error;
  };
  std::vector<Failing> todo;
  std::string plan;
  for (size_t f = 0; f < std::size(kFolders); ++f) {
    const unsigned long every = std::min(startIn[f], kMostLaunches);
    for (unsigned long first = 1; first <= every; ++first) {
      todo.push_back({&kFolders[f], first, every, kErrors[first % std::size(kErrors)]});
    }
    plan += std::string(kFolders[f].path) + ": " + std::to_string(callsIn[f]) + " calls, " +
            std::to_string(startIn[f]) + " of them at the start, failed in " +
            std::to_string(every) + " launches\n";
  }
  std::cout << plan << std::flush;
  SCOPED_TRACE(plan);

  std::string problems;
  std::vector<unsigned long> failedIn(std::size(kFolders));
  int launched = 0;
  for (int round = 0; round < kRounds && !todo.empty(); ++round) {
    std::vector<morvi_test::Launch> launches;
    std::vector<fs::path> containers, counts, traces;
    for (const Failing& one : todo) {
      const std::string name = std::string(one.folder->name) + "-" + std::to_string(++launched);
      containers.push_back(copied(name));
      morvi_test::FailingCalls calls = failingIn(containers.back(), *one.folder);
      calls.error = one.error;
      calls.first = one.first;
      calls.every = one.every;
      counts.push_back(dir.path() / (name + ".counts"));
      traces.push_back(dir.path() / (name + ".trace"));
      calls.countFile = counts.back().string();
      calls.traceFile = traces.back().string();
      launches.push_back(
          launch(name, containers.back(), adding, morvi_test::failingReadsEnvironment(calls)));
    }
    std::vector<Failing> next;
    // Each launch judged as it ends, its container removed then.
    morvi_test::runLaunches(
        launches, kAtOnce, kRunCap, [&](size_t i, const morvi_test::EndedProgram& run) {
          const Failing& one = todo[i];
          const size_t f = static_cast<size_t>(one.folder - kFolders);
          const std::string reason = std::strerror(one.error);
          const morvi_test::CountedCalls calls = morvi_test::countedCalls(counts[i].string());
          failedIn[f] += calls.failed;
          std::string lost;
          if (!run.ended) lost += "  still going after " + std::to_string(kRunCap) + " s\n";
          for (const char* said : {"Sanitizer", "runtime error"}) {
            for (const std::string& line : run.linesWith(said)) lost += "  " + line + "\n";
          }
          // Its script, or a start that says in a line why it cannot go on.
          if (run.exitCode != 0 && run.exitCode != 1) {
            lost += "  ended with status " + std::to_string(run.exitCode) + "\n";
          }
          const auto kept = morvi_test::runPython(kKept, {saved.string(), containers[i].string()});
          if (kept.exitCode() != 0) lost += "  the judge failed: " + kept.output;
          std::istringstream lines(kept.output);
          std::string boat;
          std::getline(lines, boat);
          for (std::string line; std::getline(lines, line);) lost += "  " + line + "\n";
          if ((boat != "Boat saved" || run.exitCode != 0) && calls.failed > 0 &&
              run.linesWith(reason).empty()) {
            lost += "  Boat is not saved, and no line says why (\"" + reason + "\")\n";
          }
          if (!lost.empty()) {
            problems += std::string(one.folder->path) + ", calls " + std::to_string(one.first) +
                        ", " + std::to_string(one.first + one.every) + ", ... failing with " +
                        morvi_test::errnoName(one.error) + " (" + boat + "):\n" + lost +
                        "  the calls that failed:\n" + failedCalls(traces[i]) +
                        "  the launch said:\n";
            for (const std::string& line : run.linesWith("")) {
              if (line != "Ring" && line != "Flash" && line != "Vibration") {
                problems += "    " + line + "\n";
              }
            }
          }
          // Ended before its last failures: the rest go to another launch.
          const unsigned long reached = one.first + calls.failed * one.every;
          if (run.exitCode != 0 && reached <= callsIn[f]) {
            next.push_back({one.folder, reached, one.every, one.error});
          }
          std::error_code ec;
          fs::remove_all(containers[i], ec);
        });
    todo = std::move(next);
  }
  EXPECT_TRUE(problems.empty()) << problems;
  // The launches met most calls: each makes about as many calls there as
  // the one counted, give or take what its queues do at once.
  for (size_t f = 0; f < std::size(kFolders); ++f) {
    EXPECT_GE(failedIn[f] * 5, callsIn[f] * 4)
        << kFolders[f].path << ": " << failedIn[f] << " of " << callsIn[f] << " calls failed";
  }
}

}  // namespace one_failed_look_run_test
