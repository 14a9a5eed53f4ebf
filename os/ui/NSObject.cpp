/*
 * Gives objects a readable run-time class name and the toolkit one way to stop with a message.
 */
#include "os/ui/NSObject.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace os::ui {

NSObject::~NSObject() = default;

std::string demangledClassName(const std::type_info& info) {
  int status = 0;
  char* d = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : info.name();
  // The demangler allocates with malloc; on failure d is null, which free accepts.
  std::free(d);
  // Drop template arguments, then namespaces.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Arguments had to go first: "a::B<c::D>" would otherwise end as "D>" instead of "B".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string NSObject::className() const {
  return demangledClassName(typeid(*this));
}

void uiFatal(const std::string& message) {
  std::fprintf(stderr, "fatal error: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace os::ui
