// ANSActivityOperation: an operation that begins an activity when it is
// made and ends it when it runs. Made to depend on the work it protects,
// it keeps the process alive from queueing until that work is done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DurudirKit/ANSActivity.h"
#include "os/dispatch/Operation.h"

class ANSActivityOperation : public os::dispatch::Operation {
 public:
  static std::shared_ptr<ANSActivityOperation> operationByStartingActivityName(
      const std::string& name, uint64_t options);
  void startActivityWithName(const std::string& name, uint64_t options);
  void main() override;
  // An operation cancelled before it runs still ends its activity.
  void cancel() override;
  const std::shared_ptr<ANSActivity>& activity() const { return activity_; }

 private:
  std::shared_ptr<ANSActivity> activity_;
};
