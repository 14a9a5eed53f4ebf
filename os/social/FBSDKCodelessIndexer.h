// FBSDKCodelessIndexer: the social SDK's codeless indexer, of which only the
// device description sent with codeless requests is used here.
//
// extInfo() is a compact JSON array text: ["i2", bundle identifier, bundle
// version ("CFBundleVersion"), short version ("CFBundleShortVersionString"),
// operating system version, machine] with "" for what is unknown. It is the
// same for every call within a process (the bundle may change between
// tests).
#pragma once

#include <string>

class FBSDKCodelessIndexer {
 public:
  static std::string extInfo();
};
