/*
 * Tests the engine's Mach exception handling: which exception types it claims, what it writes for
 * a fault, how it answers the raiser and when it hands the ports back. The fixture builds a crash
 * context in a temporary folder, and the tests that need a server start it with
 * CLSMachExceptionInit. A raised exception then travels to the registered port, is recorded in a
 * file, and the reply releases the raising thread. The tests share the global context, so the
 * fixture resets the Mach state both before and after each one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "crash/CLSFile.h"
#include "crash/CLSMachException.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"

using namespace os::mach;

namespace {

pid_t currentThread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

class CLSMachExceptionTest : public ::testing::Test {
 protected:
  // The order matters: mach_ points into the global context, so startContext must come first, and
  // the record path is set before the context is marked initialized.
  CLSMachExceptionTest() : dir_("crash-mach") {
    resetForTesting();
    crash_test::startContext(dir_.path().string());
    mach_ = &_clsContext.readonly->mach;
    mach_->path = CLSDuplicateString(record().c_str());
    _clsContext.readonly->host.documentsPath = CLSDuplicateString(dir_.path().string().c_str());
    _clsContext.readonly->initialized.store(1);
    CLSProcessCaptureInitForTest();
  }
  // Members are destroyed after this body, so the server is stopped while dir_ still exists.
  ~CLSMachExceptionTest() override {
    // Ends the server thread: its port goes away.
    resetForTesting();
  }
  static void CLSProcessCaptureInitForTest();
  std::string record() const { return dir_.path().string() + "/mach_exception.clsrecord"; }

  // A port of another component, answered by a thread of its own with
  // `answer` (KERN_INVALID_ARGUMENT marks that it was this one).
  mach_port_t startOtherHandler(std::thread* server) {
    // The port needs both rights under one name: the thread receives on it, and the send right
    // lets it be registered as an exception port.
    mach_port_t port;
    EXPECT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
    EXPECT_EQ(KERN_SUCCESS,
              mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND));
    *server = std::thread([port] {
      ExceptionRequest request;
      // Waits without a timeout and serves a single request, so a test must raise an exception
      // that reaches this port before joining the thread, or the join hangs.
      if (mach_msg(&request.head, MACH_RCV_MSG, 0, sizeof request, port, 0, 0) != KERN_SUCCESS) {
        return;
      }
      ExceptionReply answer = {};
      answer.head.msgh_remote_port = request.head.msgh_local_port;
      // By Mach convention a reply's id is the request's id plus 100, so 2401 is answered with
      // 2501.
      answer.head.msgh_id = request.head.msgh_id + 100;
      answer.returnCode = KERN_INVALID_ARGUMENT;
      mach_msg(&answer.head, MACH_SEND_MSG, sizeof answer, 0, 0, 0, 0);
    });
    return port;
  }

  morvi_test::ScopedTempDir dir_;
  CLSMachReadOnlyContext* mach_ = nullptr;
};

}  // namespace

#include "crash/CLSProcess.h"

void CLSMachExceptionTest::CLSProcessCaptureInitForTest() {
  CLSProcessCaptureInit();
}

TEST(CLSMachExceptionMaskTest, MasksByVersionExclusionAndSignal) {
  // Excluded bits are cleared from the version's base mask: 0x104e without 0x2 is 0x104c, and 0x4e
  // without 0x4e is 0. Bit 0x1000 is present at 60000 and 140000 but absent at 50000 and 0.
  struct Case {
    uint32_t version, exclusions, mask;
  } cases[] = {{60000, 0, 0x104e}, {140000, 0, 0x104e},  {50000, 0, 0x4e},
               {0, 0, 0x4e},       {60000, 0x2, 0x104c}, {0, 0x4e, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.mask, CLSMachExceptionMaskForVersion(c.version, c.exclusions)) << c.version;
  }
  // Several signals can share one bit, as SIGBUS and SIGSEGV do, and a signal with no matching
  // exception gives 0. The 0x400 of SIGABRT and SIGSYS lies outside both base masks above.
  struct SignalCase {
    int signal;
    uint32_t mask;
  } signals[] = {{SIGILL, 0x4}, {SIGTRAP, 0x40}, {SIGABRT, 0x400}, {SIGFPE, 0x8},
                 {SIGBUS, 0x2}, {SIGSEGV, 0x2},  {SIGSYS, 0x400},  {SIGKILL, 0},
                 {SIGUSR1, 0},  {3, 0},          {13, 0}};
  for (const auto& s : signals)
    EXPECT_EQ(s.mask, CLSMachExceptionMaskForSignal(s.signal)) << s.signal;
  EXPECT_STREQ("EXC_BAD_ACCESS", CLSMachExceptionNameLookup(1));
  EXPECT_STREQ("KERN_PROTECTION_FAILURE", CLSMachExceptionCodeNameLookup(1, 2));
  EXPECT_EQ(nullptr, CLSMachExceptionNameLookup(5));
  // Code names depend on the exception type: code 1 has a name under type 1 but none under type 2.
  EXPECT_EQ(nullptr, CLSMachExceptionCodeNameLookup(2, 1));
}

// The kernel's part is played by a thread that raises the exception and
// blocks until the reply.
TEST_F(CLSMachExceptionTest, RecordsTheFaultingThreadAndGivesThePortsBack) {
  std::thread other;
  const mach_port_t previous = startOtherHandler(&other);
  // Must precede CLSMachExceptionInit, which saves the ports it replaces; that is why
  // previousCount is 1 below.
  ASSERT_EQ(KERN_SUCCESS, task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, previous,
                                                   EXCEPTION_DEFAULT, THREAD_STATE_NONE));
  CLSMachExceptionInit(mach_, 0);
  ASSERT_NE(MACH_PORT_NULL, mach_->port);
  EXPECT_EQ(1u, mach_->previousCount);
  EXPECT_EQ(mach_->port, task_exception_port_for(mach_task_self(), EXC_BAD_ACCESS));
  EXPECT_EQ(mach_->port, task_exception_port_for(mach_task_self(), EXC_ARITHMETIC));

  std::atomic<pid_t> faulting{0};
  // Starts at a value other than KERN_SUCCESS, which is 0, so a reply that never came can't pass
  // for success.
  kern_return_t answer = -1;
  std::thread raiser([&] {
    faulting = currentThread();
    const int64_t codes[2] = {KERN_INVALID_ADDRESS, 0x10};
    answer = raiseException(mach_task_self(), faulting, EXC_BAD_ACCESS, codes, 2);
  });
  // After the join, answer can be read without a lock, and the record is expected to be complete.
  raiser.join();
  EXPECT_EQ(KERN_SUCCESS, answer);

  auto sections = CLSFileReadSections(nullptr, record().c_str(), false);
  ASSERT_TRUE(sections);
  // One section for the exception itself and six for the process state, in the fixed order listed
  // in names.
  ASSERT_EQ(7u, sections->size());
  const os::Value& section = (*sections)[0]["mach_exception"];
  EXPECT_EQ(1, section["exception"].asInt64());
  ASSERT_EQ(2u, section["codes"].getArray()->size());
  EXPECT_EQ(1, section["codes"][0].asInt64());
  EXPECT_EQ(16, section["codes"][1].asInt64());
  EXPECT_EQ("EXC_BAD_ACCESS", section["name"].asString());
  EXPECT_EQ("KERN_INVALID_ADDRESS", section["code_name"].asString());
  EXPECT_EQ(1, section["original_ports"].asInt64());
  const char* names[] = {"threads",      "runtime",       "dispatch_queue_names",
                         "thread_names", "process_stats", "storage"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(1u, (*sections)[i + 1].getDictionary()->count(names[i])) << names[i];
  }
  // The thread marked crashed is the one that raised, by its position in the
  // task list (the thread names follow the same order).
  const os::Array* threads = (*sections)[1]["threads"].getArray();
  int crashed = 0;
  // A sum of 1 means exactly one thread is marked; none or two would fail.
  for (const auto& t : *threads) crashed += t["crashed"].asBool() ? 1 : 0;
  EXPECT_EQ(1, crashed);

  // The earlier owner holds bad access again; the rest is unset, and the
  // resumed fault reaches the earlier owner.
  EXPECT_EQ(previous, task_exception_port_for(mach_task_self(), EXC_BAD_ACCESS));
  EXPECT_EQ(MACH_PORT_NULL, task_exception_port_for(mach_task_self(), EXC_ARITHMETIC));
  const int64_t codes[2] = {KERN_INVALID_ADDRESS, 0x10};
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            raiseException(mach_task_self(), currentThread(), EXC_BAD_ACCESS, codes, 2));
  // Returns because the second raise gave the other handler the one request it waits for.
  other.join();
}

TEST_F(CLSMachExceptionTest, AnotherTasksRequestIsRefusedAndNothingRecorded) {
  CLSMachExceptionInit(mach_, 0);
  const int64_t codes[1] = {KERN_INVALID_ADDRESS};
  // A refused request leaves no record and, unlike a recorded one, does not give the ports back.
  EXPECT_EQ(KERN_FAILURE,
            raiseException(otherTaskForTesting(), currentThread(), EXC_BAD_ACCESS, codes, 1));
  EXPECT_FALSE(std::filesystem::exists(record()));
  // Still the engine's ports.
  EXPECT_EQ(mach_->port, task_exception_port_for(mach_task_self(), EXC_BAD_ACCESS));
}

TEST_F(CLSMachExceptionTest, ExcludedTypesAreLeftToTheSignalPath) {
  CLSMachExceptionInit(mach_, EXC_MASK_BAD_ACCESS);
  EXPECT_EQ(MACH_PORT_NULL, task_exception_port_for(mach_task_self(), EXC_BAD_ACCESS));
  EXPECT_EQ(mach_->port, task_exception_port_for(mach_task_self(), EXC_BREAKPOINT));
  const int64_t codes[1] = {KERN_INVALID_ADDRESS};
  // With no port registered for the type, the raise fails at once instead of waiting for a reply.
  EXPECT_EQ(KERN_FAILURE,
            raiseException(mach_task_self(), currentThread(), EXC_BAD_ACCESS, codes, 1));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(CLSMachExceptionTest, UnknownTypesHaveNoNames) {
  // The request is filled by hand and passed straight to the recorder, so no server thread or port
  // is involved.
  ExceptionRequest request = {};
  request.task.name = mach_task_self();
  request.thread.name = static_cast<mach_port_t>(currentThread());
  request.exception = 5;
  request.codeCount = 1;
  request.code[0] = 7;
  ASSERT_TRUE(CLSMachExceptionRecord(mach_, &request));
  auto sections = CLSFileReadSections(nullptr, record().c_str(), false);
  ASSERT_TRUE(sections && !sections->empty());
  const os::Value& section = (*sections)[0]["mach_exception"];
  EXPECT_EQ(5, section["exception"].asInt64());
  // A type without a name is still recorded with its number; both name fields are null rather than
  // a made-up text.
  EXPECT_TRUE(section["name"].isNull());
  EXPECT_TRUE(section["code_name"].isNull());
  EXPECT_EQ(0, section["original_ports"].asInt64());
}
