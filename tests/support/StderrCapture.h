// Test support: what the process writes to standard error while a capture
// lives, read back from a file.
//
// The constructor flushes stderr and points file descriptor 2 at `file`
// (made afresh, in a folder of the test's own); the destructor flushes
// again, points it back where it pointed before and removes the file.
// Captures nest: each one restores what it found. Every writer of the
// process, on any thread, lands in the file, so a test sees exactly the
// lines the code under test printed, among any others. text() and lines()
// may be read while the capture lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvi_test {

class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file_.string());
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since the capture began (or since clear()).
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > from_ ? all.substr(from_) : std::string();
  }
  // The whole lines of text(), without their line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Forgets what was written so far.
  void clear() {
    std::fflush(stderr);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    from_ = ec ? 0 : static_cast<size_t>(size);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
  size_t from_ = 0;
};

}  // namespace morvi_test
