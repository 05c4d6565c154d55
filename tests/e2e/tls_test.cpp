// The real agent against a management server that speaks only TLS, reached through a
// proxy given in the environment, as a drop-in of the service would give it.
#include <atomic>

#include "e2e/e2e_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/notify_listener.hpp"
#include "support/tls_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Tls : public AgentWorld {};

TEST_F(Tls, ProvisionsAndRelaysOverHttpsThroughAProxyAndPostsAgainWhatTheServerDidNotTake) {
  ASSERT_NO_THROW(trustTestRootOnly());
  TlsFront front(server.port());
  ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
  cfg.restApiEndpoint = front.url("/alarm");
  cfg.restApiGetDevice = front.url("/device");
  std::atomic<int> alarms{0};
  server.setHandler([&](const RecordedRequest& r) {
    if (r.path() == "/device") return FakeReply::make(200, registration, {{"Content-Type", "application/json"}});
    return ++alarms == 1 ? FakeReply::make(503, "maintenance") : FakeReply::make(200, "ok");
  });
  startReceiver([](ReceiverConnection& c) {
    for (std::uint8_t second = 1; second <= 3; ++second)
      c.send(alarmFrame(3, {24, 5, 5, 5, 5, second}, 1, {}, {'A'}, {}));
  });

  ScopedWorkDir managerDir;
  NotifyListener manager(managerDir.path() / "notify");
  AgentProcess& a = startAgent({{"https_proxy", proxy.url()}, {"NOTIFY_SOCKET", manager.socketName()}});

  // The status line says why the alarm waits.
  EXPECT_TRUE(manager.waitForStatus("server unavailable: 503 Service Unavailable", 20s)) << a.console();

  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 4; }, 30s)) << a.console();
  const auto posts = alarmPosts();
  for (int i = 0; i < 4; ++i) {
    const int second = i == 0 ? 1 : i;  // the first, refused, then again and the rest
    EXPECT_NE(posts[i].body.find("dateTime=2024-05-05+05%3A05%3A0" + std::to_string(second)), std::string::npos)
        << i << ": " << posts[i].body;
  }
  EXPECT_EQ(server.requests().at(0).path(), "/device");
  EXPECT_GE(proxy.targets().size(), 1u);
  EXPECT_NE(a.console().find("Error: REST API error: Post \"" + front.url("/alarm") +
                             "\": server unavailable: 503 Service Unavailable\n"),
            std::string::npos)
      << a.console();
  EXPECT_NE(logText().find(" ERROR: Management server not taking alarms: Post \"" + front.url("/alarm") +
                           "\": server unavailable: 503 Service Unavailable; they wait and are posted again\n"),
            std::string::npos)
      << logText();
}

}  // namespace
