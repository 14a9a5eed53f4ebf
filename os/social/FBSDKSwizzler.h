// FBSDKSwizzler: the social SDK's method swizzler, over the swizzle points
// of os/runtime (a stand-in class exposes a hookable operation as a named
// slot; see os/runtime/Runtime.h).
//
// What a caller may rely on:
//  - swizzleSelector() makes `block` run with the receiver (and the
//    operation's arguments) each time the operation runs, right after the
//    original implementation. Blocks are named: a second block under a name
//    already used for the same class and selector replaces the first, so
//    swizzling twice under one name runs the block once. Blocks under
//    different names all run, in the order first added.
//  - It answers false, and changes nothing, when the class exposes no such
//    slot or the slot's signature is not void(Receiver&, Args...).
//  - removeBlock() takes a named block away again (true if there was one);
//    the slot then runs the original alone once no block is left.
//  - Thread-safe; blocks run on the thread that runs the operation.
#pragma once

#include <algorithm>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/foundation/Error.h"
#include "os/runtime/Runtime.h"

class FBSDKSwizzler {
 public:
  template <class Receiver, class... Args>
  static bool swizzleSelector(std::string_view selector, std::string_view className,
                              std::function<void(Receiver&, Args...)> block,
                              std::string_view name) {
    using Sig = void(Receiver&, Args...);
    if (!block) return false;
    std::lock_guard lock(mutex());
    std::string key = std::string(className) + " " + std::string(selector);
    auto found = slots().find(key);
    if (found == slots().end()) {
      auto blocks = std::make_shared<Blocks<Sig>>();
      try {
        std::function<Sig> previous =
            os::runtime::currentImplementation<Sig>(className, selector, false);
        if (!previous) return false;
        os::runtime::swizzle<Sig>(
            className, selector, false,
            std::function<Sig>([previous, blocks](Receiver& receiver, Args... args) {
              previous(receiver, args...);
              for (const auto& b : blocks->snapshot()) b(receiver, args...);
            }));
      } catch (const os::Exception&) {
        return false;
      }
      found = slots()
                  .emplace(key,
                           Slot{blocks, [blocks](std::string_view n) { return blocks->remove(n); }})
                  .first;
    }
    auto* blocks = std::any_cast<std::shared_ptr<Blocks<Sig>>>(&found->second.blocks);
    if (!blocks) return false;  // the slot was hooked with another signature
    (*blocks)->put(std::string(name), std::move(block));
    return true;
  }

  static bool removeBlock(std::string_view selector, std::string_view className,
                          std::string_view name);

 private:
  template <class Sig>
  struct Blocks {
    std::mutex mu;
    std::vector<std::pair<std::string, std::function<Sig>>> named;
    void put(std::string name, std::function<Sig> block) {
      std::lock_guard lock(mu);
      for (auto& [n, b] : named)
        if (n == name) {
          b = std::move(block);
          return;
        }
      named.emplace_back(std::move(name), std::move(block));
    }
    bool remove(std::string_view name) {
      std::lock_guard lock(mu);
      auto it = std::find_if(named.begin(), named.end(), [&](auto& e) { return e.first == name; });
      if (it == named.end()) return false;
      named.erase(it);
      return true;
    }
    std::vector<std::function<Sig>> snapshot() {
      std::lock_guard lock(mu);
      std::vector<std::function<Sig>> out;
      for (auto& e : named) out.push_back(e.second);
      return out;
    }
  };
  struct Slot {
    std::any blocks;  // std::shared_ptr<Blocks<Sig>>
    std::function<bool(std::string_view)> remove;
  };

  static std::mutex& mutex();
  // "<class> <selector>" -> the slot's named blocks.
  static std::map<std::string, Slot>& slots();
};
