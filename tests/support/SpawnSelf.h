// Test support: starts this test executable again as a child process that
// runs one test (for tests that kill a child at a moment they pick), with the
// parent's environment plus some variables.
#pragma once

#include <spawn.h>
#include <unistd.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace morvi_test {

// The child's pid, or -1 when it could not be started. `actions` may be null.
inline pid_t spawnSelf(const std::string& gtestFilter, const std::vector<std::string>& extraEnv,
                       const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=" + gtestFilter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// Starts the child with its standard output going into a pipe; `readEnd`
// gets the parent's end of it (-1 when the pipe or the child could not be
// made). The child's pid, or -1.
inline pid_t spawnSelfWithOutput(const std::string& gtestFilter,
                                 const std::vector<std::string>& extraEnv, int* readEnd) {
  *readEnd = -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const pid_t pid = spawnSelf(gtestFilter, extraEnv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  *readEnd = out[0];
  return pid;
}

}  // namespace morvi_test
