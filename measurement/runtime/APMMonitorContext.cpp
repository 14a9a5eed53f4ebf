/*
 * Builds the context values of monitor reports and turns caught exceptions into name and reason
 * records. Each constructor sets kind_ together with its payload: plain values go into value_,
 * everything else into a shared, constant Extra block, so copies of a context share it. Null input
 * leaves the default null context untouched.
 */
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
    // Handlers are tried in order, so this one stands ahead of std::exception to keep the
    // exception's own name even if its type derives from that class.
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
  auto extra = std::make_shared<Extra>();
  extra->error = std::move(error);
  extra_ = std::move(extra);
}

APMMonitorContext::APMMonitorContext(const os::Error& error)
    : APMMonitorContext(std::make_shared<const os::Error>(error)) {}

APMMonitorContext::APMMonitorContext(APMException exception) : kind_(Kind::Exception) {
  auto extra = std::make_shared<Extra>();
  extra->exception = std::make_shared<const APMException>(std::move(exception));
  extra_ = std::move(extra);
}

APMMonitorContext APMMonitorContext::object(std::string className,
                                            std::optional<std::string> description,
                                            const void* address) {
  APMMonitorContext c;
  c.kind_ = Kind::Object;
  auto extra = std::make_shared<Extra>();
  extra->className = std::move(className);
  extra->description = std::move(description);
  extra->address = address;
  c.extra_ = std::move(extra);
  return c;
}

const APMMonitorContext::Extra& APMMonitorContext::extra() const {
  // Stands in when a context has no Extra, so accessors can return references. It is never
  // deleted, which keeps those references valid even during static destruction at exit.
  static const Extra* none = new Extra;
  return extra_ ? *extra_ : *none;
}

const os::ErrorPtr& APMMonitorContext::error() const {
  return extra().error;
}
const APMException* APMMonitorContext::exception() const {
  return extra().exception.get();
}
const std::string& APMMonitorContext::className() const {
  return extra().className;
}
const std::optional<std::string>& APMMonitorContext::objectDescription() const {
  return extra().description;
}
const void* APMMonitorContext::address() const {
  return extra().address;
}
