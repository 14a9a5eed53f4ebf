/*
 * Keeps three process-wide tables, each under its own mutex: classes by name, pending load hooks,
 * and swizzle slots. Inherited lookups go through walkChain(), which climbs by looking up each
 * superclass name in the class table. Implementations are stored as std::any and the header's
 * templates cast them back, so the exact std::function type has to match. Lookups return copies or
 * shared pointers, which lets callers run an implementation with no table lock held.
 */
#include "os/runtime/Runtime.h"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

#include "os/foundation/Error.h"

namespace os::runtime {
namespace {

// Function-local statics: static registrars in other translation units may run
// before this file's globals would have been constructed.
struct ClassTable {
  std::mutex mu;
  std::map<std::string, Class, std::less<>> classes;
};
ClassTable& classTable() {
  static ClassTable* table = new ClassTable;  // never destroyed: used until exit
  return *table;
}

struct LoadHook {
  std::string name;
  std::function<void()> hook;
};
struct HookList {
  std::mutex mu;     // guards `pending`
  std::mutex runMu;  // serialises runLoadHooks()
  std::deque<LoadHook> pending;
};
HookList& hookList() {
  static HookList* list = new HookList;
  return *list;
}

struct SlotKey {
  std::string className;
  std::string selector;
  // Part of the key, so a class operation and an instance operation may share a selector.
  bool classSide;
};
// Orders stored SlotKeys and borrowed SlotViews alike, so a lookup needs no string copies.
struct SlotLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    using View = std::tuple<std::string_view, std::string_view, bool>;
    return View(a.className, a.selector, a.classSide) < View(b.className, b.selector, b.classSide);
  }
};
struct SlotView {
  std::string_view className;
  std::string_view selector;
  bool classSide;
};
struct SlotTable {
  std::mutex mu;
  std::map<SlotKey, std::any, SlotLess> slots;
};
SlotTable& slotTable() {
  static SlotTable* table = new SlotTable;
  return *table;
}

std::string demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // __cxa_demangle allocates with malloc, and freeing null after a failure does nothing.
  std::free(name);
  return out;
}

// Walks `cls` and its registered superclasses until `visit` answers true.
// Bounded, so a mistaken cycle in superclass names cannot hang a lookup.
template <class Visit>
bool walkChain(Class cls, Visit visit) {
  // The cls parameter owns the class being visited, so the class outlives a concurrent
  // unregisterClass(). lookUpClass() takes the table lock at each step, so callers must not hold
  // it. With A naming B and B naming A, the walk gives up after 64 visits.
  for (int depth = 0; cls && depth < 64; ++depth) {
    if (visit(*cls)) return true;
    if (cls->superclass.empty() || cls->superclass == cls->name) return false;
    cls = lookUpClass(cls->superclass);
  }
  return false;
}

std::string sideMark(bool classSide) {
  return classSide ? "+" : "-";
}

}  // namespace

Class registerClass(ClassInfo info) {
  if (info.name.empty()) {
    throw os::Exception(os::kInvalidArgumentException, "a class needs a name to be registered");
  }
  auto cls = std::make_shared<const ClassInfo>(std::move(info));
  auto& table = classTable();
  std::lock_guard lock(table.mu);
  // Earlier holders keep a replaced class alive through their own shared_ptr.
  table.classes[cls->name] = cls;
  return cls;
}

bool unregisterClass(std::string_view name) {
  auto& table = classTable();
  std::lock_guard lock(table.mu);
  auto it = table.classes.find(name);
  if (it == table.classes.end()) return false;
  table.classes.erase(it);
  return true;
}

Class lookUpClass(std::string_view name) {
  auto& table = classTable();
  std::lock_guard lock(table.mu);
  auto it = table.classes.find(name);
  return it == table.classes.end() ? nullptr : it->second;
}

Class superclassOf(const Class& cls) {
  // A class that names itself as its superclass counts as a root.
  if (!cls || cls->superclass.empty() || cls->superclass == cls->name) return nullptr;
  return lookUpClass(cls->superclass);
}

bool isSubclassOf(const Class& cls, const Class& ancestor) {
  if (!ancestor) return false;
  // Compares addresses, so a handle taken before the class was registered again does not match the
  // new registration.
  return walkChain(cls, [&](const ClassInfo& c) { return &c == ancestor.get(); });
}

