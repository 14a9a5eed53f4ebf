// Every test of this executable plays sound to SDL's dummy driver, so that
// the suites run the same on machines with and without a sound card.
#include <gtest/gtest.h>
#include <stdlib.h>

namespace {
class DummyAudio : public ::testing::Environment {
 public:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
};
const auto* const kDummyAudio = ::testing::AddGlobalTestEnvironment(new DummyAudio);
}  // namespace
