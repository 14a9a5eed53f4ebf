/*
 * Implements the stream operators as type-erased sources, most of the work being done by small
 * observers created for each subscription. A source that wraps others passes these observers to
 * detail::subscribe, which puts a Sink between them and the upstream source. Elements then travel
 * down the chain as borrowed pointers, and disposal travels up it. Skip counts, latest values and
 * the like belong to one subscription, except in ShareSource, whose subscribers meet on one
 * Connection. Operators that need an element after the call returns first copy it through a
 * CopyFn. The make functions at the end are the way in, and makeDriverSource chains three
 * operators in a fixed order.
 */
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "os/dispatch/Dispatch.h"
#include "os/rx/detail/Core.h"

namespace os::rx::detail {

namespace {

// Passes error and completion through unchanged.
class ForwardingObserver : public ObserverBase {
 public:
  explicit ForwardingObserver(ObserverPtr out) : out_(std::move(out)) {}
  void error(std::exception_ptr error) override { out_->error(std::move(error)); }
  void completed() override { out_->completed(); }

 protected:
  // The next observer down the chain; derived classes write only next() and send what they let
  // through here.
  ObserverPtr out_;
};

// ---- create --------------------------------------------------------------------

class CreateSource final : public SourceBase {
 public:
  explicit CreateSource(std::function<Disposable(const ObserverPtr&)> fn) : fn_(std::move(fn)) {}
  // Runs the function anew for each subscription, so no state is shared unless the function itself
  // captures some. What it returns becomes the upstream that the Sink disposes. An empty function
  // throws std::bad_function_call here, not when the source is made.
  Disposable subscribe(const ObserverPtr& observer) const override { return fn_(observer); }

 private:
  std::function<Disposable(const ObserverPtr&)> fn_;
};

// ---- map / filter ----------------------------------------------------------------

class TransformSource final : public SourceBase {
 public:
  // The function is stored once behind a shared pointer, so each subscription takes a reference
  // and not a copy of its captures. State kept inside those captures is therefore common to all
  // subscriptions.
  TransformSource(SourcePtr source, TransformFn fn)
      : source_(std::move(source)), fn_(std::make_shared<const TransformFn>(std::move(fn))) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    class Obs final : public ForwardingObserver {
     public:
      Obs(ObserverPtr out, std::shared_ptr<const TransformFn> fn)
          : ForwardingObserver(std::move(out)), fn_(std::move(fn)) {}
      // The transform gets the receiver itself and not a return slot, so it can send nothing (a
      // filter), one element of another type (a map) or several.
      void next(const void* value) override { (*fn_)(value, *out_); }

     private:
      std::shared_ptr<const TransformFn> fn_;
    };
    return detail::subscribe(source_, std::make_shared<Obs>(observer, fn_));
  }

 private:
  SourcePtr source_;
  std::shared_ptr<const TransformFn> fn_;
};

// ---- skip ------------------------------------------------------------------------

class SkipSource final : public SourceBase {
 public:
  SkipSource(SourcePtr source, std::size_t count) : source_(std::move(source)), count_(count) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    class Obs final : public ForwardingObserver {
     public:
      Obs(ObserverPtr out, std::size_t count)
          : ForwardingObserver(std::move(out)), remaining_(count) {}
      // With a count of 2, the first two elements only lower the counter to 0 and the third is the
      // first one passed on. Error and completion are not counted, so a stream that ends early
      // still ends here.
      void next(const void* value) override {
        if (remaining_ > 0) {
          --remaining_;
          return;
        }
        out_->next(value);
      }

     private:
      // Lives in the observer and not in the source, so each new subscription skips its own first
      // elements.
      std::size_t remaining_;
    };
    return detail::subscribe(source_, std::make_shared<Obs>(observer, count_));
  }

 private:
  SourcePtr source_;
  std::size_t count_;
};

// ---- merge -----------------------------------------------------------------------