bool conformsTo(const Class& cls, std::string_view protocol) {
  return walkChain(cls, [&](const ClassInfo& c) {
    for (const auto& p : c.protocols) {
      if (p == protocol) return true;
    }
    return false;
  });
}

bool respondsTo(const Class& cls, std::string_view selector) {
  return walkChain(cls, [&](const ClassInfo& c) { return c.classMethods.count(selector) > 0; });
}

bool instancesRespondTo(const Class& cls, std::string_view selector) {
  return walkChain(cls, [&](const ClassInfo& c) {
    for (const auto& s : c.instanceSelectors) {
      if (s == selector) return true;
    }
    return false;
  });
}

std::vector<Class> allClasses() {
  auto& table = classTable();
  std::lock_guard lock(table.mu);
  std::vector<Class> out;
  out.reserve(table.classes.size());
  for (const auto& [name, cls] : table.classes) out.push_back(cls);
  return out;
}

std::any classMethodAny(const Class& cls, std::string_view selector) {
  std::any found;
  walkChain(cls, [&](const ClassInfo& c) {
    // The first hit wins, so a subclass's operation hides its superclass's one of the same
    // selector.
    auto it = c.classMethods.find(selector);
    if (it == c.classMethods.end()) return false;
    found = it->second;
    return true;
  });
  return found;
}

void throwSignatureMismatch(std::string_view owner, std::string_view selector,
                            const std::type_info& stored, const std::type_info& requested) {
  throw os::Exception(os::kInvalidArgumentException,
                      std::string(owner) + " " + std::string(selector) + " is " + demangle(stored) +
                          ", not " + demangle(requested));
}

void addLoadHook(std::string name, std::function<void()> hook) {
  // An empty std::function would throw std::bad_function_call when run.
  if (!hook) return;
  auto& list = hookList();
  std::lock_guard lock(list.mu);
  list.pending.push_back({std::move(name), std::move(hook)});
}

size_t runLoadHooks() {
  auto& list = hookList();
  // Held while hooks run and not recursive, so a hook must not call runLoadHooks() itself.
  std::lock_guard running(list.runMu);
  size_t ran = 0;
  for (;;) {
    LoadHook next;
    {
      std::lock_guard lock(list.mu);
      if (list.pending.empty()) break;
      // Taken off the queue before it runs, so a hook that throws is not retried and the later
      // ones stay pending. If A and B are pending and A adds C, the order is A, B, C and the
      // result is 3.
      next = std::move(list.pending.front());
      list.pending.pop_front();
    }
    // Outside the list lock: a hook may add hooks or register classes.
    next.hook();
    ++ran;
  }
  return ran;
}

void defineSwizzlePointAny(std::string className, std::string selector, bool classSide,
                           std::any original) {
  auto& table = slotTable();
  std::lock_guard lock(table.mu);
  table.slots.try_emplace(SlotKey{std::move(className), std::move(selector), classSide},
                          std::move(original));
}

std::any currentImplementationAny(std::string_view className, std::string_view selector,
                                  bool classSide) {
  auto& table = slotTable();
  std::lock_guard lock(table.mu);
  auto it = table.slots.find(SlotView{className, selector, classSide});
  // Copied under the lock, so the caller can go on using it while another thread swizzles the
  // slot.
  return it == table.slots.end() ? std::any() : it->second;
}

std::any swizzleAny(std::string_view className, std::string_view selector, bool classSide,
                    std::any replacement) {
  auto& table = slotTable();
  std::unique_lock lock(table.mu);
  auto it = table.slots.find(SlotView{className, selector, classSide});
  std::string where =
      sideMark(classSide) + "[" + std::string(className) + " " + std::string(selector) + "]";
  if (it == table.slots.end()) {
    lock.unlock();
    throw os::Exception(os::kInvalidArgumentException, "no swizzle point " + where);
  }
  // The slot keeps the type it was defined with; if that could change, the casts in
  // currentImplementation(), and so calls through a SwizzlePoint, would fail.
  if (it->second.type() != replacement.type()) {
    std::string stored = demangle(it->second.type());
    std::string given = demangle(replacement.type());
    lock.unlock();
    throw os::Exception(os::kInvalidArgumentException,
                        "swizzle point " + where + " is " + stored + ", not " + given);
  }
  // After the swap, replacement holds the previous implementation, which is what gets returned.
  std::swap(it->second, replacement);
  return replacement;
}

}  // namespace os::runtime
