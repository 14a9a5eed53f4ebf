// APMAEU: how the app was installed and what it runs on, for the measurement
// engine (class operations only).
//
// On this platform:
//  - deviceModel: the machine field of uname(2), read once ("x86_64").
//  - systemVersion: the system's version text (the kernel release's leading
//    number).
//  - isOSSupported: true; every system this program runs on is supported
//    (the version threshold belongs to the phone's system, not to a kernel).
//  - appStoreRURL: the store receipt of the main bundle,
//    "<bundle>/StoreKit/sandboxReceipt" when that file exists, else
//    "<bundle>/StoreKit/receipt"; nothing when the Info.plist key
//    "RudivozeAppStoreReceiptURLCheckEnabled" holds false.
//  - isNOD: the device model is "x86_64" or "i386" (a simulator).
//  - isFAS (installed from the store): false on a simulator or with a sandbox
//    receipt; true when the bundle holds "SC_Info"; otherwise false, since no
//    executable here is encrypted.
//  - isAEX: the main bundle's folder ends in ".appex".
// Thread-safe.
#pragma once

#include <optional>
#include <string>

class APMAEU {
 public:
  static std::optional<std::string> appStoreRURL();
  static bool isFAS();
  static bool isASRS();
  static bool isNOD();
  static std::optional<std::string> deviceModel();
  static std::string systemVersion();
  static bool isOSSupported();
  static bool isAEX();

  // isNOD and isFAS for a device of model `model` with this main bundle (the
  // ones above ask deviceModel()).
  static bool isNOD(const std::optional<std::string>& model);
  static bool isFAS(const std::optional<std::string>& model);
};
