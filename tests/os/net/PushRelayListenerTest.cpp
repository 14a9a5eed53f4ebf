// The device side of the push relay against the loopback push service: the
// payloads of one device arrive in order, held ones wait for their release
// and keep the order, dropped ones never arrive, other devices' never do.
#include <gtest/gtest.h>

#include <mutex>

#include "os/dispatch/Dispatch.h"
#include "os/net/PushRelayListener.h"
#include "services/push/PushService.h"

namespace {

using os::net::PushRelayListener;
using services::PushService;

class PushRelayListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PushService::Options options;
    options.pollSeconds = 2;
    service_ = std::make_unique<PushService>(options);
    ASSERT_TRUE(service_->start());
    PushRelayListener::setRelayAddress(service_->baseURL() + "/");
  }
  void TearDown() override {
    PushRelayListener::setRelayAddress("");
    service_.reset();
  }
  std::shared_ptr<PushRelayListener> listen(const os::Data& token) {
    return PushRelayListener::listen(token, [this](const os::Dictionary& payload) {
      std::lock_guard lock(mu_);
      received_.push_back(payload.at("n").asInt64());
    });
  }
  std::vector<int64_t> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool receivedCount(size_t n) {
    return os::dispatch::waitUntil([&] { return received().size() >= n; }, 20);
  }
  std::unique_ptr<PushService> service_;
  std::mutex mu_;
  std::vector<int64_t> received_;
};

const os::Data kToken{0xAB, 0x01, 0xFF};

TEST_F(PushRelayListenerTest, DeliversInOrderHoldsAndDrops) {
  EXPECT_EQ("ab01ff", PushRelayListener::hexToken(kToken));
  auto listener = listen(kToken);
  ASSERT_NE(nullptr, listener);
  EXPECT_EQ(1, service_->post("AB01FF", R"({"n":1})")) << "tokens compare without case";
  EXPECT_EQ(1, service_->post("000000", R"({"n":99})")) << "another device";
  EXPECT_EQ(2, service_->post("ab01ff", R"({"n":2})"));
  ASSERT_TRUE(receivedCount(2));

  service_->setFault("ab01ff", PushService::Fault::Hold);
  service_->post("ab01ff", R"({"n":3})");
  service_->post("ab01ff", R"({"n":4})");
  service_->setFault("ab01ff", PushService::Fault::Drop);
  service_->post("ab01ff", R"({"n":5})");  // dropped, even after the release
  service_->release("ab01ff");
  service_->post("ab01ff", R"({"n":6})");
  ASSERT_TRUE(receivedCount(5));
  listener->stop();
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 6}), received());
  EXPECT_EQ(5u, service_->delivered("ab01ff"));
  EXPECT_EQ(0u, service_->delivered("000000"));

  service_->post("ab01ff", R"({"n":7})");
  EXPECT_EQ(5u, received().size()) << "nothing after stop()";
  EXPECT_EQ(0, service_->post("ab01ff", "[1]")) << "a payload must be a JSON object";
  EXPECT_EQ(0, service_->post("xyz", R"({"n":1})")) << "a token must be hexadecimal";
}

TEST_F(PushRelayListenerTest, NoRelayNoListener) {
  PushRelayListener::setRelayAddress("");
  unsetenv("MORVI_PUSH_RELAY");
  EXPECT_EQ(nullptr, listen(kToken));
  service_->stop();
}

TEST_F(PushRelayListenerTest, KeepsAskingWhileTheRelayIsAway) {
  auto listener = listen(kToken);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return service_->waitingPolls() == 1; }, 20));
  service_->stop();
  // The relay is gone: the listener keeps retrying without calling its
  // handler, and stop() still ends it.
  EXPECT_TRUE(received().empty());
  listener->stop();
}

}  // namespace