class MergeSource final : public SourceBase {
 public:
  explicit MergeSource(std::vector<SourcePtr> sources) : sources_(std::move(sources)) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    // With no inputs no completed() call would ever arrive to bring the counter down, so the empty
    // merge has to complete here.
    if (sources_.empty()) {
      observer->completed();
      return Disposable();
    }
    struct Shared {
      ObserverPtr out;
      // Inputs that have not completed yet. It is atomic because the inputs may complete on
      // different threads, and exactly one of them must see the last step.
      std::atomic<std::size_t> remaining;
    };
    class Obs final : public ObserverBase {
     public:
      explicit Obs(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
      void next(const void* value) override { shared_->out->next(value); }
      // The first error of any input ends the merged stream. The Sink downstream then disposes the
      // group, which stops the other inputs.
      void error(std::exception_ptr error) override { shared_->out->error(std::move(error)); }
      void completed() override {
        // fetch_sub returns the value before the subtraction: with three inputs the calls see 3, 2
        // and 1, and only the one that sees 1 forwards the completion.
        if (shared_->remaining.fetch_sub(1) == 1) shared_->out->completed();
      }

     private:
      std::shared_ptr<Shared> shared_;
    };
    auto shared = std::make_shared<Shared>();
    shared->out = observer;
    // The full count must be set before the loop, as an input may complete while it is being
    // subscribed. Counting up inside the loop would let a first input that ends at once complete
    // the whole merge. A null source never completes, so a merge holding one does not complete
    // either.
    shared->remaining = sources_.size();
    auto group = std::make_shared<CompositeDisposable>();
    for (const auto& source : sources_)
      group->add(detail::subscribe(source, std::make_shared<Obs>(shared)));
    return Disposable(group);
  }

 private:
  std::vector<SourcePtr> sources_;
};

// ---- combineLatest ---------------------------------------------------------------

class CombineLatestSource final : public SourceBase {
 public:
  // Each copy function must match the element type of its own source: the pointers are erased, so
  // swapping copyA and copyB would go unnoticed by the compiler.
  CombineLatestSource(SourcePtr a, SourcePtr b, CopyFn copyA, CopyFn copyB, CombineFn combine)
      : a_(std::move(a)),
        b_(std::move(b)),
        copyA_(copyA),
        copyB_(copyB),
        combine_(std::make_shared<const CombineFn>(std::move(combine))) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    struct State {
      ObserverPtr out;
      std::shared_ptr<const CombineFn> combine;
      // Slot 0 belongs to a_ and slot 1 to b_; null means that side has not sent anything yet.
      std::shared_ptr<const void> latest[2];
      bool done[2] = {false, false};
    };
    class Obs final : public ObserverBase {
     public:
      Obs(std::shared_ptr<State> st, int side, CopyFn copy)
          : st_(std::move(st)), side_(side), copy_(copy) {}
      void next(const void* value) override {
        // The element is only borrowed for this call, while the other side may need it much later,
        // so a copy is kept.
        st_->latest[side_] = copy_(value);
        // Local references keep both elements alive during the combine call, even if a handler
        // makes one side send again and replaces a slot. For example, a sends 1 and nothing goes
        // out, b sends 5 and (1, 5) goes out, then a sends 2 and (2, 5) goes out.
        auto a = st_->latest[0];
        auto b = st_->latest[1];
        if (a && b) (*st_->combine)(a.get(), b.get(), *st_->out);
      }
      void error(std::exception_ptr error) override { st_->out->error(std::move(error)); }
      void completed() override {
        // Set before the test below, so that whichever side ends second finds the other one
        // marked. A side that ends after sending leaves its last element in its slot, and the
        // other side goes on combining with it.
        st_->done[side_] = true;
        // Nothing can come once both have ended, or once one ended empty.
        if (!st_->latest[side_] || st_->done[1 - side_]) st_->out->completed();
      }

     private:
      std::shared_ptr<State> st_;
      int side_;
      CopyFn copy_;
    };
    auto st = std::make_shared<State>();
    st->out = observer;
    st->combine = combine_;
    auto group = std::make_shared<CompositeDisposable>();
    // Side a is subscribed first, so if both sources replay a value on subscribing, a's only fills
    // its slot and b's triggers the first combination.
    group->add(detail::subscribe(a_, std::make_shared<Obs>(st, 0, copyA_)));
    group->add(detail::subscribe(b_, std::make_shared<Obs>(st, 1, copyB_)));
    return Disposable(group);
  }

 private:
  SourcePtr a_, b_;
  CopyFn copyA_, copyB_;
  std::shared_ptr<const CombineFn> combine_;
};

// ---- withLatestFrom ----------------------------------------------------------------

