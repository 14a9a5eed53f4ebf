#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/foundation/UncaughtExceptionHandler.h"

namespace os {
namespace {

// Writes what the handler saw to standard error with raw writes, as a
// handler running at termination would.
void recordingHandler(const Exception& exception) {
  std::string line = "handler saw [" + exception.name() + "] [" + exception.reason() + "]\n";
  (void)!write(2, line.data(), line.size());
}

void otherHandler(const Exception&) {}

// Throws out of a thread's function, where nothing catches it.
[[noreturn]] void throwUncaught(std::exception_ptr exception) {
  std::thread([exception] { std::rethrow_exception(exception); }).join();
  std::abort();
}

TEST(UncaughtExceptionHandlerTest, SlotHoldsOneFunctionThatCompareByIdentity) {
  UncaughtExceptionHandler saved = getUncaughtExceptionHandler();
  setUncaughtExceptionHandler(&recordingHandler);
  EXPECT_EQ(&recordingHandler, getUncaughtExceptionHandler());
  setUncaughtExceptionHandler(&otherHandler);
  EXPECT_NE(&recordingHandler, getUncaughtExceptionHandler());
  setUncaughtExceptionHandler(nullptr);
  EXPECT_EQ(nullptr, getUncaughtExceptionHandler());
  setUncaughtExceptionHandler(saved);
}

TEST(UncaughtExceptionHandlerTest, DefaultTerminateHandlerIsInForceFromStart) {
  EXPECT_EQ(&defaultTerminateHandler, std::get_terminate());
  EXPECT_EQ(&defaultTerminateHandler, installDefaultTerminateHandler());
}

TEST(UncaughtExceptionHandlerDeathTest, UncaughtNamedExceptionReachesTheHandlerThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setUncaughtExceptionHandler(&recordingHandler);
        throwUncaught(std::make_exception_ptr(Exception("FABException", "bad kit")));
      },
      "handler saw \\[FABException\\] \\[bad kit\\]\n"
      "\\*\\*\\* Terminating app due to uncaught exception 'FABException', reason: 'bad kit'");
}

TEST(UncaughtExceptionHandlerDeathTest, NamedExceptionWithEmptySlotStillNamesItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setUncaughtExceptionHandler(nullptr);
        throwUncaught(std::make_exception_ptr(Exception("NSRangeException", "index 3")));
      },
      "uncaught exception 'NSRangeException', reason: 'index 3'");
}

// A reason that names a folder with a newline and a tab in its name: the
// line shows them as \xNN and stays one line.
TEST(UncaughtExceptionHandlerDeathTest, ControlCharactersOfTheReasonAreEscaped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setUncaughtExceptionHandler(nullptr);
        throwUncaught(
            std::make_exception_ptr(Exception("Fail\x1b"
                                              "ed",
                                              "no /da\nta\t here")));
      },
      "uncaught exception 'Fail\\\\x1bed', reason: 'no /da\\\\x0ata\\\\x09 here'\n");
}

TEST(UncaughtExceptionHandlerDeathTest, OtherExceptionsNeverReachTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child writes a marker first, so the expectation proves stderr was
  // seen, and the handler's line is absent from it.
  EXPECT_DEATH(
      {
        setUncaughtExceptionHandler(&recordingHandler);
        (void)!write(2, "child ready\n", 12);
        throwUncaught(std::make_exception_ptr(std::runtime_error("plain")));
      },
      "^child ready\n$");
}

}  // namespace
}  // namespace os
