// CLSCodeMapping: a URL with a settable source number and a source name.
// It holds these values and does nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CLSCodeMapping {
 public:
  explicit CLSCodeMapping(std::string url) : url_(std::move(url)) {}

  static std::shared_ptr<CLSCodeMapping> mappingWithURL(const std::string& url) {
    return initWithURL(url);
  }
  static std::shared_ptr<CLSCodeMapping> initWithURL(const std::string& url) {
    return std::make_shared<CLSCodeMapping>(url);
  }

  const std::string& URL() const { return url_; }
  int32_t source() const { return source_; }
  void setSource(int32_t source) { source_ = source; }
  const std::string& sourceName() const { return sourceName_; }

 private:
  std::string url_;
  int32_t source_ = 0;
  std::string sourceName_;
};
