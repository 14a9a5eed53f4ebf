// A child program run watched through /proc: its descriptors limited
// before its exec, its open descriptors and peak memory sampled until it
// ends, its output (standard output and error) kept.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace watched_child {

// What a child run left: its status, its output (standard output and
// error), and what /proc showed of it while it ran.
struct WatchedRun {
  int status = -1;
  bool killedByTest = false;
  std::string output;
  size_t peakDescriptors = 0;
  uint64_t peakMemoryKB = 0;  // VmHWM
  double seconds = 0;
  rusage usage{};
};

inline size_t openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

inline uint64_t peakMemoryKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `argv` (no shell) with the environment plus `extraEnv`, its
// descriptors limited to `descriptorLimit`, and samples its open
// descriptors and peak memory every millisecond or so until it ends; it is
// killed (SIGKILL) once `cap` has passed.
inline WatchedRun runWatched(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extraEnv, rlim_t descriptorLimit,
                             std::chrono::seconds cap) {
  WatchedRun run;
  // The extra variables replace those of the same names.
  std::set<std::string> names;
  for (const auto& e : extraEnv) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!names.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], exec[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(exec, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  const rlimit limit{descriptorLimit, descriptorLimit};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (const int fd : {out[0], out[1], exec[0], exec[1]}) ::close(fd);
    return run;
  }
  if (pid == 0) {
    // Only what is safe between fork and exec.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 ||
        ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Until its exec the child is a copy of this process, with this
  // process's descriptors and memory: it is watched only from then on (the
  // end of `exec` closes with the exec, or with the child's end).
  ::close(exec[1]);
  char none;
  while (::read(exec[0], &none, 1) < 0 && errno == EINTR) {
  }
  ::close(exec[0]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  bool ended = false;
  auto drain = [&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      run.output.append(buffer, static_cast<size_t>(n));
  };
  while (!ended) {
    run.peakDescriptors = std::max(run.peakDescriptors, openDescriptors(pid));
    run.peakMemoryKB = std::max(run.peakMemoryKB, peakMemoryKB(pid));
    pollfd watch{out[0], POLLIN, 0};
    ::poll(&watch, 1, 1);
    drain();
    ended = ::wait4(pid, &run.status, WNOHANG, &run.usage) == pid;
    if (!ended && std::chrono::steady_clock::now() - began > cap) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.killedByTest = true;
      ended = true;
    }
  }
  ::fcntl(out[0], F_SETFL, 0);
  drain();
  ::close(out[0]);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return run;
}

inline std::string describe(const WatchedRun& run) {
  std::ostringstream text;
  text << "status " << run.status << (run.killedByTest ? " (killed by the test)" : "") << ", "
       << run.seconds << " s (cpu " << run.usage.ru_utime.tv_sec + run.usage.ru_utime.tv_usec / 1e6
       << " user " << run.usage.ru_stime.tv_sec + run.usage.ru_stime.tv_usec / 1e6 << " sys), peak "
       << run.peakDescriptors << " descriptors, " << run.peakMemoryKB << " kB; output:\n"
       << run.output.substr(0, 4000);
  return text.str();
}

}  // namespace watched_child
