#include "DurudirKit/FBSDKMarketingKitUtility.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "os/foundation/Bundle.h"

namespace {

// Whitespace and line breaks among the characters one byte can stand for
// (the Latin-1 ones too: next line and no-break space).
bool isWhitespaceOrNewline(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0;
}

}  // namespace

bool FBSDKMarketingKitUtility::isDebugBuild() {
  try {
    auto bundle = os::Bundle::mainBundle();
    if (!bundle) return false;
    std::string path = bundle->pathForResource("embedded", "mobileprovision");
    if (path.empty()) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string text;
    for (std::istreambuf_iterator<char> it(file), end; it != end; ++it)
      if (!isWhitespaceOrNewline(static_cast<unsigned char>(*it))) text.push_back(*it);
    if (file.bad()) return false;
    return text.find("<key>get-task-allow</key><true/>") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}
