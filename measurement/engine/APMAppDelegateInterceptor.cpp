#include "measurement/engine/APMAppDelegateInterceptor.h"

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  static const auto shared = std::make_shared<APMAppDelegateInterceptor>();
  return shared;
}

void APMAppDelegateInterceptor::createAppDelegateProxy() {}
