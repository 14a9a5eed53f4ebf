#include "os/net/HostResolver.h"

#include "os/net/Resolver.h"

namespace os::net {
namespace {

class ProcessResolver final : public HostResolver {
 public:
  std::vector<std::string> resolve(const std::string& host, os::ErrorPtr* error) override {
    return Resolver::resolve(host, error);
  }
};

}  // namespace

const std::shared_ptr<HostResolver>& HostResolver::process() {
  // Lives for the process: a connection may look a name up while static
  // objects are being destroyed at exit.
  static const auto* resolver =
      new std::shared_ptr<HostResolver>(std::make_shared<ProcessResolver>());
  return *resolver;
}

}  // namespace os::net
