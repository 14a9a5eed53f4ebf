/*
 * Exercises the container that creates, caches and hands out component instances by protocol.
 * Tests wrap components in library classes registered with the runtime, build a container from
 * those classes, and then request instances. Counters inside the creation blocks show how often a
 * block ran, which is how laziness, caching and thread guarding are told apart. Most containers
 * here get their library list directly; the last test goes through the process-wide registrants
 * and the containers that apps own.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "CoreTestSupport.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentLifecycleMaintainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIROptions.h"

namespace {

using coretest::CoreTest;

// The interfaces derive virtually from FIRComponentInstance, so going back from the base pointer
// to an interface or to Store takes a dynamic cast; a static one does not compile.
class TestStore : public virtual FIRComponentInstance {
 public:
  virtual int tag() const = 0;
};
class TestClock : public virtual FIRComponentInstance {};

// Being a lifecycle maintainer as well as a store, it is told when the container drops its cached
// instances. Clock is not one, which lets a test hold both kinds in the same cache.
class Store : public TestStore, public FIRComponentLifecycleMaintainer {
 public:
  explicit Store(int tag, std::shared_ptr<TestClock> clock = nullptr)
      : tag_(tag), clock_(std::move(clock)) {}
  int tag() const override { return tag_; }
  void appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) override {
    // The app's name is recorded instead of the pointer, so the list keeps no app alive and a null
    // app still leaves a visible entry.
    deletedApps.push_back(app ? app->name() : "(none)");
  }
  std::shared_ptr<TestClock> clock() const { return clock_; }
  std::vector<std::string> deletedApps;

 private:
  int tag_;
  std::shared_ptr<TestClock> clock_;
};
class Clock : public TestClock {};
// Implements neither test interface, so it can stand for an instance of the wrong type.
class Unrelated : public virtual FIRComponentInstance {};

// The name given here is the key in components() and the text that appears in log messages, and
// several tests compare against it.
const FIRProtocol kStore = FIRProtocol::of<TestStore>("TestStore");
const FIRProtocol kClock = FIRProtocol::of<TestClock>("TestClock");

class FIRComponentContainerTest : public CoreTest {
 protected:
  void TearDown() override {
    // Library classes live in the runtime, not in the fixture, so they are removed here before the
    // base class tears down its own state.
    for (const auto& name : classes_) os::runtime::unregisterClass(name);
    CoreTest::TearDown();
  }

  // Registers a class conforming to the library protocol whose class method answers the given
  // components. The block holds its own copy of the list, so the caller's may go away. The name is
  // noted first so that TearDown can unregister it, and it must differ from the other names used
  // in the same test.
  os::runtime::Class library(const std::string& name,
                             std::vector<std::shared_ptr<FIRComponent>> components) {
    classes_.push_back(name);
    return os::runtime::registerClass(os::runtime::ClassInfo(name, "NSObject")
                                          .conformsTo(kFIRLibraryProtocol)
                                          .classMethod<FIRLibraryComponentsToRegister>(
                                              kFIRLibraryComponentsToRegisterSelector,
                                              std::function<FIRLibraryComponentsToRegister>(
                                                  [components] { return components; })));
  }

  std::shared_ptr<DUVEdo> app(const std::string& name) {
    return DUVEdo::initInstanceWithName(name, FIROptions::initWithRarivuAppID("1:1:ios:1", "1"));
  }

  // A component of `protocol` counting its creations and making Store(tag).
  std::shared_ptr<FIRComponent> storeComponent(
      std::atomic<int>* made, int tag, bool cacheable,
      FIRInstantiationTiming timing = FIRInstantiationTimingLazy) {
    // The block keeps the raw pointer `made`, so the counter has to outlive every container that
    // may still run the block. That is why the tests declare the counter before the container.
    return FIRComponent::componentWithProtocol(
        kStore, timing, {}, [made, tag, cacheable](FIRComponentContainer&, bool* isCacheable) {
          made->fetch_add(1);
          *isCacheable = cacheable;
          return std::make_shared<Store>(tag);
        });
  }

  std::vector<std::string> classes_;
};

TEST_F(FIRComponentContainerTest, LazyInstanceIsMadeOnFirstRequestAndCached) {
  std::atomic<int> made{0};
  auto lib = library("LibLazy", {storeComponent(&made, 1, true)});
  auto owner = app("lazy");
  FIRComponentContainer container(owner, {lib});
  // Building the container registers a lazy component without running its block.
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(container.app(), owner);
  EXPECT_EQ(container.components().count("TestStore"), 1u);

  auto first = FIRComponentType<TestStore>::instanceForProtocol(kStore, container);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tag(), 1);
  // The same pointer and an unchanged counter together show that the second request was served
  // from the cache.
  EXPECT_EQ(FIRComponentType<TestStore>::instanceForProtocol(kStore, container), first);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(container.cachedInstances().size(), 1u);
}

TEST_F(FIRComponentContainerTest, UncacheableInstanceIsMadeOnEveryRequest) {
  std::atomic<int> made{0};
  FIRComponentContainer container(app("fresh"),
                                  {library("LibFresh", {storeComponent(&made, 1, false)})});
  auto a = container.instanceForProtocol(kStore);
  auto b = container.instanceForProtocol(kStore);
  // Both pointers are still held, so different addresses really mean different instances.
  EXPECT_NE(a, b);
  EXPECT_EQ(made.load(), 2);
  EXPECT_TRUE(container.cachedInstances().empty());
}

// The default app's name decides just the EagerInDefaultApp rows: that timing builds at once for
// the default app and waits in "other". AlwaysEager builds in both.
TEST_F(FIRComponentContainerTest, InstantiationTiming) {
  struct Case {
    FIRInstantiationTiming timing;
    const char* appName;
    int madeAtBuild;
  } cases[] = {
      {FIRInstantiationTimingLazy, kDUVEdoDefaultAppName, 0},
      {FIRInstantiationTimingAlwaysEager, "other", 1},
      {FIRInstantiationTimingAlwaysEager, kDUVEdoDefaultAppName, 1},
      {FIRInstantiationTimingEagerInDefaultApp, "other", 0},
      {FIRInstantiationTimingEagerInDefaultApp, kDUVEdoDefaultAppName, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timing) + " " + c.appName);
    std::atomic<int> made{0};
    auto lib =
        library("LibTiming" + std::to_string(n++), {storeComponent(&made, 1, true, c.timing)});
    FIRComponentContainer container(app(c.appName), {lib});
    EXPECT_EQ(made.load(), c.madeAtBuild);
    EXPECT_EQ(container.cachedInstances().size(), static_cast<size_t>(c.madeAtBuild));
    // A lazy component goes from 0 to 1 here, while an eager one stays at 1 because its cached
    // instance is handed out.
    container.instanceForProtocol(kStore);
    EXPECT_EQ(made.load(), 1);  // an eager instance serves the first request
  }
}

TEST_F(FIRComponentContainerTest, EagerUncacheableInstanceIsNotKept) {
  std::atomic<int> made{0};
  FIRComponentContainer container(
      app("eager"),
      {library("LibEagerFresh",
               {storeComponent(&made, 1, false, FIRInstantiationTimingAlwaysEager)})});
  // The block runs once while the container is built, but its result is not kept, so the request
  // below runs it again and the count becomes 2.
  EXPECT_EQ(made.load(), 1);
  EXPECT_TRUE(container.cachedInstances().empty());
  container.instanceForProtocol(kStore);
  EXPECT_EQ(made.load(), 2);
}

TEST_F(FIRComponentContainerTest, FirstProviderWinsAndTheSecondIsReported) {
  std::atomic<int> madeA{0}, madeB{0};
  auto a = library("LibFirst", {storeComponent(&madeA, 1, true)});
  auto b = library("LibSecond", {storeComponent(&madeB, 2, true)});
  // The order of this list decides the winner: LibFirst registers TestStore, and LibSecond's
  // component for the same protocol is turned away with an error.
  FIRComponentContainer container(app("dup"), {a, b});
  auto errors = linesWithCode("I-COR000029");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, FIRLoggerLevelError);
  EXPECT_EQ(errors[0].text(),
            "[Rudivoze/Core][I-COR000029] Attempted to register protocol TestStore, but it "
            "already has an implementation.");
  // Repeated requests keep answering tag 1, and the second provider's block is not run at all.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(FIRComponentType<TestStore>::instanceForProtocol(kStore, container)->tag(), 1);
  EXPECT_EQ(madeB.load(), 0);
}

TEST_F(FIRComponentContainerTest, NonConformingInstanceIsReportedAndStillHandedOut) {
  auto component =
      FIRComponent::componentWithProtocol(kStore, [](FIRComponentContainer&, bool* isCacheable) {
        *isCacheable = true;
        // This compiles because the block's result is just a FIRComponentInstance; whether it
        // conforms is checked when the instance is requested.
        return std::make_shared<Unrelated>();
      });
  FIRComponentContainer container(app("wrong"), {library("LibWrong", {component})});
  auto instance = container.instanceForProtocol(kStore);
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Unrelated>(instance), nullptr);
  auto errors = linesWithCode("I-COR000030");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "An instance conforming to TestStore was requested, but the instance provided does "
            "not conform to the protocol");
  EXPECT_EQ(container.instanceForProtocol(kStore), instance);  // cached as marked
  EXPECT_EQ(linesWithCode("I-COR000030").size(), 1u);          // the cached one is not re-checked
  // The untyped call hands the wrong object out, but the typed one casts to TestStore, and the
  // failed cast gives null.
  EXPECT_EQ(FIRComponentType<TestStore>::instanceForProtocol(kStore, container), nullptr);
}

TEST_F(FIRComponentContainerTest, NothingProvidedIsNoError) {
  auto component = FIRComponent::componentWithProtocol(
      kStore,
      [](FIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<FIRComponentInstance> {
        *isCacheable = true;
        // The block marks its result cacheable, yet a null is not stored and the cache stays
        // empty.
        return nullptr;
      });
  FIRComponentContainer container(app("none"), {library("LibNil", {component})});
  EXPECT_EQ(container.instanceForProtocol(kStore), nullptr);
  EXPECT_EQ(container.instanceForProtocol(kClock), nullptr);  // no provider at all
  EXPECT_TRUE(container.cachedInstances().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(FIRComponentContainerTest, DependenciesAreDeclaredAndResolvedThroughTheContainer) {
  auto clockComponent =
      FIRComponent::componentWithProtocol(kClock, [](FIRComponentContainer&, bool* isCacheable) {
        *isCacheable = true;
        return std::make_shared<Clock>();
      });
  auto storeWithClock = FIRComponent::componentWithProtocol(
      kStore, FIRInstantiationTimingLazy,
      {FIRDependency::dependencyWithProtocol(kClock),
       FIRDependency::dependencyWithProtocol(FIRProtocol("TestMissing"), false)},
      [](FIRComponentContainer& container, bool* isCacheable) {
        *isCacheable = true;
        // This request is made while the store's own block is running, so the container must allow
        // a nested request for another protocol.
        auto clock = FIRComponentType<TestClock>::instanceForProtocol(kClock, container);
        return std::make_shared<Store>(7, clock);
      });
  ASSERT_EQ(storeWithClock->dependencies().size(), 2u);
  EXPECT_EQ(storeWithClock->dependencies()[0]->protocol().name(), "TestClock");
  EXPECT_TRUE(storeWithClock->dependencies()[0]->isRequired());
  EXPECT_FALSE(storeWithClock->dependencies()[1]->isRequired());

  // The store is listed before the clock it depends on. The order does not matter, because the
  // clock is looked up when the store's block runs.
  FIRComponentContainer container(app("deps"),
                                  {library("LibDeps", {storeWithClock, clockComponent})});
  auto store = std::dynamic_pointer_cast<Store>(container.instanceForProtocol(kStore));
  ASSERT_NE(store, nullptr);
  // Equal pointers show that the block received the cached clock and not one made just for it.
  EXPECT_EQ(store->clock(), container.instanceForProtocol(kClock));
}

// The thread that is running the block asks again for the same protocol. A guard that simply
// waited for the running block would wait for itself.
TEST_F(FIRComponentContainerTest, ABlockAskingForItsOwnInterfaceDoesNotHang) {
  std::atomic<int> depth{0};
  auto component = FIRComponent::componentWithProtocol(
      kStore, [&depth](FIRComponentContainer& container, bool* isCacheable) {
        *isCacheable = true;
        // The outer run sees 0 and asks again; the inner run sees 1 and does not, so the recursion
        // ends with depth at 2.
        if (depth.fetch_add(1) == 0) container.instanceForProtocol(kStore);
        return std::make_shared<Store>(depth.load());
      });
  FIRComponentContainer container(app("self"), {library("LibSelf", {component})});
  EXPECT_NE(container.instanceForProtocol(kStore), nullptr);
  EXPECT_EQ(depth.load(), 2);
}

// Racing first requests: the creation block holds on until every thread has
// made its request, so without the guard each would run the block.
void race(FIRComponentContainer& container, int threads, std::atomic<int>& arrived,
          std::vector<std::shared_ptr<FIRComponentInstance>>& results) {
  std::vector<std::thread> pool;
  // The results are sized before the threads start. Each thread then writes its own element and
  // the vector never reallocates under them.
  results.assign(threads, nullptr);
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      // Arrival is counted before the request. A thread held back by the container's guard has
      // already been counted, so the block that waits for all arrivals can finish.
      arrived.fetch_add(1);
      results[i] = container.instanceForProtocol(kStore);
    });
  for (auto& t : pool) t.join();
}

std::shared_ptr<FIRComponent> slowComponent(std::atomic<int>* made, std::atomic<int>* arrived,
                                            int threads, bool cacheable) {
  return FIRComponent::componentWithProtocol(
      kStore, [=](FIRComponentContainer&, bool* isCacheable) {
        int n = made->fetch_add(1);
        // The deadline ends the wait even if some thread never arrives, so a failure shows up as a
        // wrong count and not as a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived->load() < threads && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        *isCacheable = cacheable;
        return std::make_shared<Store>(n);
      });
}

TEST_F(FIRComponentContainerTest, RacingFirstRequestsCreateOneInstance) {
  // All twelve requests overlap one running block, yet a single creation must serve them, and each
  // thread gets the same pointer.
  constexpr int kThreads = 12;
  std::atomic<int> made{0}, arrived{0};
  FIRComponentContainer container(
      app("race"), {library("LibRace", {slowComponent(&made, &arrived, kThreads, true)})});
  std::vector<std::shared_ptr<FIRComponentInstance>> results;
  race(container, kThreads, arrived, results);
  EXPECT_EQ(made.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_NE(results[0], nullptr);
}

TEST_F(FIRComponentContainerTest, RacingRequestsOfAnUncacheableComponentEachGetTheirOwn) {
  constexpr int kThreads = 6;
  std::atomic<int> made{0}, arrived{0};
  FIRComponentContainer container(
      app("race2"), {library("LibRace2", {slowComponent(&made, &arrived, kThreads, false)})});
  std::vector<std::shared_ptr<FIRComponentInstance>> results;
  race(container, kThreads, arrived, results);
  // An uncacheable result may not be shared between waiting threads, so the block runs once for
  // each of the six.
  EXPECT_EQ(made.load(), kThreads);
  // Raw addresses can be compared because `results` still owns the instances, so no address can be
  // reused for a later one.
  std::set<FIRComponentInstance*> distinct;
  for (const auto& r : results) distinct.insert(r.get());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST_F(FIRComponentContainerTest, RemovingCachedInstancesTellsMaintainersOnce) {
  std::atomic<int> made{0};
  auto clockComponent =
      FIRComponent::componentWithProtocol(kClock, [](FIRComponentContainer&, bool* isCacheable) {
        *isCacheable = true;
        return std::make_shared<Clock>();
      });
  auto owner = app("maintained");
  FIRComponentContainer container(
      owner, {library("LibMaintained", {storeComponent(&made, 3, true), clockComponent})});
  // Holding the store here keeps it alive after the cache lets go, so its list can be read and its
  // address stays taken for the comparison below.
  auto store = std::dynamic_pointer_cast<Store>(container.instanceForProtocol(kStore));
  container.instanceForProtocol(kClock);  // not a maintainer
  ASSERT_EQ(container.cachedInstances().size(), 2u);

  container.removeAllCachedInstances();
  EXPECT_EQ(store->deletedApps, std::vector<std::string>{"maintained"});
  EXPECT_TRUE(container.cachedInstances().empty());
  // Just the instances go; the registered components stay, so the next request runs the block
  // again and makes a second store.
  EXPECT_EQ(container.components().size(), 2u);
  EXPECT_NE(container.instanceForProtocol(kStore), store);
  EXPECT_EQ(made.load(), 2);
}

TEST_F(FIRComponentContainerTest, ProcessWideRegistrantsAreSeenByLaterContainersOnly) {
  std::atomic<int> made{0};
  // This app is created before the library is registered, and its container keeps the set of
  // providers it was built with.
  auto early = app("early");
  auto lib = library("LibLate", {storeComponent(&made, 5, true)});
  DUVEdo::registerInternalLibrary(lib, "lib-late", "1.0");
  DUVEdo::registerInternalLibrary(lib, "lib-late", "1.0");  // the set keeps it once
  // Counts the whole process-wide set, so the test relies on no registration being left over from
  // an earlier one.
  EXPECT_EQ(FIRComponentContainer::registrants().size(), 1u);
  EXPECT_EQ(early->container()->instanceForProtocol(kStore), nullptr);
  auto later = app("later");
  EXPECT_NE(later->container()->instanceForProtocol(kStore), nullptr);
}

}  // namespace
