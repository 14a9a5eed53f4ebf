// os::ProcessInfo: facts about the running process.
//
//  - arguments() are the launch arguments: argv as the app's main passed it to
//    setArguments() (tests may set their own); empty until then except for
//    the process path read from /proc.
//  - environment() is read live from the process environment.
//  - kernelBootTime() is when the device started, in whole seconds since
//    1970 (the kernel's "btime"); 0 when it cannot be read. Tests replace the
//    source with setKernelBootTimeSource() so that device uptimes computed
//    from it (wall clock minus boot time) do not depend on the host.
//  - globallyUniqueString() is a random (version 4) UUID in upper case, from
//    the system's random source, unique for every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace os {

class ProcessInfo {
 public:
  static std::vector<std::string> arguments();
  static void setArguments(std::vector<std::string> arguments);
  static void setArguments(int argc, char** argv);

  static std::map<std::string, std::string> environment();
  // One environment variable, "" when unset.
  static std::string environmentValue(const std::string& name);

  // Last path component of arguments()[0] (or of /proc/self/exe).
  static std::string processName();
  static std::string globallyUniqueString();
  // "<kernel name> <release>" (uname), e.g. "Linux 6.1.0".
  static std::string operatingSystemVersionString();
  static std::string hostName();
  static int64_t kernelBootTime();
  // nullptr restores the kernel's own value.
  static void setKernelBootTimeSource(std::function<int64_t()> source);
  static unsigned processorCount();
  static int processIdentifier();
};

}  // namespace os
