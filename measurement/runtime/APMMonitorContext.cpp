#include "measurement/runtime/APMMonitorContext.h"

APMException APMException::fromExceptionPtr(const std::exception_ptr& error) {
  APMException out;
  if (!error) {
    out.name = "UnknownException";
    return out;
  }
  try {
    std::rethrow_exception(error);
  } catch (const os::Exception& e) {
    out.name = e.name();
    out.reason = e.reason();
  } catch (const std::exception& e) {
    out.name = "std::exception";
    out.reason = e.what();
  } catch (...) {
    out.name = "UnknownException";
  }
  return out;
}

APMMonitorContext::APMMonitorContext(os::Value value) {
  if (value.isNull()) return;
  kind_ = Kind::Value;
  value_ = std::move(value);
}

APMMonitorContext::APMMonitorContext(os::ErrorPtr error) {
  if (!error) return;
  kind_ = Kind::Error;
  error_ = std::move(error);
}

APMMonitorContext::APMMonitorContext(const os::Error& error)
    : kind_(Kind::Error), error_(std::make_shared<const os::Error>(error)) {}

APMMonitorContext::APMMonitorContext(APMException exception)
    : kind_(Kind::Exception),
      exception_(std::make_shared<const APMException>(std::move(exception))) {}

APMMonitorContext APMMonitorContext::object(std::string className,
                                            std::optional<std::string> description,
                                            const void* address) {
  APMMonitorContext c;
  c.kind_ = Kind::Object;
  c.className_ = std::move(className);
  c.description_ = std::move(description);
  c.address_ = address;
  return c;
}
