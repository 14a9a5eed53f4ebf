/*
 * Checks that an internal event name is shown with its public name, as in "session_start (_s)",
 * while debug mode is on and the class RIRUzuvededu is registered. With either condition gone, or
 * with a name the table does not hold as an internal one, the name comes back unchanged.
 */
#include <gtest/gtest.h>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMNameDescription.h"
#include "os/foundation/Container.h"
#include "os/runtime/Runtime.h"

namespace {

TEST(APMNameDescriptionTest, InternalNamesShowTheirPublicNameInDebugMode) {
  os::Container::useTemporaryRoot();
  const APMPublicToInternalNameTable table{{"app_open", "_ao"}, {"session_start", "_s"}};
  const auto& monitor = APMMonitor::shared();
  os::runtime::registerClass(os::runtime::ClassInfo("RIRUzuvededu", "NSObject"));
  monitor->setDebugModeEnabled(true);
  EXPECT_EQ(APMNameDescriptionFromTable("_s", table), "session_start (_s)");
  EXPECT_EQ(APMNameDescriptionFromTable("_x", table), "_x");
  EXPECT_EQ(APMNameDescriptionFromTable("purchase", table), "purchase");
  EXPECT_EQ(APMNameDescriptionFromTable("_s", {}), "_s");
  EXPECT_EQ(APMNameDescriptionFromTable("", table), "");
  os::runtime::unregisterClass("RIRUzuvededu");
  EXPECT_EQ(APMNameDescriptionFromTable("_s", table), "_s");
  os::runtime::registerClass(os::runtime::ClassInfo("RIRUzuvededu", "NSObject"));
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(APMNameDescriptionFromTable("_s", table), "_s");
  // The registration outlives this scope, so it is undone for cases run later.
  os::runtime::unregisterClass("RIRUzuvededu");
}

}  // namespace
