// FIRZovozuroRequest: one event file waiting to be uploaded: its log source,
// its account, the folder that holds it (open) and its name there, and the
// full path that lines name it by. Immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/foundation/OwnFile.h"

class FIRZovozuroRequest {
 public:
  FIRZovozuroRequest(int32_t logSource, std::string account,
                     std::shared_ptr<const os::HeldFolder> folder, std::string name)
      : logSource_(logSource),
        account_(std::move(account)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        path_(folder_->pathOf(name_)) {}

  int32_t logSource() const { return logSource_; }
  const std::string& account() const { return account_; }
  const std::shared_ptr<const os::HeldFolder>& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  int32_t logSource_;
  std::string account_;
  std::shared_ptr<const os::HeldFolder> folder_;
  std::string name_;
  std::string path_;
};
