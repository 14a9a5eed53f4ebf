// Test support for crash tests: runs one test of this same executable as a
// child process (its gtest filter, with one extra environment variable),
// reads the numbers it prints one per line on standard output, and kills it
// with SIGKILL once it printed `killAfter` or more.
//
// Header-only and free of project dependencies.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace morvi_test {

struct KilledChild {
  bool started = false;
  bool killed = false;   // ended by our SIGKILL
  int acknowledged = 0;  // the last number it printed
  std::string problem;   // why it did not get that far, when it did not
};

inline KilledChild runChildUntilKilled(const std::string& gtestFilter,
                                       const std::string& environmentAssignment, int killAfter,
                                       int stallMilliseconds = 60000) {
  KilledChild result;
  int out[2];
  if (pipe(out) != 0) {
    result.problem = "pipe";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string assignment = environmentAssignment;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(assignment.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtestFilter;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    result.problem = "spawn";
    return result;
  }
  result.started = true;
  std::string buffer;
  while (result.acknowledged < killAfter) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, stallMilliseconds) <= 0) {
      result.problem = "child stalled";
      break;
    }
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) {
      result.problem = "child ended early";
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t pos; (pos = buffer.find('\n')) != std::string::npos; buffer.erase(0, pos + 1)) {
      const std::string line = buffer.substr(0, pos);
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        result.acknowledged = std::atoi(line.c_str());
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return result;
}

}  // namespace morvi_test
