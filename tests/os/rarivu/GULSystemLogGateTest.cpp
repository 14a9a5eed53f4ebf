#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "os/rarivu/GULSystemLogGate.h"

namespace {

constexpr double kCapSeconds = 10;  // real-time cap for waits on a retry

class GULSystemLogGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/glgXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/log";
    ASSERT_LT(path_.size(), sizeof(sockaddr_un::sun_path));
  }
  void TearDown() override {
    closeSocket();
    std::filesystem::remove_all(folder_);
  }

  // A system log at the path: a bound socket of the type.
  void listenAt(int type) {
    socket_ = ::socket(AF_UNIX, type, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(socket_, 4), 0);
    }
  }
  void closeSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    std::filesystem::remove(path_);
  }
  // Asks the gate until it answers `wanted`, within the cap.
  static bool answersWithinCap(GULSystemLogGate& gate, bool wanted) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCapSeconds);
    while (std::chrono::steady_clock::now() < end) {
      if (gate.shouldSend() == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string folder_;
  std::string path_;
  int socket_ = -1;
};

// Missing, then started (datagram or stream only), then gone again: each
// change is seen at the next try.
TEST_F(GULSystemLogGateTest, ASystemLogThatComesAndGoesIsFollowed) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    GULSystemLogGate gate(path_, 0.02);
    EXPECT_FALSE(gate.shouldSend());
    listenAt(type);
    EXPECT_TRUE(answersWithinCap(gate, true));
    EXPECT_TRUE(gate.shouldSend());
    closeSocket();
    EXPECT_TRUE(answersWithinCap(gate, false));
  }
}

// Between tries the last answer stands: lines do not try the socket each.
TEST_F(GULSystemLogGateTest, NoTryBeforeTheRetryInterval) {
  GULSystemLogGate gate(path_, 3600);
  EXPECT_FALSE(gate.shouldSend());
  listenAt(SOCK_DGRAM);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(gate.shouldSend());
  GULSystemLogGate fresh(path_, 3600);
  EXPECT_TRUE(fresh.shouldSend());
  closeSocket();
  EXPECT_TRUE(fresh.shouldSend());
}

}  // namespace
