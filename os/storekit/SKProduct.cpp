#include "os/storekit/SKProduct.h"

#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

namespace os::storekit {

void registerStoreKitClasses() {
  static os::dispatch::OnceFlag flag;
  os::dispatch::once(flag, [] {
    using os::runtime::ClassInfo;
    os::runtime::registerClass(ClassInfo("SKPaymentQueue", "NSObject"));
    os::runtime::registerClass(ClassInfo("SKPaymentTransaction", "NSObject"));
    os::runtime::registerClass(ClassInfo("SKProduct", "NSObject")
                                   .instanceMethod("price")
                                   .instanceMethod("introductoryPrice"));
    os::runtime::registerClass(ClassInfo("SKProductDiscount", "NSObject").instanceMethod("price"));
    os::runtime::registerClass(ClassInfo("SKProductsRequest", "SKRequest"));
  });
}

}  // namespace os::storekit
