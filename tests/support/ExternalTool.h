// Test support shared by every suite: running an independent tool (protoc,
// python3) and reading its output.
//
// Tools run from an argument vector, never through a shell, so no path or
// text passed to them can change the command. Temporary files go under
// TMPDIR when it is set.
//
// Header-only and free of project dependencies, so any test executable can
// include it by its path from the repository root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace morvi_test {

struct ToolResult {
  int status = -1;  // as waitpid() answers it; -1 when the tool did not start
  std::string output;

  // The exit code, or -1 when the tool did not start or ended on a signal.
  int exitCode() const { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// The folder for temporary files: TMPDIR when set, else /tmp; no trailing '/'.
inline std::string tempDir() {
  // A child of a test process (a death test's, a killed crash child) keeps
  // the files its product code makes in a folder of the parent's (see the
  // test main), but the test's own folders are named in the parent's
  // temporary folder, as the parent names them.
  const char* parents = getenv("MORVI_TEST_TMPDIR");
  const char* t = parents && *parents ? parents : getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Runs argv[0] (looked up on PATH unless it holds a '/') with the arguments,
// writes `input` to its standard input and collects its standard output
// (and its standard error too when `mergeStderr`). `onOutput`, when given,
// sees the output so far each time more of it came, while the tool runs.
inline ToolResult runTool(const std::vector<std::string>& argv, std::string_view input = {},
                          bool mergeStderr = true,
                          const std::function<void(const std::string&)>& onOutput = {}) {
  ToolResult result;
  if (argv.empty()) return result;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return result;
  }
  // Feed stdin and drain stdout together so that neither side can block the
  // other on a full pipe.
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    int n = poll(fds, inFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(out[0], buffer, sizeof buffer);
      if (r > 0) {
        result.output.append(buffer, static_cast<size_t>(r));
        if (onOutput) onOutput(result.output);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  return result;
}

// /usr/bin/python3 (the one that sees Debian's python modules) running
// `script` with the arguments.
inline ToolResult runPython(const std::string& script, const std::vector<std::string>& args = {},
                            std::string_view input = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv, input);
}

// `protoc --decode_raw` of the bytes: the independent reading of the wire
// where no schema applies. Fails the test when protoc does not accept them.
inline std::string protocDecodeRaw(std::string_view bytes) {
  ToolResult result = runTool({"protoc", "--decode_raw"}, bytes);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

inline std::string protocDecodeRaw(const std::vector<uint8_t>& bytes) {
  return protocDecodeRaw(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `protoc --decode=<message>` of the bytes with the schema in `protoFile`:
// the independent reading where the record's schema is known, so nothing is
// guessed. Fails the test when protoc does not accept them.
inline std::string protocDecode(std::string_view bytes, const std::string& protoFile,
                                const std::string& message) {
  std::string dir = protoFile.substr(0, protoFile.find_last_of('/'));
  std::string name = protoFile.substr(protoFile.find_last_of('/') + 1);
  ToolResult result =
      runTool({"protoc", "--proto_path=" + dir, "--decode=" + message, name}, bytes);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

inline std::string protocDecode(const std::vector<uint8_t>& bytes, const std::string& protoFile,
                                const std::string& message) {
  return protocDecode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      protoFile, message);
}

}  // namespace morvi_test
