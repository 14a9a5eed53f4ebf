// FABOutputStream: where the kit framework's writers put bytes, in memory or
// in a file, as the platform's output streams do.
//
// What a caller may rely on:
//  - write() answers how many bytes were taken: all of them, fewer (a short
//    write), or -1 on failure or before open(). Nothing is retried inside.
//  - A file stream creates (or truncates) its file on open() and closes it on
//    close() or destruction; only a file of its own: a link, a FIFO or a file
//    another name shares at its path fails the open, named, and is left.
//  - failureReason() names what the last failed open or write was given
//    (the file, for a file stream) and the system's reason; "" when nothing
//    failed or the stream cannot tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class FABOutputStream {
 public:
  virtual ~FABOutputStream() = default;
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual int64_t write(const uint8_t* bytes, size_t length) = 0;
  virtual std::string failureReason() const { return {}; }
};

class FABMemoryOutputStream : public FABOutputStream {
 public:
  bool open() override {
    opened_ = true;
    return true;
  }
  void close() override {}
  int64_t write(const uint8_t* bytes, size_t length) override {
    if (!opened_) return -1;
    data_.append(reinterpret_cast<const char*>(bytes), length);
    return static_cast<int64_t>(length);
  }
  const std::string& data() const { return data_; }

 private:
  bool opened_ = false;
  std::string data_;
};

class FABFileOutputStream : public FABOutputStream {
 public:
  explicit FABFileOutputStream(std::string path) : path_(std::move(path)) {}
  ~FABFileOutputStream() override { close(); }
  bool open() override;
  void close() override;
  int64_t write(const uint8_t* bytes, size_t length) override;
  std::string failureReason() const override { return failure_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string failure_;
};

// "<what> <path>: <the system's text for errno>", for a stream's
// failureReason().
std::string FABOutputStreamFailure(const char* what, const std::string& path, int error);
