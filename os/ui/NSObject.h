// NSObject: the root of the toolkit's reference objects (views, layers, view
// controllers, recognizers, bar items). Every such object lives in a
// std::shared_ptr; shared_from_this() is available once it does (not inside
// constructors).
//
// className() answers the object's own class name without namespaces, taken
// from the C++ runtime type, so a subclass finds its own interface file and
// shows under its own name in view dumps. A subclass may override it.
#pragma once

#include <memory>
#include <string>

namespace os::ui {

class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject();

  virtual std::string className() const;

  // shared_from_this() cast to a subclass; nullptr when not of that class or
  // not (yet) owned by a shared_ptr.
  template <class T>
  std::shared_ptr<T> sharedAs() {
    auto w = weak_from_this().lock();
    return std::dynamic_pointer_cast<T>(w);
  }
  template <class T>
  std::shared_ptr<const T> sharedAs() const {
    auto w = weak_from_this().lock();
    return std::dynamic_pointer_cast<const T>(w);
  }
};

// The demangled class name of a C++ type_info, without namespaces or template
// arguments ("os::ui::UILabel" -> "UILabel").
std::string demangledClassName(const std::type_info& info);

// True for a weak_ptr that never pointed anywhere (as opposed to one whose
// object has gone): target-action pairs given no target always run.
inline bool isEmptyWeak(const std::weak_ptr<const void>& w) {
  std::weak_ptr<const void> empty;
  return !w.owner_before(empty) && !empty.owner_before(w);
}

// Stops the process with a message on standard error. Used for the platform's
// programming errors (unconnected outlets, missing interface files).
[[noreturn]] void uiFatal(const std::string& message);

}  // namespace os::ui