class WithLatestFromSource final : public SourceBase {
 public:
  WithLatestFromSource(SourcePtr source, SourcePtr other, CopyFn copyOther, CombineFn combine)
      : source_(std::move(source)),
        other_(std::move(other)),
        copyOther_(copyOther),
        combine_(std::make_shared<const CombineFn>(std::move(combine))) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    struct State {
      std::shared_ptr<const void> latest;
    };
    class OtherObs final : public ObserverBase {
     public:
      OtherObs(std::shared_ptr<State> st, ObserverPtr out, CopyFn copy)
          : st_(std::move(st)), out_(std::move(out)), copy_(copy) {}
      // Only remembers the element; nothing is sent from this side, and a later element overwrites
      // an earlier one.
      void next(const void* value) override { st_->latest = copy_(value); }
      void error(std::exception_ptr error) override { out_->error(std::move(error)); }
      // Completion is ignored on purpose of the operator: the last remembered element stays valid,
      // and only the main source decides when the result completes. An error on this side does end
      // the result.
      void completed() override {}

     private:
      std::shared_ptr<State> st_;
      ObserverPtr out_;
      CopyFn copy_;
    };
    class MainObs final : public ForwardingObserver {
     public:
      MainObs(std::shared_ptr<State> st, ObserverPtr out, std::shared_ptr<const CombineFn> combine)
          : ForwardingObserver(std::move(out)), st_(std::move(st)), combine_(std::move(combine)) {}
      void next(const void* value) override {
        // The local reference keeps the element alive if the other stream sends during the combine
        // call. Elements that arrive before the other stream has sent anything are dropped, not
        // held back for later.
        auto latest = st_->latest;
        if (latest) (*combine_)(value, latest.get(), *out_);
      }

     private:
      std::shared_ptr<State> st_;
      std::shared_ptr<const CombineFn> combine_;
    };
    auto st = std::make_shared<State>();
    auto group = std::make_shared<CompositeDisposable>();
    // The other stream first, so that a value it replays at once is there for
    // the first element.
    group->add(detail::subscribe(other_, std::make_shared<OtherObs>(st, observer, copyOther_)));
    group->add(detail::subscribe(source_, std::make_shared<MainObs>(st, observer, combine_)));
    return Disposable(group);
  }

 private:
  SourcePtr source_, other_;
  CopyFn copyOther_;
  std::shared_ptr<const CombineFn> combine_;
};

// ---- observeOn(main) -----------------------------------------------------------------

// Delivers one subscription's events on the main thread, in order: at once
// when already on the main thread with nothing of this subscription queued
// or running (as the phone's main scheduler does), otherwise queued on the
// main queue. Counting queued-or-running events keeps the order: once one is
// queued, every later one queues behind it.
class ObserveOnMainObserver final : public ObserverBase,
                                    public std::enable_shared_from_this<ObserveOnMainObserver> {
 public:
  ObserveOnMainObserver(ObserverPtr out, CopyFn copy) : out_(std::move(out)), copy_(copy) {}

  void next(const void* value) override {
    // Inline delivery can pass the borrowed pointer straight on, so the copy below is paid for
    // only when the element has to outlive this call.
    if (enterInline()) {
      out_->next(value);
      leave();
      return;
    }
    auto copy = copy_(value);
    enqueue([self = shared_from_this(), copy] { self->out_->next(copy.get()); });
  }
  // Takes the same route as elements, so an error cannot overtake elements still waiting in the
  // queue; completed() does likewise.
  void error(std::exception_ptr error) override {
    if (enterInline()) {
      out_->error(error);
      leave();
      return;
    }
    enqueue([self = shared_from_this(), error] { self->out_->error(error); });
  }
  void completed() override {
    if (enterInline()) {
      out_->completed();
      leave();
      return;
    }
    enqueue([self = shared_from_this()] { self->out_->completed(); });
  }

 private:
  // Claims a place in the count before looking at the thread. If a worker sends first, the count
  // goes from 0 to 1 and its event is queued; an event then sent on the main thread sees 1 and
  // queues too, instead of jumping ahead. Each call must be matched by one leave(), made here
  // after inline delivery or by the queued block.
  bool enterInline() {
    int before = pending_.fetch_add(1, std::memory_order_acq_rel);
    if (before == 0 && dispatch::isMainThread()) return true;
    return false;  // the count now stands for the event about to be queued
  }
  void leave() { pending_.fetch_sub(1, std::memory_order_acq_rel); }
  void enqueue(std::function<void()> deliver) {
    // Holding self keeps this observer alive until the block has run. Disposing does not remove
    // blocks already queued; they still run, and a disposed Sink downstream drops their events.
    dispatch::asyncMain([self = shared_from_this(), deliver = std::move(deliver)] {
      deliver();
      // The count falls only after the delivery, so an event that the handler itself causes sees a
      // nonzero count and is queued behind, not delivered in the middle of the current one.
      self->leave();
    });
  }

  ObserverPtr out_;
  CopyFn copy_;
  std::atomic<int> pending_{0};
};

