// os::runtime: the process's class table, load hooks and swizzle points.
//
// Classes that exist register under their name at start, so that a component
// can look a class up by name and use it only when it is present: a lookup of
// an absent class answers nullptr, which is no error. A class states its
// superclass (by name), the protocols it declares, the class operations it
// answers (each with its implementation) and the operations its instances
// answer; conformsTo/respondsTo/instancesRespondTo also consult the registered
// superclasses.
//
// Class operations are stored type-erased: a caller fetches one with the exact
// std::function signature it was registered with (the signature is part of
// the contract between the two components). A selector the class does not
// answer gives an empty function; a signature that differs from the
// registered one throws os::Exception(NSInvalidArgumentException).
//
// Registration at start. A static registrar object (MORVI_REGISTER_CLASS,
// MORVI_LOAD_HOOK) registers when its object file is linked in. A component
// library is a static archive, and the linker drops archive members nothing
// references, which is exactly the case for a class found only by name. So
// every component that registers classes exposes a plain function (e.g.
// `measurement::registerRuntimeClasses()`) that registers them (idempotent),
// and the app's start code and the tests call it. The registrar macros are for
// code that is certainly linked (the app's own sources, test files).
//
// Load hooks stand in for class-load time: they run once each, in the order
// they were added, when the app (or a test) calls runLoadHooks(). Hooks added
// later run at the next runLoadHooks() call.
//
// Swizzle points: a stand-in class that other components may hook exposes a
// named slot (class name, selector, class or instance side) holding the
// current implementation; the class calls through the slot, and a component
// replaces it with swizzle(), receiving the previous implementation to call
// on. All functions are thread-safe.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace os::runtime {

struct ClassInfo {
  std::string name;
  // Name of the superclass; empty for a root class. The superclass need not be
  // registered (a walk up the chain stops at the first unregistered name).
  std::string superclass;
  std::vector<std::string> protocols;
  // Class-side operations: selector -> std::function<Sig> (stored in std::any).
  std::map<std::string, std::any, std::less<>> classMethods;
  // Operations the class's instances answer.
  std::vector<std::string> instanceSelectors;

  ClassInfo() = default;
  explicit ClassInfo(std::string className, std::string superclassName = {})
      : name(std::move(className)), superclass(std::move(superclassName)) {}

  // Builders, so a registration reads as one expression:
  //   ClassInfo("Kit", "NSObject").conformsTo("RUDUdo")
  //       .classMethod<std::string()>("bundleIdentifier", [] { return "x"; })
  ClassInfo& conformsTo(std::string protocol) {
    protocols.push_back(std::move(protocol));
    return *this;
  }
  template <class Sig>
  ClassInfo& classMethod(std::string selector, std::function<Sig> implementation) {
    classMethods[std::move(selector)] = std::move(implementation);
    return *this;
  }
  ClassInfo& instanceMethod(std::string selector) {
    instanceSelectors.push_back(std::move(selector));
    return *this;
  }
};

// A registered class. Identity comparison (==) tells classes apart.
using Class = std::shared_ptr<const ClassInfo>;

// Registers `info` under its name, replacing a class registered earlier under
// the same name. Returns the registered class. An empty name throws
// os::Exception(NSInvalidArgumentException).
Class registerClass(ClassInfo info);
// Removes a class (for tests that need a class to be absent). True if it was
// registered.
bool unregisterClass(std::string_view name);
// The class registered under `name`, or nullptr.
Class lookUpClass(std::string_view name);
// The registered superclass of `cls`, or nullptr.
Class superclassOf(const Class& cls);
// True if `cls` or one of its registered superclasses is `ancestor`
// (by identity).
bool isSubclassOf(const Class& cls, const Class& ancestor);
// Whether `cls` (or a registered superclass) declares `protocol`. False for
// nullptr.
bool conformsTo(const Class& cls, std::string_view protocol);
// Whether `cls` (or a registered superclass) answers the class operation
// `selector`. False for nullptr.
bool respondsTo(const Class& cls, std::string_view selector);
// Whether instances of `cls` (or a registered superclass) answer `selector`.
bool instancesRespondTo(const Class& cls, std::string_view selector);
// Registered classes in name order.
std::vector<Class> allClasses();

// Type-erased form of classMethod<Sig>(): the stored std::function in a
// std::any, or an empty std::any when the selector is not answered.
std::any classMethodAny(const Class& cls, std::string_view selector);
[[noreturn]] void throwSignatureMismatch(std::string_view owner, std::string_view selector,
                                         const std::type_info& stored,
                                         const std::type_info& requested);

// The class operation `selector` of `cls` (or of a registered superclass), as
// a std::function with signature Sig; empty when not answered.
template <class Sig>
std::function<Sig> classMethod(const Class& cls, std::string_view selector) {
  std::any found = classMethodAny(cls, selector);
  if (!found.has_value()) return {};
  if (auto* fn = std::any_cast<std::function<Sig>>(&found)) return *fn;
  throwSignatureMismatch(cls->name, selector, found.type(), typeid(std::function<Sig>));
}

