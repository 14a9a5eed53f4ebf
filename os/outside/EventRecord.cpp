#include "os/outside/EventRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include "os/foundation/Base64.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

namespace os::outside {

std::string outsideLogDirectory() {
  return FileManager::join(Container::caches(), "outside");
}

Value jsonSafe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Date:
      return Value(value.getDate()->iso8601(true));
    case Value::Type::Data:
      return Value(Base64::encode(*value.getData()));
    case Value::Type::Double: {
      double d = value.asDouble();
      return d == d && d - d == 0 ? value : Value(value.description());
    }
    case Value::Type::Array: {
      Array out;
      for (const auto& v : *value.getArray()) out.push_back(jsonSafe(v));
      return Value(std::move(out));
    }
    case Value::Type::Dictionary: {
      Dictionary out;
      for (const auto& [k, v] : *value.getDictionary()) out[k] = jsonSafe(v);
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

bool appendRecord(const std::string& path, const EventRecord& record) {
  Dictionary line{{"kind", Value(record.kind)}, {"time", Value(record.time)}};
  if (record.kind == "start") {
    line["token"] = Value(record.name);
  } else if (record.kind == "openURL") {
    line["url"] = Value(record.name);
  } else if (!record.name.empty()) {
    line["event"] = Value(record.name);
  }
  line["payload"] = jsonSafe(record.payload);
  ErrorPtr error;
  std::string text = JSON::write(Value(std::move(line)), {}, &error);
  if (error || text.empty()) return false;
  text.push_back('\n');
  std::string dir = path.substr(0, path.rfind('/'));
  if (!FileManager::createDirectories(dir)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == ssize_t(text.size());
}

}  // namespace os::outside
