// Internal: the type-erased machinery behind Observable<T> and the subjects.
// Elements travel as `const void*` pointing at a T that lives for the call;
// the typed headers only cast. Keeping the logic here, out of the templates,
// keeps what each user of a stream compiles small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/rx/Disposable.h"

namespace os::rx::detail {

// The receiving end, erased.
class ObserverBase {
 public:
  virtual ~ObserverBase() = default;
  virtual void next(const void* value) = 0;
  virtual void error(std::exception_ptr error) = 0;
  virtual void completed() = 0;
};
using ObserverPtr = std::shared_ptr<ObserverBase>;

// A stream, erased: called once per subscription with the subscriber.
class SourceBase {
 public:
  virtual ~SourceBase() = default;
  virtual Disposable subscribe(const ObserverPtr& observer) const = 0;
};
using SourcePtr = std::shared_ptr<const SourceBase>;

// Copies an element into shared storage (for replay, latest values, queuing).
using CopyFn = std::shared_ptr<const void> (*)(const void*);
// Text of an element for the debug trace.
using DescribeFn = std::string (*)(const void*);
// Given an element, sends what it turns into (if anything) to the receiver.
using TransformFn = std::function<void(const void*, ObserverBase&)>;
// Given two elements, sends their combination to the receiver.
using CombineFn = std::function<void(const void*, const void*, ObserverBase&)>;

template <class T>
std::shared_ptr<const void> copyValue(const void* value) {
  return std::make_shared<const T>(*static_cast<const T*>(value));
}

// Subscribes `observer` to `source` through a new subscription that stops
// delivery the moment it is disposed (also from inside its own handler),
// ends on error or completion, then runs `onDisposed`. A null source never
// sends.
Disposable subscribe(const SourcePtr& source, ObserverPtr observer,
                     std::function<void()> onDisposed = {});

// An observer made of plain functions; the element handler is typed by the
// caller (see Observer<T>).
class FunctionObserver : public ObserverBase {
 public:
  FunctionObserver(std::function<void(std::exception_ptr)> onError,
                   std::function<void()> onCompleted)
      : onError_(std::move(onError)), onCompleted_(std::move(onCompleted)) {}
  void error(std::exception_ptr error) override {
    if (onError_) onError_(std::move(error));
  }
  void completed() override {
    if (onCompleted_) onCompleted_();
  }

 private:
  std::function<void(std::exception_ptr)> onError_;
  std::function<void()> onCompleted_;
};

// ---- Sources -----------------------------------------------------------------

SourcePtr makeCreate(std::function<Disposable(const ObserverPtr&)> subscribe);
SourcePtr makeTransform(SourcePtr source, TransformFn transform);
SourcePtr makeSkip(SourcePtr source, std::size_t count);
SourcePtr makeMerge(std::vector<SourcePtr> sources);
SourcePtr makeCombineLatest(SourcePtr a, SourcePtr b, CopyFn copyA, CopyFn copyB,
                            CombineFn combine);
SourcePtr makeWithLatestFrom(SourcePtr source, SourcePtr other, CopyFn copyOther,
                             CombineFn combine);
SourcePtr makeObserveOnMain(SourcePtr source, CopyFn copy);
// int64_t elements 0, 1, 2, ... on the main queue.
SourcePtr makeInterval(double periodSeconds);
SourcePtr makeDebug(SourcePtr source, std::string identifier, DescribeFn describe);
// Observed on main, error turned into completion (after `fallback`, when
// given), shared with the latest element replayed while connected.
SourcePtr makeDriverSource(SourcePtr source, CopyFn copy, std::shared_ptr<const void> fallback);

// ---- Subjects ----------------------------------------------------------------

// The state of a subject. With a copy function it keeps the latest element and
// gives it to each new subscriber (behaviour subject); without, it does not
// replay (publish subject).
//
// Subscribers are served in subscription order from a snapshot taken under
// the lock, outside it: handlers may subscribe, dispose or send again, and an
// element already being delivered still reaches every live subscription of
// its snapshot, even when the subject is disposed meanwhile.
class SubjectCore : public std::enable_shared_from_this<SubjectCore> {
 public:
  SubjectCore() = default;
  SubjectCore(CopyFn copy, std::shared_ptr<const void> initial)
      : copy_(copy), latest_(std::move(initial)) {}

  Disposable subscribe(const ObserverPtr& observer);
  void next(const void* value);
  void error(std::exception_ptr error);
  void completed();
  void dispose();
  bool isDisposed() const;
  bool hasObservers() const;
  // How many subscriptions are live (tests watch for leaks with it).
  size_t observerCount() const;
  // The latest element; throws the subject's error, or DisposedError.
  std::shared_ptr<const void> latest() const;

 private:
  void end(std::exception_ptr error);
  void remove(uint64_t key);

  mutable std::mutex mu_;
  CopyFn copy_ = nullptr;
  std::shared_ptr<const void> latest_;
  std::vector<std::pair<uint64_t, ObserverPtr>> observers_;
  uint64_t nextKey_ = 1;
  bool stopped_ = false;
  bool disposed_ = false;
  std::exception_ptr error_;
};

SourcePtr makeSubjectSource(std::shared_ptr<SubjectCore> core);
// Marks the subjects' internal constructors, keeping them out of the way of
// brace-initialised values.
struct CoreTag {};
// A receiver sending into `core`: every event, or (for relays) elements only.
ObserverPtr subjectObserver(std::shared_ptr<SubjectCore> core, bool elementsOnly = false);

// ---- Reporting -----------------------------------------------------------------

// An error that reached a subscription without an error handler.
void reportUnhandledError(std::exception_ptr error);
std::string describeError(const std::exception_ptr& error);

}  // namespace os::rx::detail
