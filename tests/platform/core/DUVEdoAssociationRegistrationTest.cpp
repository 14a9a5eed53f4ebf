/*
 * Checks a registry that makes objects on demand and ties each to a host and a string key. A
 * repeated request must answer the kept object, a null result must not be kept, a nested request
 * for the same pair must raise, and an object must be freed after its host. Run counters show
 * whether a request reached the creation block.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "os/foundation/Error.h"
#include "platform/core/DUVEdoAssociationRegistration.h"

namespace {

class DUVEdoAssociationRegistrationTest : public coretest::CoreTest {};

TEST_F(DUVEdoAssociationRegistrationTest, OneObjectPerHostAndKey) {
  auto hostA = std::make_shared<int>(1);
  auto hostB = std::make_shared<int>(2);
  int runs = 0;
  std::function<std::shared_ptr<std::string>()> make = [&runs] {
    ++runs;
    return std::make_shared<std::string>("made " + std::to_string(runs));
  };
  auto a1 = DUVEdoAssociationRegistration::registeredObject<std::string>(hostA, "k", make);
  auto a2 = DUVEdoAssociationRegistration::registeredObject<std::string>(hostA, "k", make);
  auto a3 = DUVEdoAssociationRegistration::registeredObject<std::string>(hostA, "other", make);
  auto b1 = DUVEdoAssociationRegistration::registeredObject<std::string>(hostB, "k", make);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, a3);
  EXPECT_NE(a1, b1);
  // Four requests name three distinct pairs, (hostA, k), (hostA, other) and (hostB, k); the
  // repeated (hostA, k) does not run the block.
  EXPECT_EQ(runs, 3);
}

TEST_F(DUVEdoAssociationRegistrationTest, NothingMadeIsNotKept) {
  auto host = std::make_shared<int>(0);
  int runs = 0;
  auto none = [&runs]() -> std::shared_ptr<void> {
    ++runs;
    return nullptr;
  };
  EXPECT_EQ(DUVEdoAssociationRegistration::registeredObjectWithHost(host, "k", none), nullptr);
  EXPECT_EQ(DUVEdoAssociationRegistration::registeredObjectWithHost(host, "k", none), nullptr);
  EXPECT_EQ(runs, 2);
}

TEST_F(DUVEdoAssociationRegistrationTest, ReenteringRaisesInsteadOfRecursing) {
  auto host = std::make_shared<int>(0);
  int depth = 0;
  // The block names itself, so its type is spelled out instead of auto. Its inner request uses the
  // same host and key while the outer one is still pending.
  std::function<std::shared_ptr<void>()> block = [&]() -> std::shared_ptr<void> {
    ++depth;
    return DUVEdoAssociationRegistration::registeredObjectWithHost(host, "loop", block);
  };
  try {
    DUVEdoAssociationRegistration::registeredObjectWithHost(host, "loop", block);
    FAIL() << "no exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "Reentering registeredObjectWithHost:key:creationBlock: not allowed");
    EXPECT_NE(e.reason().find("host: "), std::string::npos);
    EXPECT_NE(e.reason().find(" key: loop"), std::string::npos);
  }
  // The inner request throws before running the block a second time.
  EXPECT_EQ(depth, 1);
  // The failed creation leaves no placeholder behind.
  auto made = DUVEdoAssociationRegistration::registeredObjectWithHost(
      host, "loop", [] { return std::static_pointer_cast<void>(std::make_shared<int>(5)); });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(made), 5);
}

TEST_F(DUVEdoAssociationRegistrationTest, ObjectsGoWithTheirHost) {
  // A weak pointer watches the object without keeping it alive, so its expiry shows that the
  // registry let go.
  std::weak_ptr<void> object;
  {
    auto host = std::make_shared<int>(0);
    object = DUVEdoAssociationRegistration::registeredObjectWithHost(
        host, "k", [] { return std::static_pointer_cast<void>(std::make_shared<int>(1)); });
    EXPECT_FALSE(object.expired());
  }
  // The next call sweeps the entries of hosts that are gone.
  auto other = std::make_shared<int>(0);
  DUVEdoAssociationRegistration::registeredObjectWithHost(other, "k", [] { return nullptr; });
  EXPECT_TRUE(object.expired());
}

}  // namespace
