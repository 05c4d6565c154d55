// The real agent under a service manager of the test's own: a notification socket in
// NOTIFY_SOCKET and a watchdog of one second (keep-alives every half second, and one
// second of margin past each declared step).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/e2e_fixture.hpp"
#include "support/notify_listener.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Supervised : public AgentWorld {
 protected:
  using Clock = NotifyListener::Clock;

  std::map<std::string, std::string> underManager() const {
    return {{"NOTIFY_SOCKET", manager.socketName()}, {"WATCHDOG_USEC", "1000000"}};
  }

  // Keep-alives every 0.5 s, so with no more than this between two of them they never stopped.
  static constexpr auto kNoStop = 1800ms;

  std::string statusTrail() const { return ::testing::PrintToString(manager.statuses()); }

  ScopedWorkDir managerDir;
  NotifyListener manager{managerDir.path() / "notify"};
};

TEST_F(Supervised, ReadyOnceConfiguredWithoutWaitingForTheManagementServer) {
  // The registration lookup is never answered: readiness must not wait for it.
  server.setHandler(
      [](const RecordedRequest& r) { return r.path() == "/device" ? FakeReply::never() : FakeReply::make(200, "ok"); });
  AgentProcess& a = startAgent(underManager());
  ASSERT_TRUE(manager.waitUntil([&](auto&) { return manager.find("READY=1").has_value(); }, 10s)) << a.console();
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_TRUE(manager.waitForStatus("Provisioning, attempt 1 of 5", 5s)) << statusTrail();
  // The endpoint's thread prints its line when it gets to it: no fixed place among the
  // main thread's lines, and a loaded machine may not have run it yet.
  EXPECT_TRUE(a.waitForConsole("Starting HTTP server on :5119\n", 5s)) << a.console();

  // The lookup may take its 30 s: the keep-alives go on far past the one-second margin.
  const auto from = manager.find("READY=1").value().at;
  std::this_thread::sleep_for(4s);
  EXPECT_LT(manager.longestKeepAliveGap(from, Clock::now()), kNoStop);
}

TEST_F(Supervised, NotReadyWhenTheConfigurationCannotBeLoaded) {
  cfg.restApiEndpoint.clear();  // a required key left empty
  AgentProcess& a = startAgent(underManager());
  int status = a.waitExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << a.console();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(manager.find("READY=1")) << "systemctl start must fail, not report a running agent";
}

TEST_F(Supervised, KeepAlivesWhileRelayingWaitingAndRetryingAndTheStatusFollows) {
  cfg.readTimeout = 30;
  cfg.reconnectInterval = 2;
  startReceiver([](ReceiverConnection& c) {
    c.send(exampleFrame());
    c.pause(4s);  // a wait for the next frame, four times the margin
    c.send(exampleFrame());
  });
  AgentProcess& a = startAgent(underManager());
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  const auto ready = manager.find("READY=1");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(
      manager.waitForStatus("Receiver link connected to 127.0.0.1:20000; alarms waiting: 0; last alarm delivered ", 5s))
      << statusTrail();

  // The server goes away: the second alarm waits in the queue and is retried every 2 s.
  server.stop();
  std::optional<std::string> failing = manager.waitForStatus("last upload error ", 15s);
  ASSERT_TRUE(failing) << statusTrail() << a.console();
  EXPECT_NE(failing.value().find("Receiver link connected to 127.0.0.1:20000; alarms waiting: 1; last upload error "),
            std::string::npos)
      << failing.value();
  ASSERT_TRUE(a.waitForConsole("Error: REST API error: ", 10s, 2));
  server.start();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 2; }, 15s)) << a.console();
  ASSERT_TRUE(manager.waitUntil(
      [&](auto&) {
        auto s = manager.statuses();
        return !s.empty() && s.back().find("alarms waiting: 0; last alarm delivered ") != std::string::npos;
      },
      5s))
      << statusTrail();

  EXPECT_LT(manager.longestKeepAliveGap(ready.value().at, Clock::now()), kNoStop);
  for (const std::string& s : manager.statuses()) EXPECT_EQ(s.find("Stuck"), std::string::npos) << s;
}

