#include "kit/FABURLBuilder.h"

#include <cstring>

FABURLBuilder FABURLBuilder::URLWithBase(const std::string& base) {
  FABURLBuilder builder;
  builder.text_ = base;
  return builder;
}

void FABURLBuilder::appendComponent(const std::string& component) {
  text_ += component;
}

std::string FABURLBuilder::escapeString(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool illegal = c <= 0x20 || c >= 0x7f || std::strchr("\"%<>\\^`{|}", c) != nullptr;
    if (illegal) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void FABURLBuilder::escapeAndAppendComponent(const std::string& component) {
  appendComponent(escapeString(component));
}

void FABURLBuilder::appendValue(const os::Value& value, const std::string& name) {
  if (value.isNull()) return;
  text_ += queryParams_ == 0 ? "?" : "&";
  ++queryParams_;
  text_ += name;
  text_ += "=";
  text_ += escapeString(value.isString() ? *value.getString() : value.description());
}

std::optional<std::string> FABURLBuilder::URL() const {
  auto scheme = text_.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= text_.size()) {
    return std::nullopt;
  }
  for (unsigned char c : text_) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return text_;
}
