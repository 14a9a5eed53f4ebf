// Test support for cases that run many launches of a program, each one on
// a folder of its own: they run a few at a time, and each launch still
// going after its cap is killed, as finishProgram() kills it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/support/HeadlessProgram.h"

namespace morvi_test {

// One launch: its argument vector, working folder, output file (both
// streams) and the variables added to its environment.
struct Launch {
  std::vector<std::string> argv;
  std::filesystem::path folder;
  std::filesystem::path output;
  std::vector<std::string> env;
};

// A headless launch of the program `program` on `container`, in the
// folder `dir`: its script is written there as script-NAME.morvi and its
// output goes to output-NAME.
inline Launch headlessLaunch(const std::string& program, const std::filesystem::path& dir,
                             const std::string& name, const std::filesystem::path& container,
                             const std::string& script, std::vector<std::string> env) {
  const std::filesystem::path file = dir / ("script-" + name + ".morvi");
  std::ofstream(file) << script;
  return Launch{{program, "--headless", "--script", file.string(), "--container", container.string()},
                dir,
                dir / ("output-" + name),
                std::move(env)};
}

// Runs the launches, at most `atOnce` at a time, in the order given; the
// ends, in that order. `done`, when given, sees each launch's end as soon as
// it comes (its index and end), so that a case judges and clears its folder
// while the next ones run.
inline std::vector<EndedProgram> runLaunches(
    const std::vector<Launch>& launches, size_t atOnce, double cap,
    const std::function<void(size_t, const EndedProgram&)>& done = {}) {
  using Clock = std::chrono::steady_clock;
  struct Running {
    size_t index;
    StartedProgram started;
    Clock::time_point since;
  };
  std::vector<EndedProgram> ended(launches.size());
  std::vector<Running> running;
  size_t next = 0;
  const auto overCap = [cap](const Running& r) {
    return std::chrono::duration<double>(Clock::now() - r.since).count() > cap;
  };
  while (next < launches.size() || !running.empty()) {
    while (next < launches.size() && running.size() < (atOnce == 0 ? 1 : atOnce)) {
      const Launch& l = launches[next];
      running.push_back({next, startProgram(l.argv, l.folder, l.output, l.env), Clock::now()});
      ++next;
    }
    os::dispatch::waitUntil(
        [&] {
          for (const Running& r : running) {
            if (r.started.pid < 0 || programEnded(r.started) || overCap(r)) return true;
          }
          return false;
        },
        cap);
    for (auto it = running.begin(); it != running.end();) {
      if (it->started.pid >= 0 && !programEnded(it->started) && !overCap(*it)) {
        ++it;
        continue;
      }
      // Ended: answered at once. Over its cap: killed.
      ended[it->index] = finishProgram(it->started, 0);
      if (done) done(it->index, ended[it->index]);
      it = running.erase(it);
    }
  }
  return ended;
}

}  // namespace morvi_test
