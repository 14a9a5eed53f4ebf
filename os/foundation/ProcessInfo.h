// os::ProcessInfo: facts about the running process.
//
//  - arguments() are the launch arguments: argv as the app's main passed it to
//    setArguments() (tests may set their own); empty until then except for
//    the process path read from /proc.
//  - environment() is read live from the process environment. What the
//    environment and the kernel hand over comes out as text
//    (Strings::textFromBytes: bytes of another encoding are read as
//    ISO 8859-1), so every library gets valid UTF-8 from here; a path is read
//    with getenv() instead, byte for byte.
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
#include <optional>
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
  // The locale the environment names for the process: the first of LC_ALL,
  // LC_MESSAGES and LANG that is set, without its encoding and modifier
  // ("de_CH.UTF-8@euro" gives "de_CH", "fr\xe9_FR.ISO-8859-1" gives
  // "fré_FR"); nothing for the C and POSIX locales, or when none is set.
  static std::optional<std::string> localeIdentifier();

  // The kernel's names (uname(2)); nothing when they cannot be read.
  struct SystemNames {
    std::string sysname, nodename, release, version, machine;
  };
  static std::optional<SystemNames> systemNames();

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
