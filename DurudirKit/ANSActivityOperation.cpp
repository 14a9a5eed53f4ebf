/*
 * Holds the process from creation rather than from main(), so time spent waiting in a queue is
 * covered; after both cancel() and main(), the second end() finds nothing left to release.
 */
#include "DurudirKit/ANSActivityOperation.h"

std::shared_ptr<ANSActivityOperation> ANSActivityOperation::operationByStartingActivityName(
    const std::string& name, uint64_t options) {
  auto operation = std::make_shared<ANSActivityOperation>();
  operation->startActivityWithName(name, options);
  return operation;
}

void ANSActivityOperation::startActivityWithName(const std::string& name, uint64_t options) {
  activity_ = ANSActivity::beginActivity(name, options);
}

void ANSActivityOperation::main() {
  if (activity_) activity_->end();
}

void ANSActivityOperation::cancel() {
  os::dispatch::Operation::cancel();
  if (activity_) activity_->end();
}
