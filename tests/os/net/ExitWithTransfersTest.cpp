// A program that ends while pool blocks keep making data tasks (answered
// ones that start the next, and ones a silent server holds in flight): the
// transfer thread is ended and joined by its end step, once; the process
// ends with status 0 within the bound, without a sanitizer report. A program
// that ends while a download arrives, or from a download's completion (its
// file named for the completion to read), leaves no file in its temporary
// folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RawServer.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/net/URLSession.h"
#include "tests/support/ExitChild.h"
#include "tests/support/ExternalTool.h"

namespace {

std::atomic<long> gAnswered{0};

// Every answer starts the next task from a pool block.
void nextTask(const std::string& url) {
  os::dispatch::Queue::global()->async([url] {
    os::net::URLSession::sharedSession()
        ->dataTaskWithURL(url,
                          [url](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr) {
                            gAnswered.fetch_add(1);
                            nextTask(url);
                          })
        ->resume();
  });
}

TEST(ExitChild, EndsWhilePoolBlocksUseURLTasks) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  // Never destroyed: their threads serve until the process ends.
  auto* answering = new net_test::RawServer(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto* silent = new net_test::RawServer();
  ASSERT_TRUE(answering->start());
  ASSERT_TRUE(silent->start());
  for (int i = 0; i < 4; ++i) nextTask(silent->baseURL() + "/held/" + std::to_string(i));
  for (int i = 0; i < 8; ++i) nextTask(answering->baseURL() + "/next/" + std::to_string(i));
  ASSERT_TRUE(os::dispatch::waitUntil([] { return gAnswered.load() >= 100; }, 60));
  os::dispatch::exitProcess(0);
}

TEST(ExitWithTransfersTest, PoolBlocksUsingURLTasksWhileTheProgramEnds) {
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const auto r = morvi_test::runExitChild("ExitChild.EndsWhilePoolBlocksUseURLTasks");
    const std::string& out = r.tool.output;
    morvi_test::expectCleanEnd(r);
    EXPECT_EQ(morvi_test::countOf(out, "exit: end step net.transfers\n"), 1) << out;
  }
}

// A download the server keeps arriving (a long body, sent in part) when the
// program ends.
TEST(ExitChild, EndsWhileADownloadArrives) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  // The download files go to the container's tmp folder, which the parent
  // looks into once this has ended.
  os::Container::setRoot(std::string(std::getenv("TMPDIR")) + "/container");
  auto* server = new net_test::RawServer(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe first bytes of many",
      /*closeAfterReply=*/false);
  ASSERT_TRUE(server->start());
  os::net::URLRequest request;
  request.url = server->baseURL() + "/long";
  os::net::URLSession::sharedSession()
      ->downloadTaskWithRequest(request,
                                [](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr) {})
      ->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return !server->received().empty(); }, 60));
  os::dispatch::exitProcess(0);
}

// The program ends from a download's completion, while its file is named.
TEST(ExitChild, EndsFromADownloadsCompletion) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  // The download files go to the container's tmp folder, which the parent
  // looks into once this has ended.
  os::Container::setRoot(std::string(std::getenv("TMPDIR")) + "/container");
  auto* server = new net_test::RawServer(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole");
  ASSERT_TRUE(server->start());
  os::net::URLRequest request;
  request.url = server->baseURL() + "/short";
  os::net::URLSession::sharedSession()
      ->downloadTaskWithRequest(
          request,
          [](std::string location, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
            std::printf("downloaded to a file: %s\n",
                        !error && std::filesystem::is_regular_file(location) ? "yes" : "no");
            std::fflush(stdout);
            os::dispatch::exitProcess(0);
          })
      ->resume();
  for (;;) ::pause();
}

TEST(ExitWithTransfersTest, AProgramEndingWithADownloadLeavesNoFile) {
  for (const char* child :
       {"ExitChild.EndsWhileADownloadArrives", "ExitChild.EndsFromADownloadsCompletion"}) {
    SCOPED_TRACE(child);
    const std::filesystem::path tmp = std::filesystem::path(morvi_test::tempDir()) /
                                      ("exit download " + std::to_string(::getpid()));
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    const auto r = morvi_test::runExitChild(child, {"TMPDIR=" + tmp.string()});
    morvi_test::expectCleanEnd(r);
    if (std::string(child).find("Completion") != std::string::npos) {
      EXPECT_NE(r.tool.output.find("downloaded to a file: yes\n"), std::string::npos)
          << r.tool.output;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "container" / "tmp"))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    std::filesystem::remove_all(tmp);
  }
}

}  // namespace
