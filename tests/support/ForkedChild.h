// Test support: a piece of a test run in a forked child of the test process,
// for work that must change the process for its own sake (a limit on file
// sizes, another user) while the test's process stays as it was.
//
// answerOfForkedChild() runs `work` in the child and answers the text it
// answered (sent back through a pipe) and the child's wait status: 0 when
// `work` returned; `work` may also end the child itself with ::_exit(N) to
// say why it could not go on.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace morvi_test {

struct ForkedAnswer {
  std::string said;
  int status = -1;  // as waitpid gives it; -1 when no child could be made
};

inline ForkedAnswer answerOfForkedChild(const std::function<std::string()>& work) {
  ForkedAnswer answer;
  int out[2];
  if (::pipe(out) != 0) return answer;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return answer;
  }
  if (child == 0) {
    ::close(out[0]);
    const std::string said = work();
    for (size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(out[1], said.data() + done, said.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.said.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(child, &answer.status, 0) < 0 && errno == EINTR) {
  }
  return answer;
}

}  // namespace morvi_test
