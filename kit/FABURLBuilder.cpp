/*
 * Builds a URL by appending text and checks the result as a whole in URL(). The count of query
 * parameters decides the separator, so path pieces have to come before the first value.
 */
#include "kit/FABURLBuilder.h"

#include "os/foundation/Strings.h"
#include "os/foundation/URLComponents.h"

FABURLBuilder FABURLBuilder::URLWithBase(const std::string& base) {
  FABURLBuilder builder;
  builder.text_ = base;
  return builder;
}

void FABURLBuilder::appendComponent(const std::string& component) {
  text_ += component;
}

std::string FABURLBuilder::escapeString(const std::string& text) {
  // What is never legal in a URL: controls, space, non-ASCII bytes and these.
  static constexpr os::URLCharacterSet kLegal = os::URLCharacterSet::visibleExcept("\"%<>\\^`{|}");
  return os::Strings::percentEncode(text, kLegal);
}

void FABURLBuilder::escapeAndAppendComponent(const std::string& component) {
  appendComponent(escapeString(component));
}

// Appending 7 as "a" and then "b c" as "b" gives "?a=7&b=b%20c". The name is written as given;
// just the value is escaped.
void FABURLBuilder::appendValue(const os::Value& value, const std::string& name) {
  if (value.isNull()) return;
  text_ += queryParams_ == 0 ? "?" : "&";
  ++queryParams_;
  text_ += name;
  text_ += "=";
  text_ += escapeString(value.isString() ? *value.getString() : value.description());
}

std::optional<std::string> FABURLBuilder::URL() const {
  // Catches bytes that appendComponent() or a name brought in unescaped.
  for (unsigned char c : text_) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  auto components = os::URLComponents::parse(text_);
  if (!components || !components->hasAuthority || components->host.empty()) return std::nullopt;
  return text_;
}