TEST_F(Supervised, KeepAlivesThroughDiallingAndReconnectPausesAndTheStatusCountsAttempts) {
  cfg.maxRetries = 2;
  cfg.reconnectInterval = 2;  // no receiver listens: attempts 2 s apart, then a 2 s pause
  AgentProcess& a = startAgent(underManager());
  EXPECT_TRUE(manager.waitForStatus("Receiver link dialling 127.0.0.1:20000, attempt 1; alarms waiting: 0", 15s))
      << statusTrail() << a.console();
  EXPECT_TRUE(manager.waitForStatus("Receiver link dialling 127.0.0.1:20000, attempt 2; alarms waiting: 0", 10s))
      << statusTrail();
  EXPECT_TRUE(manager.waitForStatus("Receiver link down: failed to connect after 2 attempts; alarms waiting: 0", 10s))
      << statusTrail();
  ASSERT_TRUE(a.waitForConsole("Connection attempt 1 failed", 10s, 2)) << a.console();
  const auto ready = manager.find("READY=1");
  ASSERT_TRUE(ready);
  EXPECT_LT(manager.longestKeepAliveGap(ready.value().at, Clock::now()), kNoStop);
}

// The receiver link's indicator is a FIFO that nobody reads: the shell that writes it
// blocks in open(2) when the link comes up, and with it the main thread, in no step.
class SupervisedWithAHangingIndicator : public Supervised {
 protected:
  void SetUp() override {
    Supervised::SetUp();
    std::filesystem::remove(kLine);
    ASSERT_EQ(::mkfifo(kLine, 0644), 0);
  }
  void TearDown() override {
    // A shell left blocked on the FIFO would outlive the test and keep its namespace.
    if (agent) agent->signal(SIGKILL);
    releaseWriter();
  }
  // Lets a blocked writer through; true once its line has been read.
  bool releaseWriter() {
    int fd = ::open(kLine, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool got = false;
    const auto end = Clock::now() + 3s;
    char buf[8];
    while (!got && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      got = ::read(fd, buf, sizeof buf) > 0;
    }
    ::close(fd);
    return got;
  }
  static constexpr const char* kLine = "/sys/class/gpio/gpio270/value";
};

TEST_F(SupervisedWithAHangingIndicator, KeepAlivesStopWhileTheMainThreadHangsAndResumeWhenItIsBack) {
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent(underManager());
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 20s)) << a.console();
  const auto hungSince = Clock::now();
  std::optional<std::string> stuck = manager.waitForStatus("Stuck: work between blocking steps not back since ", 6s);
  ASSERT_TRUE(stuck) << statusTrail();
  EXPECT_NE(stuck.value().find("; Receiver link connected to 127.0.0.1:20000"), std::string::npos) << stuck.value();
  std::this_thread::sleep_for(2s);
  // Stopped within the margin and one tick of the hang, and silent since: the manager
  // would end the agent a WatchdogSec after the last one.
  const auto keepAlives = manager.keepAlives();
  ASSERT_FALSE(keepAlives.empty());
  EXPECT_LT(keepAlives.back() - hungSince, 2500ms);
  EXPECT_GT(Clock::now() - keepAlives.back(), 1500ms);
  EXPECT_NE(logText().find("Watchdog: the main thread is not back from work between blocking steps (due "),
            std::string::npos)
      << logText();
  EXPECT_TRUE(alarmPosts().empty());

  // The indicator write goes through: the agent is back, feeds the watchdog and relays.
  const auto released = Clock::now();
  ASSERT_TRUE(releaseWriter());
  ASSERT_TRUE(manager.waitUntil(
      [&](auto&) {
        auto all = manager.keepAlives();
        return !all.empty() && all.back() > released;
      },
      5s));
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 10s)) << a.console();
  EXPECT_TRUE(a.waitForConsole("Watchdog: the main thread is back; keep-alives resumed\n", 5s));
}

TEST_F(Supervised, WithoutTheNotificationSocketNothingIsSentAndTheAgentRelaysAsBefore) {
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent({{"WATCHDOG_USEC", "1000000"}});  // a watchdog value alone means nothing
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  EXPECT_EQ(alarmPosts()[0].body, kExampleBody);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(manager.messages().empty());
  EXPECT_EQ(a.console().find("Service manager"), std::string::npos) << a.console();
  EXPECT_EQ(logText().find("Watchdog"), std::string::npos) << logText();
}

}  // namespace
