// FPendingPutPriority: a priority set by the user as the old single-file
// cache archived it (class name "FPendingPutPriority", keys "path" = the
// path's text and "priority" = a plain value). Read only when moving that
// cache's pending writes into the current one.
//
// What a caller may rely on:
//  - fromArchiveNode() answers nullopt for anything but an object of this
//    class with a text "path"; the priority is taken as stored (null when
//    missing).
#pragma once

#include <optional>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/KeyedArchiver.h"

class FPendingPutPriority {
 public:
  static constexpr const char* kClassName = "FPendingPutPriority";

  FPendingPutPriority(FPathPtr path, os::Value priority)
      : path_(std::move(path)), priority_(std::move(priority)) {}

  os::ArchiveNode archiveNode() const;
  static std::optional<FPendingPutPriority> fromArchiveNode(const os::ArchiveNode& node);

  const FPathPtr& path() const { return path_; }
  const os::Value& priority() const { return priority_; }

 private:
  FPathPtr path_;
  os::Value priority_;
};
