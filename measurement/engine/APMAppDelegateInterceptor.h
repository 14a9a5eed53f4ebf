// APMAppDelegateInterceptor: the object the engine registers with the
// app-delegate swizzler. For now a call point: installing the proxy does
// nothing; the app-delegate hooks fill it in.
#pragma once

#include <memory>

class APMAppDelegateInterceptor {
 public:
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance();
  // Installs the proxy and registers the interceptor (once per process).
  void createAppDelegateProxy();
};
