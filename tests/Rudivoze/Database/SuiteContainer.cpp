// Every case of this suite starts with the container pointed at a folder of
// the suite process's own under TMPDIR (made only when something is written),
// so a case that does not choose a container writes nothing under the home
// folder (user defaults, the disk cache). The folder goes when the process
// ends its run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/foundation/Container.h"
#include "tests/support/ExternalTool.h"

namespace {

class SuiteContainer : public ::testing::EmptyTestEventListener {
 public:
  SuiteContainer()
      : root_(morvi_test::tempDir() + "/rudivoze_database-tests-" + std::to_string(::getpid())) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override { os::Container::setRoot(root_); }
  void OnTestStart(const ::testing::TestInfo&) override { os::Container::setRoot(root_); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteContainer);
  return true;
}();

}  // namespace
