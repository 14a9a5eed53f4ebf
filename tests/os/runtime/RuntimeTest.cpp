/*
 * Checks a process-wide registry of classes found by name, along with queued load hooks and
 * operations that can be replaced at run time by class name, selector and side. Most tests
 * register descriptions through the fixture, query the handle they get back or look it up again,
 * and leave removal to teardown, because the registry outlives a single test. The hook queue and
 * the swizzle points are shared in the same way, so the hook tests drain the queue first and the
 * swizzle test puts the earlier implementation back. Callers state signatures as template
 * arguments, and one that differs from the registered signature raises an exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/foundation/Error.h"
#include "os/runtime/Runtime.h"

namespace os::runtime {
namespace {

// Registered by a static registrar in a file that is certainly linked.
MORVI_REGISTER_CLASS(ClassInfo("RTStaticKit", "RTBase")
                         .conformsTo("RTKitProtocol")
                         .classMethod<std::string()>("kitDisplayVersion",
                                                     [] { return std::string("1.2.3"); }));

// The function-local static is built on first use, so a hook can append to it whatever the
// initialization order of other static objects.
std::vector<std::string>& staticHookLog() {
  static std::vector<std::string> log;
  return log;
}
// Static initialization just queues this hook. The log stays empty until some test calls
// runLoadHooks().
MORVI_LOAD_HOOK("RTStaticKit(load)", [] { staticHookLog().push_back("static"); });

// Each test registers classes under its own names and removes them after.
class RuntimeTest : public ::testing::Test {
 protected:
  // Names may already be gone or be listed twice, as RTEngine and RTReplaced are here.
  // unregisterClass() then answers false, which is ignored.
  void TearDown() override {
    for (const auto& name : registered_) unregisterClass(name);
  }
  Class add(ClassInfo info) {
    // The name has to be copied before info is moved from on the next line.
    registered_.push_back(info.name);
    return registerClass(std::move(info));
  }

 private:
  std::vector<std::string> registered_;
};

TEST_F(RuntimeTest, LookUpFindsRegisteredClassesAndAnswersNullptrForAbsentOnes) {
  EXPECT_EQ(lookUpClass("RTNeverRegistered"), nullptr);
  EXPECT_EQ(lookUpClass(""), nullptr);
  Class engine = add(ClassInfo("RTEngine"));
  EXPECT_EQ(lookUpClass("RTEngine"), engine);
  EXPECT_EQ(lookUpClass("RTEngine")->name, "RTEngine");
  EXPECT_EQ(lookUpClass("rtengine"), nullptr);  // names are case-sensitive

  // Queries on an absent class answer "no", never crash.
  EXPECT_FALSE(conformsTo(nullptr, "RTKitProtocol"));
  EXPECT_FALSE(respondsTo(nullptr, "start"));
  EXPECT_FALSE(instancesRespondTo(nullptr, "start"));
  // The result for an absent class is an empty callable, and the assertion tests its conversion to
  // bool.
  EXPECT_FALSE(classMethod<void()>(nullptr, "start"));

  // The return value tells whether a class was removed, so the same call gives true once and then
  // false.
  EXPECT_TRUE(unregisterClass("RTEngine"));
  EXPECT_FALSE(unregisterClass("RTEngine"));
  EXPECT_EQ(lookUpClass("RTEngine"), nullptr);
}

TEST_F(RuntimeTest, ReRegistrationReplacesTheClass) {
  Class first = add(ClassInfo("RTReplaced"));
  Class second = add(ClassInfo("RTReplaced").instanceMethod("start"));
  // A handle belongs to one registration. Code that keeps first across the second call no longer
  // holds what a lookup by name returns, and has to look the class up again to see the new method.
  EXPECT_NE(first, second);
  EXPECT_EQ(lookUpClass("RTReplaced"), second);
  EXPECT_TRUE(instancesRespondTo(lookUpClass("RTReplaced"), "start"));
}

TEST_F(RuntimeTest, EmptyNameIsRefused) {
  try {
    registerClass(ClassInfo(""));
    // FAIL() records a failure and returns from the test, so the handler below deals with the
    // registry's own exception.
    FAIL() << "expected an exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), os::kInvalidArgumentException);
  }
}

TEST_F(RuntimeTest, ProtocolsAndCapabilitiesFollowTheSuperclassChain) {
  add(ClassInfo("RTRoot").conformsTo("RTRootProtocol").instanceMethod("description"));
  add(ClassInfo("RTMiddle", "RTRoot")
          .conformsTo("RTKitProtocol")
          .classMethod<int()>("sharedCount", [] { return 3; }));
  Class leaf = add(ClassInfo("RTLeaf", "RTMiddle").instanceMethod("start"));
  // An unknown superclass name is accepted at registration. The chain of such a class simply ends
  // there, which gives a null superclass and "no" for inherited protocols.
  Class orphan = add(ClassInfo("RTOrphan", "RTNotRegistered"));

  struct Case {
    const char* query;
    bool expected;
    // Filled in while the table is built, so every query runs after all four registrations and
    // before the first assertion.
    bool actual;
  };
  const Case cases[] = {
      {"leaf conforms to own superclass protocol", true, conformsTo(leaf, "RTKitProtocol")},
      {"leaf conforms to root protocol", true, conformsTo(leaf, "RTRootProtocol")},
      {"leaf does not conform to unknown", false, conformsTo(leaf, "RTOther")},
      {"leaf answers inherited class method", true, respondsTo(leaf, "sharedCount")},
      {"instance method is not a class method", false, respondsTo(leaf, "start")},
      {"leaf instances answer own", true, instancesRespondTo(leaf, "start")},
      {"leaf instances answer inherited", true, instancesRespondTo(leaf, "description")},
      {"root instances do not answer leaf's", false,
       instancesRespondTo(lookUpClass("RTRoot"), "start")},
      {"leaf is a subclass of root", true, isSubclassOf(leaf, lookUpClass("RTRoot"))},
      {"root is not a subclass of leaf", false, isSubclassOf(lookUpClass("RTRoot"), leaf)},
      {"orphan chain stops quietly", false, conformsTo(orphan, "RTRootProtocol")},
  };
  // The query text is streamed into the message, since the compared booleans alone would not tell
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.query;
  EXPECT_EQ(superclassOf(leaf), lookUpClass("RTMiddle"));
  EXPECT_EQ(superclassOf(orphan), nullptr);
  // The leaf registers no class method itself. The lookup goes up to RTMiddle and returns a
  // callable that gives 3.
  EXPECT_EQ(classMethod<int()>(leaf, "sharedCount")(), 3);
}

TEST_F(RuntimeTest, ASuperclassCycleDoesNotHang) {
  // RTCycleB does not exist yet at this point, and the next registration closes the loop A, B, A.
  Class a = add(ClassInfo("RTCycleA", "RTCycleB"));
  add(ClassInfo("RTCycleB", "RTCycleA"));
  // Neither class declares this protocol, so no hit can end the walk early. It has to notice by
  // itself that it is going round.
  EXPECT_FALSE(conformsTo(a, "Anything"));
}

TEST_F(RuntimeTest, ClassMethodsAreCalledWithTheirRegisteredSignature) {
  // The registered lambda refers to this local vector, so the method may be called just within
  // this test body. Teardown removes the class afterwards without calling it.
  std::vector<std::string> calls;
  add(ClassInfo("RTAnalytics")
          .classMethod<void(const std::string&, const std::string&, int)>(
              "logInternalEventWithOrigin:name:parameters:",
              [&](const std::string& origin, const std::string& name, int n) {
                calls.push_back(origin + "/" + name + "/" + std::to_string(n));
              }));
  Class cls = lookUpClass("RTAnalytics");
  ASSERT_TRUE(respondsTo(cls, "logInternalEventWithOrigin:name:parameters:"));
  auto log = classMethod<void(const std::string&, const std::string&, int)>(
      cls, "logInternalEventWithOrigin:name:parameters:");
  ASSERT_TRUE(log);
  // The arguments are joined with slashes, so "clx", "_ae" and 1 arrive as the single entry
  // "clx/_ae/1".
  log("clx", "_ae", 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"clx/_ae/1"}));

  // An unknown selector gives an empty callable and no exception. The throw is kept for a selector
  // that exists under a different signature.
  EXPECT_FALSE((classMethod<void()>(cls, "addLogEventListener:")));
  try {
    // The selector is registered, but with two string references and an int, where one string by
    // value is asked for here.
    classMethod<void(std::string)>(cls, "logInternalEventWithOrigin:name:parameters:");
    FAIL() << "expected a signature mismatch";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), os::kInvalidArgumentException);
    // The reason has to name the selector, so that a mismatch can be traced to its call site.
    EXPECT_NE(e.reason().find("logInternalEventWithOrigin:name:parameters:"), std::string::npos);
  }
}

TEST_F(RuntimeTest, StaticRegistrarRegistersAtStart) {
  // This class was not added through the fixture, so teardown leaves it registered and the test
  // does not depend on the order in which tests run.
  Class kit = lookUpClass("RTStaticKit");
  ASSERT_NE(kit, nullptr);
  EXPECT_TRUE(conformsTo(kit, "RTKitProtocol"));
  EXPECT_EQ(classMethod<std::string()>(kit, "kitDisplayVersion")(), "1.2.3");
  std::vector<Class> all = allClasses();
  EXPECT_NE(std::find(all.begin(), all.end(), kit), all.end());
}

TEST_F(RuntimeTest, LoadHooksRunOnceInOrderWhenAsked) {
  std::vector<std::string> order;
  runLoadHooks();  // anything added before this test (the static hook) runs now
  // The log persists across tests, so this also holds when another test has already drained the
  // static hook.
  EXPECT_EQ(staticHookLog(), (std::vector<std::string>{"static"}));

  addLoadHook("first", [&] {
    order.push_back("first");
    // A hook that adds a hook: it runs in the same call, after the others.
    addLoadHook("added-by-first", [&] { order.push_back("added-by-first"); });
  });
  addLoadHook("second", [&] { order.push_back("second"); });
  // A hook without a function is accepted, but it is neither run nor counted.
  addLoadHook("empty", nullptr);
  EXPECT_TRUE(order.empty());  // nothing runs before runLoadHooks()
  // The count covers "first", "second" and the hook added during the run, which makes three.
  EXPECT_EQ(runLoadHooks(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "added-by-first"}));
  EXPECT_EQ(runLoadHooks(), 0u);  // each hook runs once
  addLoadHook("late", [&] { order.push_back("late"); });
  EXPECT_EQ(runLoadHooks(), 1u);
  EXPECT_EQ(order.back(), "late");
  // The later runs must not have repeated the static hook.
  EXPECT_EQ(staticHookLog().size(), 1u);
}

TEST_F(RuntimeTest, LoadHooksRunOnceUnderRacingCallers) {
  runLoadHooks();  // flush hooks of other tests and of static registrars
  std::atomic<int> runs{0};
  // All fifty hooks share one name. Names are labels and not keys, so duplicates do not replace
  // each other.
  for (int i = 0; i < 50; ++i) addLoadHook("race", [&] { ++runs; });
  std::vector<std::thread> threads;
  std::atomic<size_t> total{0};
  // Each call returns the number of hooks it ran itself. However the four threads split the work,
  // the shares must add up to 50, and a hook taken by two callers would push both totals above
  // that.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { total += runLoadHooks(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 50);
  EXPECT_EQ(total.load(), 50u);
}

// A stand-in class with a hookable operation, as a view controller would have.
struct RTView {
  std::vector<std::string> log;
  // Static with an explicit receiver, so that its type matches the point's signature void(RTView&,
  // bool).
  static void originalDidAppear(RTView& view, bool animated) {
    view.log.push_back(animated ? "original(animated)" : "original");
  }
  // Every call goes through the point, so a replacement also takes effect for views that already
  // exist.
  void viewDidAppear(bool animated) { didAppearPoint()(*this, animated); }
  // The point is created by the first call and then shared by all views until the process ends.
  // Before that call the runtime has no entry for this selector.
  static SwizzlePoint<void(RTView&, bool)>& didAppearPoint() {
    static SwizzlePoint<void(RTView&, bool)> point("RTView", "viewDidAppear:", false,
                                                   &RTView::originalDidAppear);
    return point;
  }
};

TEST_F(RuntimeTest, SwizzleReplacesAnOperationAndHandsBackThePrevious) {
  RTView view;
  // Besides checking the original behaviour, this first call defines the point that the lookups
  // below rely on.
  view.viewDidAppear(true);
  EXPECT_EQ(view.log, (std::vector<std::string>{"original(animated)"}));

  using Sig = void(RTView&, bool);
  auto current = currentImplementation<Sig>("RTView", "viewDidAppear:", false);
  ASSERT_TRUE(current);
  // The last argument is part of the key: the same selector on the class side is a different,
  // absent entry.
  EXPECT_FALSE((currentImplementation<Sig>("RTView", "viewDidAppear:", true)));  // class side
  EXPECT_FALSE((currentImplementation<Sig>("RTView", "viewDidDisappear:", false)));

  // Declared before the swizzle because the replacement captures it by reference. It is still
  // empty while swizzle() runs and is filled from the return value, before the view makes its next
  // call.
  std::function<Sig> previous;
  previous = swizzle<Sig>("RTView", "viewDidAppear:", false, [&](RTView& v, bool animated) {
    previous(v, animated);  // call through to what was there before
    v.log.push_back("tracked");
  });
  ASSERT_TRUE(previous);
  view.log.clear();
  view.viewDidAppear(false);
  EXPECT_EQ(view.log, (std::vector<std::string>{"original", "tracked"}));

  // A second definition of the point (lazy definers) keeps the swizzle.
  defineSwizzlePoint<Sig>("RTView", "viewDidAppear:", false, &RTView::originalDidAppear);
  view.log.clear();
  view.viewDidAppear(false);
  EXPECT_EQ(view.log, (std::vector<std::string>{"original", "tracked"}));

  // Restoring: swizzle the previous implementation back in.
  swizzle<Sig>("RTView", "viewDidAppear:", false, previous);
  view.log.clear();
  view.viewDidAppear(false);
  // Putting the original back matters beyond this test: the point is static, and the tracking
  // lambda refers to the local previous, which dies with this function.
  EXPECT_EQ(view.log, (std::vector<std::string>{"original"}));
}

TEST_F(RuntimeTest, SwizzlingAnAbsentPointOrWithAnotherSignatureThrows) {
  RTView::didAppearPoint();  // make sure the point exists
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // The calls are wrapped in functions so that each one throws inside its own try block below and
  // not while the table is built.
  const Case cases[] = {
      {"absent point", [] { swizzle<void()>("RTView", "noSuchSelector:", false, [] {}); }},
      {"other signature",
       [] { swizzle<void(RTView&)>("RTView", "viewDidAppear:", false, [](RTView&) {}); }},
      {"current with other signature",
       [] { currentImplementation<void()>("RTView", "viewDidAppear:", false); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE() does not return, so the remaining cases still run after one fails to throw.
      ADD_FAILURE() << c.what << ": expected an exception";
    } catch (const os::Exception& e) {
      EXPECT_EQ(e.name(), os::kInvalidArgumentException) << c.what;
    }
  }
  // The failed attempts left the point as it was.
  RTView view;
  view.viewDidAppear(false);
  EXPECT_EQ(view.log, (std::vector<std::string>{"original"}));
}

}  // namespace
}  // namespace os::runtime