// Each subscription gets its own observer and so its own pending count; a backlog in one does not
// push another off the inline path.
class ObserveOnMainSource final : public SourceBase {
 public:
  ObserveOnMainSource(SourcePtr source, CopyFn copy) : source_(std::move(source)), copy_(copy) {}
  Disposable subscribe(const ObserverPtr& observer) const override {
    return detail::subscribe(source_, std::make_shared<ObserveOnMainObserver>(observer, copy_));
  }

 private:
  SourcePtr source_;
  CopyFn copy_;
};

// ---- interval --------------------------------------------------------------------------

class IntervalSource final : public SourceBase {
 public:
  explicit IntervalSource(double period) : period_(period) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    // The tick state lives apart from the timer's handler so that disposing
    // releases the subscriber even if the timer source keeps its handler
    // after cancel().
    struct Tick {
      std::mutex mu;
      ObserverPtr out;
      int64_t count = 0;
    };
    auto tick = std::make_shared<Tick>();
    tick->out = observer;
    auto timer = dispatch::TimerSource::create(dispatch::Queue::main());
    timer->setHandler([tick] {
      ObserverPtr out;
      int64_t n = 0;
      {
        std::lock_guard<std::mutex> l(tick->mu);
        // The subscriber is gone once the subscription has been disposed, so a tick that still
        // fires after that does nothing.
        if (!tick->out) return;
        out = tick->out;
        // Post-increment makes the first tick send 0, the next 1, and so on; every subscription
        // has its own Tick and starts from 0.
        n = tick->count++;
      }
      // Called after the lock is released: a handler that disposes the subscription reaches the
      // dispose action below, which takes the same non-recursive mutex and would deadlock. The
      // local reference keeps the subscriber alive meanwhile.
      out->next(&n);
    });
    timer->schedule(period_, period_);
    // The handler and the schedule are both set before the timer is started.
    timer->resume();
    return Disposable::create([timer, tick] {
      timer->cancel();
      ObserverPtr old;
      // Declared after old, so the lock is released first and the subscriber's last reference may
      // go outside it, where its destructor can run freely.
      std::lock_guard<std::mutex> l(tick->mu);
      old.swap(tick->out);
    });
  }

 private:
  double period_;
};

// ---- debug -----------------------------------------------------------------------------

void debugLine(const std::string& identifier, const std::string& text) {
  std::printf("%s -> %s\n", identifier.c_str(), text.c_str());
  // Flushes each line so that the trace appears at once, even when stdout is buffered because it
  // goes to a file or pipe.
  std::fflush(stdout);
}

// Prints each event before passing it on, so the trace line comes ahead of anything the handler
// prints. The describe function must not be null and must match the element type.
class DebugSource final : public SourceBase {
 public:
  DebugSource(SourcePtr source, std::string id, DescribeFn describe)
      : source_(std::move(source)), id_(std::move(id)), describe_(describe) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    class Obs final : public ObserverBase {
     public:
      Obs(ObserverPtr out, std::string id, DescribeFn describe)
          : out_(std::move(out)), id_(std::move(id)), describe_(describe) {}
      void next(const void* value) override {
        debugLine(id_, "Event next(" + describe_(value) + ")");
        out_->next(value);
      }
      void error(std::exception_ptr error) override {
        debugLine(id_, "Event error(" + describeError(error) + ")");
        out_->error(std::move(error));
      }
      void completed() override {
        debugLine(id_, "Event completed");
        out_->completed();
      }

     private:
      ObserverPtr out_;
      std::string id_;
      DescribeFn describe_;
    };
    // Printed before the source is subscribed, so it precedes elements the source sends during the
    // subscribe call.
    debugLine(id_, "subscribed");
    Disposable inner = detail::subscribe(source_, std::make_shared<Obs>(observer, id_, describe_));
    // This also runs when the stream ends by itself, because the Sink disposes its upstream after
    // an error or completion. A completed stream therefore traces "Event completed" followed by
    // "isDisposed".
    return Disposable::create([inner, id = id_] {
      debugLine(id, "isDisposed");
      inner.dispose();
    });
  }

 private:
  SourcePtr source_;
  std::string id_;
  DescribeFn describe_;
};

