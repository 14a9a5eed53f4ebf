#include "Analytics/Library/ZORUtil.h"

#include <charconv>

#include "Analytics/Library/ZORExceptionParser.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"

std::optional<std::string> ZORUtil::descriptionFromException(const os::Exception* exception) {
  if (!exception) return std::nullopt;
  return ZORExceptionParser::exceptionDescription(*exception, 150);
}

std::optional<std::string> ZORUtil::descriptionFromError(const os::ErrorPtr& error) {
  if (!error) return std::nullopt;
  return error->domain + " " + std::to_string(error->code) + ": " + error->localizedDescription();
}

std::string ZORUtil::numberString(const os::Value& number) {
  switch (number.type()) {
    case os::Value::Type::Boolean:
      return *number.getBool() ? "1" : "0";
    case os::Value::Type::Integer:
      return std::to_string(number.asInt64());
    case os::Value::Type::Unsigned:
      return std::to_string(number.asUInt64());
    case os::Value::Type::Double: {
      char buffer[64];
      auto r = std::to_chars(buffer, buffer + sizeof buffer, number.asDouble());
      return std::string(buffer, r.ptr);
    }
    default:
      return {};
  }
}

os::Value ZORUtil::valueForNumber(const os::Value& number) {
  if (!number.isNumber() && !number.isBool()) return os::Value();
  return os::Value(numberString(number));
}

os::Value ZORUtil::valueForString(const os::Value& string) {
  return string.isString() ? string : os::Value();
}

bool ZORUtil::isSendableParameterValue(const os::Value& value) {
  return value.isNull() || value.isString() || value.isNumber() || value.isBool();
}

namespace {

os::Value refuseParameterValue(const std::string& name, const os::Value& value) {
  ZOR_WARNING(std::string("Unexpected value type: ") + value.className() + " for " +
              ZORStringUtil::validUTF8(name) + "; the parameter is sent as unset");
  return os::Value();
}

}  // namespace

os::Value ZORUtil::acceptParameterValue(const std::string& name, const os::Value& value) {
  return isSendableParameterValue(value) ? value : refuseParameterValue(name, value);
}

bool ZORUtil::acceptParameterValues(os::Dictionary& parameters) {
  bool changed = false;
  for (auto& [name, value] : parameters) {
    if (isSendableParameterValue(value)) continue;
    value = refuseParameterValue(name, value);
    changed = true;
  }
  return changed;
}
