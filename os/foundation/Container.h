// os::Container: the app's sandbox container, one root folder chosen at start.
//
//  - setRoot() is called by the app's main (and by tests, usually through
//    useTemporaryRoot()); before that, root() is UserFolders::dataHome()
//    + "/morvi": "$HOME/.local/share/morvi", or "$XDG_DATA_HOME/morvi"
//    (each only when absolute; $HOME unset or relative: the user database's
//    home folder; with no home at all root() throws std::runtime_error).
//  - Every accessor answers an absolute path and creates the folder if
//    missing, the user's alone (mode 0700); root() makes the root by its
//    path once, the first time it is asked for after it is set, and the
//    other accessors' claims make it again where they find it gone (see
//    below). Below the root every folder is made and entered step by step
//    without following a link: a symbolic link at a folder's place is
//    moved aside, as it is, to
//    "<name>.moved-aside" (then ".moved-aside-2", ...), said in one line on
//    standard error ("container: the folder PATH was a symbolic link, not a
//    folder of the app's own; ..."), and a folder of the app's own is made
//    there. Anything else there (a file, a FIFO) is left as it is, and what
//    is kept in that folder fails where it is used. Nothing outside is
//    entered, written or changed. The root itself is the caller's choice
//    and may be reached through links.
//  - The root and each folder below it that an accessor or openFolder()
//    reaches are held open from that first claim: from then on the path
//    forms (os/foundation/OwnFile.h) reach them and all below them from
//    those very folders, whatever their paths name later; one that was
//    removed is made and claimed anew where it is next needed.
//  - Changing the root does not move anything; setting it (again) lets go
//    of the folders held, so the next use claims them anew. Components that
//    cache paths (UserDefaults) notice the change through generation().
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"

namespace os {

class Container {
 public:
  static void setRoot(const std::string& path);
  // Makes a fresh folder with mkdtemp under $TMPDIR (or /tmp), makes it the
  // root and answers it. For tests: each call gives a new, empty container.
  // The process's way out removes these folders (an end step); from then on
  // no accessor or FileManager::createDirectories makes them again, whatever
  // work still runs.
  static std::string useTemporaryRoot();
  // True once the way out removed the temporary root `path` lies in.
  static bool inRemovedTemporaryRoot(const std::string& path);

  static std::string root();
  static std::string documents();           // <root>/Documents
  static std::string library();             // <root>/Library
  static std::string caches();              // <root>/Library/Caches
  static std::string applicationSupport();  // <root>/Library/Application Support
  static std::string preferences();         // <root>/Library/Preferences
  static std::string tmp();                 // <root>/tmp

  // The folder `relative` below the root ("Library/Preferences"; "" for the
  // root), made and entered as the accessors make them, and
  // held (HeldFolder), so what is done there stays in that folder. Not
  // ours where an entry in its way is not a folder and cannot be moved
  // aside (named with what it is), failed where it cannot be made or
  // entered now (the system's reason): a claim that failed is never an
  // empty folder.
  static Found<HeldFolder> openFolder(const std::string& relative);

  // Increases on every setRoot()/useTemporaryRoot().
  static uint64_t generation();
};

}  // namespace os