// ---- Driver: catch + share(replay latest, while connected) --------------------------------

class CatchSource final : public SourceBase {
 public:
  CatchSource(SourcePtr source, std::shared_ptr<const void> fallback)
      : source_(std::move(source)), fallback_(std::move(fallback)) {}

  Disposable subscribe(const ObserverPtr& observer) const override {
    class Obs final : public ObserverBase {
     public:
      Obs(ObserverPtr out, std::shared_ptr<const void> fallback)
          : out_(std::move(out)), fallback_(std::move(fallback)) {}
      void next(const void* value) override { out_->next(value); }
      void error(std::exception_ptr) override {
        // The error itself is dropped. With a fallback of 0, a stream that sends 3 and then fails
        // is seen as 3, 0, completed; with a null fallback it is seen as 3, completed. The
        // fallback must point to the stream's element type.
        if (fallback_) out_->next(fallback_.get());
        out_->completed();
      }
      void completed() override { out_->completed(); }

     private:
      ObserverPtr out_;
      std::shared_ptr<const void> fallback_;
    };
    return detail::subscribe(source_, std::make_shared<Obs>(observer, fallback_));
  }

 private:
  SourcePtr source_;
  std::shared_ptr<const void> fallback_;
};

// Shares one subscription of the source among subscribers and replays the
// latest element to each newcomer, for as long as someone is subscribed. A
// connection is a subject that keeps its latest element, plus the upstream
// subscription feeding it.
class ShareSource final : public SourceBase, public std::enable_shared_from_this<ShareSource> {
 public:
  ShareSource(SourcePtr source, CopyFn copy) : source_(std::move(source)), copy_(copy) {}

  Disposable subscribe(const ObserverPtr& observer) const override { return attach(observer); }

 private:
  struct Connection {
    std::shared_ptr<SubjectCore> subject;
    std::shared_ptr<CompositeDisposable> upstream = std::make_shared<CompositeDisposable>();
    // Live subscriptions on this connection; the one that brings it to zero ends the connection.
    std::atomic<int> subscribers{0};
  };

  // Feeds the connection's subject; the connection and its upstream refer to
  // each other until end() disposes the upstream.
  class Feed final : public ObserverBase {
   public:
    Feed(std::weak_ptr<const ShareSource> share, std::shared_ptr<Connection> c)
        : share_(std::move(share)), c_(std::move(c)) {}
    void next(const void* value) override { c_->subject->next(value); }
    void error(std::exception_ptr error) override {
      // Ends the connection before telling the subscribers, so that one which subscribes again
      // from its handler opens a new connection and does not join the finished one.
      end(share_, c_);
      c_->subject->error(std::move(error));
    }
    void completed() override {
      end(share_, c_);
      c_->subject->completed();
    }

   private:
    std::weak_ptr<const ShareSource> share_;
    std::shared_ptr<Connection> c_;
  };

