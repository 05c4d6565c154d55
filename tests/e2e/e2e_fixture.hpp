#pragma once
// One end-to-end world inside the test namespace: a management server (registration
// lookup and alarm endpoint), a receiver on the registered host's port 20000, GPIO
// value files, and a fresh working directory for the agent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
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
  FakeHttpServer server;
  std::string registration = R"({"seq":7,"ordNo":3,"serial_key":"K-1","call_no":"010-1234-5678",)"
                             R"("dlc_ip":"10.20.30.40","rec_ip":"127.0.0.1"})";
  AgentConfig cfg;
  std::unique_ptr<FakeReceiver> receiver;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace testing_support
