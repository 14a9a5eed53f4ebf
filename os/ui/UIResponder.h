// UIResponder: touch handling along the responder chain, the first responder
// (keyboard focus), and the connection points that interface files use.
//
// Touches: the default touchesBegan/Moved/Ended/Cancelled pass the touches to
// nextResponder() (a view's superview, or its view controller for a
// controller's root view).
//
// Interface-file connections: a class declares its outlets and actions in its
// constructor; the interface loader (UINib) connects them by name.
//   Outlet<UILabel> nameLabel{"nameLabel"};      // a weak outlet
//   bindOutlet(nameLabel);                       // in the constructor
//   bindOutletCollection("keys", keys);          // std::vector<shared_ptr<T>>
//   registerAction("inputButtons:", [this](auto& sender) { ... });
// Reading an Outlet that was never connected (or whose view is gone) stops the
// process with a message naming the outlet, as the platform's implicitly
// unwrapped outlets do. Registered outlets are required unless registered
// with required = false; the loader stops the process when an interface file
// leaves a required outlet unconnected or names an outlet or action the class
// does not declare. Action handlers registered by a constructor are called
// only while the object is alive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/ui/NSObject.h"

namespace os::ui {

class UITouch;
class UIEvent;
using UITouchSet = std::vector<std::shared_ptr<UITouch>>;

[[noreturn]] void outletFault(const char* name);
[[noreturn]] void outletTypeFault(const std::string& name, const std::string& expected,
                                  const std::string& got);

// A weak reference to a view placed by an interface file.
template <class T>
class Outlet {
 public:
  explicit Outlet(const char* name) : name_(name) {}
  const char* name() const { return name_; }
  std::shared_ptr<T> get() const { return p_.lock(); }
  // The object, or a fatal error naming the outlet when it is not connected.
  std::shared_ptr<T> operator->() const { return require(); }
  T& operator*() const { return *require(); }
  std::shared_ptr<T> require() const {
    auto s = p_.lock();
    if (!s) outletFault(name_);
    return s;
  }
  explicit operator bool() const { return !p_.expired(); }
  void set(const std::shared_ptr<T>& v) { p_ = v; }

 private:
  const char* name_;
  std::weak_ptr<T> p_;
};

class UIResponder : public NSObject {
 public:
  UIResponder();
  ~UIResponder() override;

  virtual std::shared_ptr<UIResponder> nextResponder() const { return nullptr; }
  virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
  virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
  virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
  virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);

  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  static std::shared_ptr<UIResponder> currentFirstResponder();
  // Keyboard input delivered to the first responder.
  virtual void insertText(const std::string& text) {}
  virtual void deleteBackward() {}

  // ---- Interface-file connections ----
  using OutletSetter = std::function<void(const std::shared_ptr<NSObject>&)>;
  using ActionHandler = std::function<void(const std::shared_ptr<NSObject>& sender)>;
  void registerOutlet(const std::string& name, OutletSetter setter, bool required = true);
  void registerOutletCollection(const std::string& name, OutletSetter append, bool required = true);
  void registerAction(const std::string& name, ActionHandler handler);

  template <class T>
  void bindOutlet(Outlet<T>& outlet, bool required = true) {
    std::string name = outlet.name();
    registerOutlet(
        name,
        [&outlet, name](const std::shared_ptr<NSObject>& o) {
          auto t = std::dynamic_pointer_cast<T>(o);
          if (o && !t) outletTypeFault(name, demangledClassName(typeid(T)), o->className());
          outlet.set(t);
        },
        required);
  }
  template <class T>
  void bindOutletCollection(const std::string& name, std::vector<std::shared_ptr<T>>& list,
                            bool required = true) {
    registerOutletCollection(
        name,
        [&list, name](const std::shared_ptr<NSObject>& o) {
          auto t = std::dynamic_pointer_cast<T>(o);
          if (!t) outletTypeFault(name, demangledClassName(typeid(T)), o ? o->className() : "nil");
          list.push_back(t);
        },
        required);
  }

  // Used by the loader.
  struct OutletSlot {
    OutletSetter setter;
    bool required = true;
    bool collection = false;
    // Set once any interface file connected it (a view that loaded its own
    // file keeps its outlets when it appears in another file).
    mutable bool connected = false;
  };
  const std::map<std::string, OutletSlot>* outletSlots() const;
  // The handler wrapped so that it runs only while this object is alive.
  ActionHandler actionNamed(const std::string& name) const;
  bool hasAction(const std::string& name) const;
  // Expires when the object is destroyed (usable from constructors).
  std::weak_ptr<void> lifetimeToken() const { return token_; }

 private:
  struct Connections {
    std::map<std::string, OutletSlot> outlets;
    std::map<std::string, ActionHandler> actions;
  };
  std::unique_ptr<Connections> connections_;
  std::shared_ptr<int> token_;
};
using UIResponderPtr = std::shared_ptr<UIResponder>;

}  // namespace os::ui