// ---- Load hooks -------------------------------------------------------------

// Adds a hook to run at the next runLoadHooks(). `name` only labels it
// (e.g. "UIViewController(APMScreenClassName)").
void addLoadHook(std::string name, std::function<void()> hook);
// Runs every hook not run yet, once, in the order they were added (hooks added
// by a running hook run in the same call, after it). Returns how many ran.
// Calls from several threads are serialised.
size_t runLoadHooks();

// ---- Swizzle points ---------------------------------------------------------

// Defines the slot `selector` of class `className` (class side when
// `classSide`) with its original implementation. Defining a slot that exists
// already keeps the slot's current implementation, so a class may define its
// slots lazily without undoing a swizzle.
void defineSwizzlePointAny(std::string className, std::string selector, bool classSide,
                           std::any original);
// The slot's current implementation, or an empty std::any when no such slot.
std::any currentImplementationAny(std::string_view className, std::string_view selector,
                                  bool classSide);
// Replaces the slot's implementation and returns the previous one. Throws
// os::Exception(NSInvalidArgumentException) when there is no such slot or the
// replacement's type differs from the slot's.
std::any swizzleAny(std::string_view className, std::string_view selector, bool classSide,
                    std::any replacement);

template <class Sig>
void defineSwizzlePoint(std::string className, std::string selector, bool classSide,
                        std::function<Sig> original) {
  defineSwizzlePointAny(std::move(className), std::move(selector), classSide,
                        std::any(std::move(original)));
}

// The slot's current implementation; empty when there is no such slot.
// Throws os::Exception(NSInvalidArgumentException) when Sig is not the
// slot's signature.
template <class Sig>
std::function<Sig> currentImplementation(std::string_view className, std::string_view selector,
                                         bool classSide) {
  std::any found = currentImplementationAny(className, selector, classSide);
  if (!found.has_value()) return {};
  if (auto* fn = std::any_cast<std::function<Sig>>(&found)) return *fn;
  throwSignatureMismatch(className, selector, found.type(), typeid(std::function<Sig>));
}

// Replaces the slot's implementation; returns the previous one (which the
// replacement usually captures and calls on).
template <class Sig>
std::function<Sig> swizzle(std::string_view className, std::string_view selector, bool classSide,
                           std::function<Sig> replacement) {
  std::any previous = swizzleAny(className, selector, classSide, std::any(std::move(replacement)));
  return std::any_cast<std::function<Sig>>(std::move(previous));
}

// Held by a stand-in class for each hookable operation; calling it calls the
// slot's current implementation.
//   static SwizzlePoint<void(ViewController&, bool)> viewDidAppearPoint(
//       "UIViewController", "viewDidAppear:", false, &ViewController::originalDidAppear);
template <class Sig>
class SwizzlePoint;
template <class R, class... Args>
class SwizzlePoint<R(Args...)> {
 public:
  SwizzlePoint(std::string className, std::string selector, bool classSide,
               std::function<R(Args...)> original)
      : className_(std::move(className)), selector_(std::move(selector)), classSide_(classSide) {
    defineSwizzlePoint<R(Args...)>(className_, selector_, classSide_, std::move(original));
  }
  R operator()(Args... args) const {
    return currentImplementation<R(Args...)>(className_, selector_,
                                             classSide_)(std::forward<Args>(args)...);
  }

 private:
  std::string className_;
  std::string selector_;
  bool classSide_;
};

// ---- Static registrars --------------------------------------------------------

struct ClassRegistrar {
  explicit ClassRegistrar(ClassInfo info) { registerClass(std::move(info)); }
};
struct LoadHookRegistrar {
  LoadHookRegistrar(std::string name, std::function<void()> hook) {
    addLoadHook(std::move(name), std::move(hook));
  }
};

}  // namespace os::runtime

#define MORVI_RUNTIME_CONCAT_(a, b) a##b
#define MORVI_RUNTIME_CONCAT(a, b) MORVI_RUNTIME_CONCAT_(a, b)
// Registers a class at static-initialisation time (only in code that is
// certainly linked; see the note at the top).
#define MORVI_REGISTER_CLASS(...)                                                       \
  static const ::os::runtime::ClassRegistrar MORVI_RUNTIME_CONCAT(morviClassRegistrar_, \
                                                                  __COUNTER__) {        \
    __VA_ARGS__                                                                         \
  }
// Adds a load hook at static-initialisation time (same caveat).
#define MORVI_LOAD_HOOK(name, ...)                                                   \
  static const ::os::runtime::LoadHookRegistrar MORVI_RUNTIME_CONCAT(morviLoadHook_, \
                                                                     __COUNTER__) {  \
    name, __VA_ARGS__                                                                \
  }
