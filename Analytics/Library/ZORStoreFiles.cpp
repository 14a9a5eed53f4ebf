#include "Analytics/Library/ZORStoreFiles.h"

#include <cstring>

#include "os/foundation/OwnFile.h"

namespace {

const char* sideFileName(const std::string& suffix) {
  if (suffix == "-journal") return "rollback journal";
  if (suffix == "-wal") return "write-ahead log";
  return "shared-memory index";
}

}  // namespace

bool ZORCheckStoreFiles(const std::string& path,
                        const std::function<void(const std::string&)>& say) {
  // The logger escapes each line once: the path goes in as it is.
  const std::string& shown = path;
  // Each of the three side files is moved aside at most once.
  for (int round = 0; round < 4; ++round) {
    os::ErrorPtr found;
    if (os::checkOwnDatabaseFiles(path, &found)) return true;
    const std::string kind = os::fileKind(found);
    auto where = found->userInfo.find(os::kFilePathErrorKey);
    const std::string entry = where != found->userInfo.end() && where->second.isString()
                                  ? where->second.asString()
                                  : path;
    if (kind.empty()) {
      say("The store " + shown + " cannot be opened (" + found->localizedDescription() +
          "); the tracker runs without it");
      return false;
    }
    if (entry == path) {
      // Whatever stands in the store's place may be another program's.
      say("The store " + shown + " is " + kind +
          ", not a file of the app's own; left as it is, and the tracker runs without it");
      return false;
    }
    // SQLite would follow, wait on or write through a side file that is not
    // the store's: the store makes its own there, the odd entry goes aside.
    const std::string side = std::string(sideFileName(entry.substr(path.size()))) + " " + entry +
                             " of the store is " + kind + ", not a file of the app's own";
    os::ErrorPtr moveError;
    auto moved = os::moveAside(entry, &moveError);
    if (!moved) {
      say("The " + side + ", and cannot be moved aside (" +
          std::strerror(os::posixCode(moveError)) + "); the tracker runs without the store");
      return false;
    }
    say("The " + side + "; moved aside to " + *moved);
  }
  return false;
}
