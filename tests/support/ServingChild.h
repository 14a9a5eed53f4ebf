// Test support: this test executable run again as a child that serves the
// test's commands, a line each, on a socket at descriptor kServedCommandFd,
// and answers each with a line. A child told where to hold (MORVI_TEST_KILL_AT's
// form, the seam of os/foundation/OwnFile.h's killHereForTests) gets the
// seam's socket at kServedHoldFd and holds there until released.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/FileText.h"

extern char** environ;

namespace morvi_test {

// The descriptors a served child gets: the test's commands and, for one
// told to hold, the seam's socket.
constexpr int kServedCommandFd = 3;
constexpr int kServedHoldFd = 4;

// Written to a socket whose other end may be gone (a child that ended):
// that is seen in what it answers, never a SIGPIPE.
inline void sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line read from `fd` (without its newline), waiting at most until
// `deadline` and looking again at least once a second; nullopt when the
// other end is gone or the time is up.
inline std::optional<std::string> lineFrom(int fd,
                                           std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    char c;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      continue;
    }
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// The test's side of one served child: started running the cases
// `gtestFilter` picks, with this process's environment (less the seam's
// variables) and `extraEnv`, its standard error in `errors`; `holdAt` not
// empty, it holds there. `cap` is the longest it is waited for where a wait
// has no deadline of its own.
class ServingChild {
 public:
  using Clock = std::chrono::steady_clock;

  ServingChild(const std::string& gtestFilter, const std::vector<std::string>& extraEnv,
               const std::string& errors, const std::string& holdAt, Clock::duration cap)
      : errors_(errors), cap_(cap) {
    int commands[2] = {-1, -1}, hold[2] = {-1, -1};
    const bool held = !holdAt.empty();
    if (!socketPair(commands) || (held && !socketPair(hold))) {
      for (int fd : {commands[0], commands[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    command_ = commands[0];
    hold_ = hold[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("MORVI_TEST_KILL_AT=", 0) != 0 &&
          entry.rfind("MORVI_TEST_HOLD_FD=", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (held) {
      env.push_back("MORVI_TEST_KILL_AT=" + holdAt);
      env.push_back("MORVI_TEST_HOLD_FD=" + std::to_string(kServedHoldFd));
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + gtestFilter;
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                            nullptr};
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[1], kServedCommandFd);
    if (held) posix_spawn_file_actions_adddup2(&actions, hold[1], kServedHoldFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[1]);
    if (held) ::close(hold[1]);
  }
  ~ServingChild() {
    if (command_ >= 0) ::close(command_);
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the child wrote to its standard error so far.
  std::string errors() const { return bytesOf(errors_); }

  void send(const std::string& command) { sendAll(command_, command + "\n"); }
  // The answer to the last command, waiting at most until `deadline`.
  std::string answer(Clock::time_point deadline) {
    return lineFrom(command_, deadline).value_or("no answer in time");
  }
  std::string answer() { return answer(Clock::now() + cap_); }

  // Whether the child holds at its moment now.
  bool held() {
    pollfd p{hold_, POLLIN, 0};
    const auto deadline = Clock::now() + cap_;
    for (;;) {
      const int ready = ::poll(&p, 1, 1000);
      char word;
      if (ready > 0) return ::read(hold_, &word, 1) == 1;
      if ((ready < 0 && errno != EINTR) || Clock::now() > deadline) return false;
    }
  }
  void release() { sendAll(hold_, "r"); }

  // Stops the child and waits until the system says it is stopped.
  bool stop() {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFSTOPPED(status);
  }
  bool resume() { return ::kill(pid_, SIGCONT) == 0; }

  // Ends the child (its commands closed) and answers its exit status, -1
  // when it did not end within the cap.
  int end() {
    ::close(command_);
    command_ = -1;
    const auto deadline = Clock::now() + cap_;
    int status = -1;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return status;
      }
      if ((done < 0 && errno != EINTR) || Clock::now() > deadline) return -1;
      const timespec step{0, 10 * 1000 * 1000};
      ::nanosleep(&step, nullptr);
    }
  }

 private:
  // Both ends at descriptors above the ones the child is given, so that
  // handing one to it never replaces another.
  static bool socketPair(int ends[2]) {
    int made[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made) != 0) return false;
    for (int i = 0; i < 2; ++i) {
      ends[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 10);
      ::close(made[i]);
    }
    if (ends[0] >= 0 && ends[1] >= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (ends[i] >= 0) ::close(ends[i]);
      ends[i] = -1;
    }
    return false;
  }

  std::string errors_;
  Clock::duration cap_;
  pid_t pid_ = -1;
  int command_ = -1;
  int hold_ = -1;
  bool ended_ = false;
};

}  // namespace morvi_test
