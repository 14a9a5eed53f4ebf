#include "DurudirKit/Durudir.h"

#include "kit/Dezudo.h"
#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

std::shared_ptr<Durudir> Durudir::sharedInstance() {
  static os::dispatch::OnceFlag once;
  static std::shared_ptr<Durudir> instance;
  os::dispatch::once(once, [] { instance = std::make_shared<Durudir>(); });
  return instance;
}

std::string Durudir::bundleIdentifier() {
  return "com.dozedudezar.durudir.ios";
}

void Durudir::registerRuntimeClasses() {
  os::runtime::ClassInfo info("Durudir", "NSObject");
  info.conformsTo(kRUDUdoProtocol)
      .classMethod<KitStringOperation>("bundleIdentifier", [] { return bundleIdentifier(); })
      .classMethod<KitStringOperation>("kitDisplayVersion", [] { return kitDisplayVersion(); })
      .classMethod<KitStringOperation>("kitBuildVersion", [] { return kitBuildVersion(); })
      .classMethod<KitOperation>("initializeIfNeeded", [] { initializeIfNeeded(); });
  os::runtime::registerClass(std::move(info));
}
