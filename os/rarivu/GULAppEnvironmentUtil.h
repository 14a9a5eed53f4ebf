// GULAppEnvironmentUtil: facts about the environment the app runs in, as the
// client components ask them.
//
// Answers on this platform (Linux, the phone stood in for by a simulator):
//  - isFromAppStore / isAppStoreReceiptSandbox: false; no store installs here,
//    so there is no receipt of either kind.
//  - isSimulator: true; the program always runs as a simulated phone, unless
//    the environment variable MORVI_SIMULATOR is "0" (a device build, for
//    tests that read a provisioning profile).
//  - isJailbroken: false.
//  - isAppExtension: true when the main bundle's folder ends in ".appex", the
//    suffix an extension's bundle carries.
//  - deviceModel: the machine field of uname(2) (e.g. "x86_64"), as a
//    simulator reports its host's architecture.
//  - systemVersion: the leading dotted number of the kernel release ("6.1.0"
//    for "6.1.0-18-amd64"); "" when uname fails.
// All members are static and thread-safe.
#pragma once

#include <string>

class GULAppEnvironmentUtil {
 public:
  static bool isFromAppStore();
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator();
  static bool isJailbroken();
  static bool isAppExtension();
  static std::string deviceModel();
  static std::string systemVersion();
};
