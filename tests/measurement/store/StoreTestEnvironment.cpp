// Every test of the store runs in a fresh temporary container, so nothing the
// shared monitor keeps (its preferences, its health record) is read from or
// written to the user's own files.
#include <gtest/gtest.h>

#include "os/foundation/Container.h"

namespace {

class TemporaryContainer : public ::testing::Environment {
 public:
  void SetUp() override { os::Container::useTemporaryRoot(); }
};

const auto* const kTemporaryContainer = ::testing::AddGlobalTestEnvironment(new TemporaryContainer);

}  // namespace
