#pragma once
// One end-to-end world inside the test namespace: a management server (registration
// lookup and alarm endpoint), a receiver on the registered host's port 20000, GPIO
// value files, and a fresh working directory for the agent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "support/agent_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_receiver.hpp"
#include "support/test_support.hpp"

namespace testing_support {

// The example alarm: type 1, 2024-03-15 08:05:09, on, address 0..6, zone "1층".
inline Bytes exampleFrame() {
  return alarmFrame(1, {24, 3, 15, 8, 5, 9}, 1, {0, 1, 2, 3, 4, 5, 6}, {0x31, 0xC3, 0xFE}, {});
}
inline const char* kExampleBody =
    "addr=01-2-345-6&callNo=010-1234-5678&dateTime=2024-03-15+08%3A05%3A09&deviceNm=&"
    "status=%EB%8F%99%EC%9E%91&type=6&zoneNm=1%EC%B8%B5";

// Frame number n travels in the alarm's time of day (64 bytes a frame), so both the
// console's "Received data" line and the post's body tell which frame it is.
inline Bytes numberedFrame(int n) {
  return alarmFrame(2,
                    {24, 1, 1, static_cast<std::uint8_t>(n / 3600), static_cast<std::uint8_t>(n / 60 % 60),
                     static_cast<std::uint8_t>(n % 60)},
                    0, {1, 2, 3, 4, 5, 6, 7}, {'Z'}, {'D'});
}

// The frame number a post of numberedFrame carries; -1 if none.
inline int numberOfPost(const std::string& body) {
  static const std::regex kTime(R"(dateTime=2024-01-01\+(\d{1,6})%3A(\d{1,6})%3A(\d{1,6}))");
  std::smatch m;
  if (!std::regex_search(body, m, kTime)) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

class AgentWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideTestNamespace()) << "end-to-end tests run only through scripts/in-test-namespace";
    createGpioFiles();
    server.setHandler([this](const RecordedRequest& r) {
      if (r.path() == "/device") return FakeReply::make(200, registration, {{"Content-Type", "application/json"}});
      return FakeReply::make(200, "ok");
    });
    cfg.restApiEndpoint = server.url("/alarm");
    cfg.restApiGetDevice = server.url("/device");
  }

  // Starts the receiver on 127.0.0.1:20000 (the registered receiver's address).
  void startReceiver(FakeReceiver::Script script) {
    receiver = std::make_unique<FakeReceiver>(std::move(script), 20000, "127.0.0.1");
  }

  AgentProcess& startAgent(const std::map<std::string, std::string>& env = {}) {
    // Taking the server's lock once orders a test's change of `registration` before
    // the server thread's read of it (the agent's request alone does not, for
    // ThreadSanitizer: it comes from another process).
    (void)server.requests();
    writeAgentConfig(dir.path(), cfg);
    agent = std::make_unique<AgentProcess>(dir.path(), env);
    return *agent;
  }

  std::vector<RecordedRequest> alarmPosts() const {
    std::vector<RecordedRequest> posts;
    for (auto& r : server.requests())
      if (r.path() == "/alarm") posts.push_back(r);
    return posts;
  }

  std::string logText() const { return readFile(dir.path() / "kelvara.log"); }

  ScopedWorkDir dir;
  // Before the server, so that the server (and its threads, which read it) ends first.
  std::string registration = R"({"seq":7,"ordNo":3,"serial_key":"K-1","call_no":"010-1234-5678",)"
                             R"("dlc_ip":"10.20.30.40","rec_ip":"127.0.0.1"})";
  FakeHttpServer server;
  AgentConfig cfg;
  std::unique_ptr<FakeReceiver> receiver;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace testing_support
