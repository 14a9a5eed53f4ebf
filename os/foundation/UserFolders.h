// os::UserFolders: where the user's own files live, as a desktop program
// finds it.
//
//  - home() is $HOME when it is set to an absolute path, else the home
//    folder the user database (getpwuid_r) gives the process's real user,
//    when that is absolute too. When neither gives one it answers nullopt
//    and says why in `why`: no shared folder (such as /tmp) ever stands in
//    for a home.
//  - dataHome() is $XDG_DATA_HOME when it is set to an absolute path, else
//    home()/.local/share; nullopt (and why) when there is no home.
//  - A base folder given as a relative path (HOME=rel/home) is not one: it
//    would put the user's files in whatever folder the program was started
//    from. It is ignored, as an empty one is, and standard error says so in
//    one line ("folders: ignoring HOME=rel/home: ..."), once per process for
//    each variable and value.
//  - Folders made there for the app are the user's alone: make them with
//    FileManager::createPrivateDirectories.
#pragma once

#include <optional>
#include <string>

namespace os {

class UserFolders {
 public:
  static std::optional<std::string> home(std::string* why = nullptr);
  static std::optional<std::string> dataHome(std::string* why = nullptr);
};

}  // namespace os
