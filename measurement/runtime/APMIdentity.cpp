#include "measurement/runtime/APMIdentity.h"

#include <charconv>

int64_t APMIdentity::libraryVersionFromString(const std::string& text) {
  if (text.size() < 4) return 0;
  const std::string head = text.substr(0, text.size() - 3);
  int64_t value = 0;
  std::from_chars(head.data(), head.data() + head.size(), value);
  return value;
}

int64_t APMIdentity::rerOzeridazaduLibraryVersion() {
  return libraryVersionFromString(kAPMLibraryVersionString);
}
