/*
 * Holds waiting operations in a deque and starts the front one when running_ is empty. The
 * operation's finish hook empties running_ and schedules the next start on the serial dispatch
 * queue. mu_ guards both and is released before an operation is called, since a finishing
 * operation runs the hook, which locks mu_.
 */
#include "instanceid/FIRInstanceIDTokenOperationQueue.h"

FIRInstanceIDTokenOperationQueue::FIRInstanceIDTokenOperationQueue(std::string name)
    : name_(std::move(name)), queue_(os::dispatch::Queue::serial(name_)) {}

void FIRInstanceIDTokenOperationQueue::addOperation(const FIRInstanceIDTokenOperationPtr& op) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(op);
  }
  startNext();
}

void FIRInstanceIDTokenOperationQueue::startNext() {
  FIRInstanceIDTokenOperationPtr next;
  {
    std::lock_guard lock(mu_);
    if (running_ || waiting_.empty()) return;
    next = waiting_.front();
    waiting_.pop_front();
    running_ = next;
  }
  std::weak_ptr<FIRInstanceIDTokenOperationQueue> weakSelf = weak_from_this();
  // Holds the operation as a bare pointer used only for comparison; a shared pointer would make
  // the operation own itself through its hook.
  next->setFinishHook([weakSelf, op = next.get()] {
    auto self = weakSelf.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->running_.get() == op) self->running_.reset();
    }
    self->queue_->async([weakSelf] {
      if (auto s = weakSelf.lock()) s->startNext();
    });
  });
  queue_->async([next] { next->start(); });
}

void FIRInstanceIDTokenOperationQueue::cancelAllOperations() {
  std::deque<FIRInstanceIDTokenOperationPtr> waiting;
  FIRInstanceIDTokenOperationPtr running;
  {
    std::lock_guard lock(mu_);
    // Emptied before anything is cancelled, so the running operation's finish cannot start one of
    // these.
    waiting.swap(waiting_);
    running = running_;
  }
  for (auto& op : waiting) op->cancel();
  if (running) running->cancel();
}

size_t FIRInstanceIDTokenOperationQueue::operationCount() const {
  std::lock_guard lock(mu_);
  return waiting_.size() + (running_ ? 1 : 0);
}
