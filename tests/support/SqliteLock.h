// Test support: another process holding an SQLite file with an exclusive
// lock (rollback-journal mode), as a second writer would, until the object
// is destroyed. Header-only and free of project dependencies.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace morvi_test {

class SqliteLock {
 public:
  // Starts /usr/bin/python3 holding `path`; held() tells whether it got the
  // lock.
  explicit SqliteLock(const std::string& path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* script =
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('PRAGMA journal_mode=DELETE')\n"
        "db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
        "db.execute('BEGIN EXCLUSIVE')\n"
        "db.execute('CREATE TABLE IF NOT EXISTS lock_holder (x)')\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n";
    const char* argv[] = {"/usr/bin/python3", "-c", script, path.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    char buffer[5] = {};
    size_t got = 0;
    while (got < 5) {
      ssize_t r = read(out[0], buffer + got, 5 - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(out[0]);
    held_ = got == 5 && std::string(buffer, 5) == "held\n";
  }
  ~SqliteLock() { release(); }
  SqliteLock(const SqliteLock&) = delete;
  SqliteLock& operator=(const SqliteLock&) = delete;

  bool held() const { return held_; }
  // Lets the file go and waits for the holder to end.
  void release() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

}  // namespace morvi_test
