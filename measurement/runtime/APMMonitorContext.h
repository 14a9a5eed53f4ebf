// APMMonitorContext: one context value of a monitor report, and APMException,
// the exception record the monitor and the worker queue log.
//
// A context is one of: nothing (null), a plain value (string, number, boolean,
// data, date, array, dictionary as os::Value), an error, an exception, or an
// object of another kind known only by its description. The monitor renders
// it for the console and encodes it for the health record (APMMonitor.h);
// contexts are plain copyable data.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

// An exception as the monitor sees it: its name, its reason and, when known,
// the symbol lines of the call stack it was raised from (one frame per line,
// "<index> <image> <address> <symbol> + <offset>").
struct APMException {
  std::string name;
  std::string reason;
  std::vector<std::string> callStackSymbols;

  // The reason, as the platform describes an exception.
  const std::string& description() const { return reason; }

  // The record of a caught exception: os::Exception keeps its name, any other
  // std::exception is named "std::exception" with its what() as the reason,
  // anything else "UnknownException".
  static APMException fromExceptionPtr(const std::exception_ptr& error);
};

class APMMonitorContext {
 public:
  enum class Kind { Null, Value, Error, Exception, Object };

  APMMonitorContext() = default;
  APMMonitorContext(std::nullptr_t) {}
  APMMonitorContext(os::Value value);
  APMMonitorContext(const char* text) : APMMonitorContext(os::Value(text)) {}
  APMMonitorContext(std::string text) : APMMonitorContext(os::Value(std::move(text))) {}
  APMMonitorContext(std::string_view text) : APMMonitorContext(os::Value(text)) {}
  template <class T>
  requires std::is_arithmetic_v<T> APMMonitorContext(T number)
      : APMMonitorContext(os::Value(number)) {}
  // A null error pointer is the null context.
  APMMonitorContext(os::ErrorPtr error);
  APMMonitorContext(const os::Error& error);
  APMMonitorContext(APMException exception);

  // An object of another kind. Without a description it renders as
  // "<className 0x...>" on the console; it always encodes as "?".
  static APMMonitorContext object(std::string className, std::optional<std::string> description,
                                  const void* address = nullptr);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // The value (Kind::Value); a null value otherwise.
  const os::Value& value() const { return value_; }
  // The error (Kind::Error) or nullptr.
  const os::ErrorPtr& error() const;
  // The exception (Kind::Exception) or nullptr.
  const APMException* exception() const;
  const std::string& className() const;
  const std::optional<std::string>& objectDescription() const;
  const void* address() const;

 private:
  // What contexts other than plain values carry, kept out of line so that the
  // common value context stays small and cheap to make.
  struct Extra {
    os::ErrorPtr error;
    std::shared_ptr<const APMException> exception;
    std::string className;
    std::optional<std::string> description;
    const void* address = nullptr;
  };
  const Extra& extra() const;

  Kind kind_ = Kind::Null;
  os::Value value_;
  std::shared_ptr<const Extra> extra_;
};

using APMMonitorContexts = std::vector<APMMonitorContext>;
