// Test support for cases that run a program (the app headless, or this test
// executable again) as a child they watch: started from an argument vector
// in a working folder of the case's, both output streams to a file, with
// variables added to the environment; its end awaited with a real-time cap
// (killed past it); whether it has ended, or is traced.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"

extern char** environ;

namespace morvi_test {

struct StartedProgram {
  pid_t pid = -1;
  std::filesystem::path output;
};

struct EndedProgram {
  bool ended = false;  // false: still going at the cap, then killed
  int exitCode = -1;   // 128 + the signal when a signal ended it
  std::string output;

  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      if (line.find(part) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
};

inline std::string textOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts argv[0] (a full path) with the arguments in `folder`, standard
// input from /dev/null, both output streams to `output`, the environment
// with `extraEnv` ("NAME=value" each) added after it (so they win).
inline StartedProgram startProgram(const std::vector<std::string>& argv,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& output,
                                   const std::vector<std::string>& extraEnv = {}) {
  StartedProgram started;
  started.output = output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : extraEnv) {
      if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    started.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// Waits for the program to end, `cap` seconds at most (then kills it).
inline EndedProgram finishProgram(const StartedProgram& started, double cap) {
  EndedProgram ended;
  if (started.pid < 0) return ended;
  int status = 0;
  ended.ended = os::dispatch::waitUntil(
      [&] {
        const pid_t done = ::waitpid(started.pid, &status, WNOHANG);
        return done == started.pid || (done < 0 && errno != EINTR);
      },
      cap);
  if (!ended.ended) {
    ::kill(started.pid, SIGKILL);
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.output = textOfFile(started.output);
  return ended;
}

// Whether the program has ended (it is left to be waited for).
inline bool programEnded(const StartedProgram& started) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Whether every thread of `pid` has a tracer. A thread that ends while it
// is looked at (its status gone, or cut short before its tracer's line) is
// no longer one of them; a listing that fails answers no.
inline bool tracedThroughout(pid_t pid) {
  std::error_code ec;
  int traced = 0;
  std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec);
  for (; !ec && task != std::filesystem::directory_iterator(); task.increment(ec)) {
    std::ifstream status(task->path() / "status");
    std::string line;
    std::optional<bool> tracer;
    while (!tracer && std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) tracer = std::stol(line.substr(10)) != 0;
    }
    if (!tracer) continue;
    if (!*tracer) return false;
    ++traced;
  }
  return !ec && traced > 0;
}

// Whether the program holds `folder` open now (one of its descriptors is
// that folder, at that path).
inline bool programHolds(const StartedProgram& started, const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(started.pid) + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) == folder) return true;
  }
  return false;
}

// A headless script that saves an alarm NAME with its timers, sensitivity,
// actions and PIN (three digits), then opens the about screen.
inline std::string savingAlarmScript(const std::string& name, int first, int second, int third) {
  return "wait 1\nexpect title \"My Alarms\"\ntap add\nexpect title Alarm\n"
         "type nameTextField " +
         name +
         "\ntap timersView\nexpect title Timers\nslide armSlider 2\nslide disarmSlider 3\n"
         "tap okButton\nexpect title Alarm\ntap movementView\nexpect title Movement\n"
         "slide customSlider 2\ntap okButton\ntap actionView\nexpect title Actions\n"
         "tap selectionButton#1\ntap okButton\nexpect title Alarm\n"
         "pick picker1 " +
         std::to_string(first) + "\npick picker2 " + std::to_string(second) + "\npick picker3 " +
         std::to_string(third) +
         "\ntap okButton\nexpect title \"My Alarms\"\ntap info\nexpect title About\n"
         "pause 2\n";
}

// A script's lines that add an alarm in the editor: its timers, sensitivity, one action and the
// PIN 583.
inline std::string addingAlarm(const std::string& name, int arm, int disarm, int sensitivity, int action) {
  return "tap add\nexpect title Alarm\ntype nameTextField " + name +
         "\ntap timersView\nexpect title Timers\nslide armSlider " + std::to_string(arm) +
         "\nslide disarmSlider " + std::to_string(disarm) +
         "\ntap okButton\nexpect title Alarm\ntap movementView\nexpect title Movement\n"
         "slide customSlider " +
         std::to_string(sensitivity) +
         "\ntap okButton\ntap actionView\nexpect title Actions\ntap selectionButton#" +
         std::to_string(action) +
         "\ntap okButton\nexpect title Alarm\npick picker1 5\npick picker2 8\npick picker3 3\n"
         "tap okButton\nexpect title \"My Alarms\"\n";
}

// The first launch of the cases that keep what the user saved: Car and
// Bike added with their settings and the PIN 583, and time for the saves.
inline std::string savingCarAndBike() {
  return "wait 1\nexpect title \"My Alarms\"\n" + addingAlarm("Car", 1, 3, 4, 1) +
         addingAlarm("Bike", 4, 1, 2, 2) + "pause 2\n";
}

// A later launch of those cases, in which the user adds Boat.
inline std::string addingBoat() {
  return "wait 1\nexpect title \"My Alarms\"\n" + addingAlarm("Boat", 2, 2, 3, 0) + "pause 2\n";
}

}  // namespace morvi_test
