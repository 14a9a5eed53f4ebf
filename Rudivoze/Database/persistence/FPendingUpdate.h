// FPendingUpdate: a user merge as the old single-file cache archived it
// (class name "FPendingUpdate", keys "path" = the path's text and "data" = a
// dictionary from relative path to plain value). Read only when moving that
// cache's pending writes into the current one.
//
// What a caller may rely on:
//  - fromArchiveNode() answers nullopt for anything but an object of this
//    class with a text "path"; the data is taken as stored (null when
//    missing), its use decides whether it is a dictionary.
#pragma once

#include <optional>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/KeyedArchiver.h"

class FPendingUpdate {
 public:
  static constexpr const char* kClassName = "FPendingUpdate";

  FPendingUpdate(FPathPtr path, os::Value data) : path_(std::move(path)), data_(std::move(data)) {}

  os::ArchiveNode archiveNode() const;
  static std::optional<FPendingUpdate> fromArchiveNode(const os::ArchiveNode& node);

  const FPathPtr& path() const { return path_; }
  const os::Value& data() const { return data_; }

 private:
  FPathPtr path_;
  os::Value data_;
};
