// FBSDKMarketingKitUtility: whether the app runs as a development build.
//
// isDebugBuild() reads the main bundle's "embedded.mobileprovision": false
// when there is none or it cannot be read; otherwise true exactly when its
// bytes, taken one byte per character with every whitespace and line-break
// character removed, contain "<key>get-task-allow</key><true/>".
#pragma once

class FBSDKMarketingKitUtility {
 public:
  static bool isDebugBuild();
};
