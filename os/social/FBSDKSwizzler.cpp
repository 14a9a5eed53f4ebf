/*
 * Holds the process-wide table of hooked slots and its mutex, which the header's swizzleSelector()
 * template shares with removeBlock().
 */
#include "os/social/FBSDKSwizzler.h"

std::mutex& FBSDKSwizzler::mutex() {
  static auto* mu = new std::mutex;  // used until exit
  return *mu;
}

std::map<std::string, FBSDKSwizzler::Slot>& FBSDKSwizzler::slots() {
  static auto* table = new std::map<std::string, Slot>;
  return *table;
}

bool FBSDKSwizzler::removeBlock(std::string_view selector, std::string_view className,
                                std::string_view name) {
  std::lock_guard lock(mutex());
  // The key must be spelled exactly as swizzleSelector() builds it. The entry stays after its last
  // block goes, so a later swizzle reuses the installed hook.
  auto found = slots().find(std::string(className) + " " + std::string(selector));
  return found != slots().end() && found->second.remove(name);
}