  Disposable attach(const ObserverPtr& observer) const {
    std::shared_ptr<Connection> c;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!current_) {
        current_ = std::make_shared<Connection>();
        // Starts without a latest element, so the first subscriber receives nothing until the
        // source sends.
        current_->subject = std::make_shared<SubjectCore>(copy_, nullptr);
        fresh = true;
      }
      c = current_;
      // Joining is counted under the same lock that picked the connection; the subscribing itself
      // happens outside it, because replay may run a handler that subscribes to this share again.
      c->subscribers.fetch_add(1);
    }
    Disposable inner = c->subject->subscribe(observer);
    std::weak_ptr<const ShareSource> weakSelf = weak_from_this();
    // Only the subscriber that created the connection starts the upstream, and only after joining
    // the subject. In the other order, elements the source sends while being subscribed would be
    // published before this subscriber was there.
    if (fresh) c->upstream->add(detail::subscribe(source_, std::make_shared<Feed>(weakSelf, c)));
    // Holds the connection, not the share: the Driver handle may be gone
    // while its subscribers still run, and the last one must still end it.
    return Disposable::create([weakSelf, c, inner] {
      inner.dispose();
      if (c->subscribers.fetch_sub(1) == 1) end(weakSelf, c);
    });
  }

  static void end(const std::weak_ptr<const ShareSource>& weakSelf,
                  const std::shared_ptr<Connection>& c) {
    // If the share is already gone there is no current_ to clear, but the upstream must still be
    // disposed.
    if (auto self = weakSelf.lock()) {
      std::lock_guard<std::mutex> l(self->mu_);
      // Clears only its own connection. Say the first connection completes, a newcomer opens a
      // second, and then the last old subscriber leaves: end() runs again for the first, and
      // without this test it would detach the second from later subscribers.
      if (self->current_ == c) self->current_.reset();
    }
    // Done outside the lock, since disposing runs the upstream's own dispose actions. It also
    // makes the Sink let go of the Feed, which breaks the reference cycle between them and the
    // connection.
    c->upstream->dispose();
  }

  SourcePtr source_;
  CopyFn copy_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Connection> current_;
};

}  // namespace

SourcePtr makeCreate(std::function<Disposable(const ObserverPtr&)> subscribe) {
  return std::make_shared<CreateSource>(std::move(subscribe));
}

SourcePtr makeTransform(SourcePtr source, TransformFn transform) {
  return std::make_shared<TransformSource>(std::move(source), std::move(transform));
}

SourcePtr makeSkip(SourcePtr source, std::size_t count) {
  return std::make_shared<SkipSource>(std::move(source), count);
}

SourcePtr makeMerge(std::vector<SourcePtr> sources) {
  return std::make_shared<MergeSource>(std::move(sources));
}

SourcePtr makeCombineLatest(SourcePtr a, SourcePtr b, CopyFn copyA, CopyFn copyB,
                            CombineFn combine) {
  return std::make_shared<CombineLatestSource>(std::move(a), std::move(b), copyA, copyB,
                                               std::move(combine));
}

SourcePtr makeWithLatestFrom(SourcePtr source, SourcePtr other, CopyFn copyOther,
                             CombineFn combine) {
  return std::make_shared<WithLatestFromSource>(std::move(source), std::move(other), copyOther,
                                                std::move(combine));
}

SourcePtr makeObserveOnMain(SourcePtr source, CopyFn copy) {
  return std::make_shared<ObserveOnMainSource>(std::move(source), copy);
}

SourcePtr makeInterval(double periodSeconds) {
  // Written as a negated comparison so that NaN is rejected together with zero and negative
  // periods; a test for <= 0 would let NaN through.
  if (!(periodSeconds > 0)) throw std::invalid_argument("os::rx: interval period must be positive");
  return std::make_shared<IntervalSource>(periodSeconds);
}

SourcePtr makeDebug(SourcePtr source, std::string identifier, DescribeFn describe) {
  return std::make_shared<DebugSource>(std::move(source), std::move(identifier), describe);
}

SourcePtr makeDriverSource(SourcePtr source, CopyFn copy, std::shared_ptr<const void> fallback) {
  // The order matters. The hop to the main thread is innermost, so an error crosses it too and the
  // fallback is sent on the main thread. The catch comes next, so the share receives only elements
  // and completion. The share is outermost, so all subscribers use one upstream subscription.
  SourcePtr onMain = makeObserveOnMain(std::move(source), copy);
  SourcePtr safe = std::make_shared<CatchSource>(std::move(onMain), std::move(fallback));
  return std::make_shared<ShareSource>(std::move(safe), copy);
}

std::string describeError(const std::exception_ptr& error) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The text is copied into the returned string while the exception is still alive. Thrown
    // objects not derived from std::exception carry no known text and fall to the branch below.
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Only writes a line to stderr and returns; it neither rethrows nor stops the program.
void reportUnhandledError(std::exception_ptr error) {
  std::fprintf(stderr, "os::rx: unhandled error: %s\n", describeError(error).c_str());
}

}  // namespace os::rx::detail
