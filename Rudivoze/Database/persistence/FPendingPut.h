// FPendingPut: a user overwrite as the old single-file cache archived it
// (class name "FPendingPut", keys "path" = the path's text, "data" and
// "priority" = plain values). Read only when moving that cache's pending
// writes into the current one.
//
// What a caller may rely on:
//  - fromArchiveNode() answers nullopt for anything but an object of this
//    class with a text "path"; data and priority are taken as stored (a
//    missing one is null).
#pragma once

#include <optional>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/KeyedArchiver.h"

class FPendingPut {
 public:
  static constexpr const char* kClassName = "FPendingPut";

  FPendingPut(FPathPtr path, os::Value data, os::Value priority)
      : path_(std::move(path)), data_(std::move(data)), priority_(std::move(priority)) {}

  os::ArchiveNode archiveNode() const;
  static std::optional<FPendingPut> fromArchiveNode(const os::ArchiveNode& node);

  const FPathPtr& path() const { return path_; }
  const os::Value& data() const { return data_; }
  const os::Value& priority() const { return priority_; }

 private:
  FPathPtr path_;
  os::Value data_;
  os::Value priority_;
};
