#include <atomic>

#include "os/rx/detail/Core.h"

namespace os::rx::detail {

namespace {

// One subscription: forwards events to the subscriber until it is disposed or
// has seen its error or completion, and owns what it subscribed to upstream.
class Sink final : public ObserverBase, public DisposableBase {
 public:
  Sink(ObserverPtr observer, std::function<void()> onDisposed)
      : observer_(std::move(observer)), onDisposed_(std::move(onDisposed)) {}

  void next(const void* value) override {
    ObserverPtr o;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!openLocked()) return;
      // A local reference keeps the handler alive should it dispose us.
      o = observer_;
    }
    o->next(value);
  }

  void error(std::exception_ptr error) override {
    ObserverPtr o = takeForEnd();
    if (!o) return;
    o->error(std::move(error));
    dispose();
  }

  void completed() override {
    ObserverPtr o = takeForEnd();
    if (!o) return;
    o->completed();
    dispose();
  }

  void dispose() override {
    Disposable upstream;
    std::function<void()> onDisposed;
    ObserverPtr observer;  // released outside the lock
    {
      std::lock_guard<std::mutex> l(mu_);
      if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
      upstream = std::move(upstream_);
      upstream_ = Disposable();
      onDisposed = std::move(onDisposed_);
      onDisposed_ = nullptr;
      observer = std::move(observer_);
      observer_.reset();
    }
    upstream.dispose();
    if (onDisposed) onDisposed();
  }

  bool isDisposed() const override { return disposed_.load(std::memory_order_acquire); }

  // A source that ended while being subscribed has already disposed us; what
  // it hands back is then ended at once.
  void setUpstream(const Disposable& upstream) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!isDisposed()) {
        upstream_ = upstream;
        return;
      }
    }
    upstream.dispose();
  }

 private:
  bool openLocked() const { return !stopped_ && !isDisposed() && observer_; }

  ObserverPtr takeForEnd() {
    std::lock_guard<std::mutex> l(mu_);
    if (!openLocked()) return nullptr;
    stopped_ = true;
    return observer_;
  }

  mutable std::mutex mu_;
  std::atomic<bool> disposed_{false};
  bool stopped_ = false;
  ObserverPtr observer_;
  Disposable upstream_;
  std::function<void()> onDisposed_;
};

}  // namespace

Disposable subscribe(const SourcePtr& source, ObserverPtr observer,
                     std::function<void()> onDisposed) {
  auto sink = std::make_shared<Sink>(std::move(observer), std::move(onDisposed));
  // The source keeps the sink alive for as long as it may deliver; the sink
  // owns the upstream subscription until it is disposed.
  if (source) sink->setUpstream(source->subscribe(sink));
  return Disposable(sink);
}

}  // namespace os::rx::detail
