// Provisioning through its slow paths: the 60-second pauses are real here, so
// these tests take minutes (scripts/test runs *RealTime suites in one build only).
#include <sys/wait.h>

#include "e2e/e2e_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class ProvisioningRealTime : public AgentWorld {};

TEST_F(ProvisioningRealTime, FiveFailedAttemptsEndInARebootRequestThatTheNamespaceRefuses) {
  registration = R"({"dlc_ip":"","rec_ip":"127.0.0.1"})";  // the lookup works, the set-up cannot
  AgentProcess& a = startAgent();
  int status = a.waitExit(300s);
  ASSERT_TRUE(WIFEXITED(status)) << a.console();
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string out = a.console();
  EXPECT_EQ(countOf(out, "Getting device info...\n"), 5);
  EXPECT_EQ(countOf(out, "ERROR: Error setting network config: failed to set IP address: exit status 1, output: "), 5);
  EXPECT_NE(out.find("Rebooting system...\nERROR: failed to reboot: reboot: Operation not permitted\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Connected to server"), std::string::npos);
  // The server indicator went on at the first successful lookup and stays on.
  EXPECT_EQ(gpioValue(269), "1\n");

  auto lookups = server.requests();
  ASSERT_EQ(lookups.size(), 5u);
  std::string log = logText();
  EXPECT_EQ(countOf(log, " ERROR: Error setting network config: "), 5);
  EXPECT_NE(log.find(" INFO: Rebooting system...\n"), std::string::npos);
  EXPECT_NE(log.find(" ERROR: failed to reboot: reboot: Operation not permitted\n"), std::string::npos);
}

TEST_F(ProvisioningRealTime, SuccessAtTheThirdAttemptDialsTheRegisteredReceiver) {
  int lookups = 0;
  server.setHandler([&](const RecordedRequest& r) {
    if (r.path() != "/device") return FakeReply::make(200, "ok");
    if (++lookups < 3) return FakeReply::make(503, "<html>busy</html>");
    return FakeReply::make(200, registration);
  });
  cfg.serverAddress = "192.0.2.1:1";  // the file's address is never dialled
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 150s)) << a.console();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 10s));
  EXPECT_EQ(countOf(a.console(), "ERROR: Error getting device info: "), 2);
  EXPECT_EQ(receiver->connections(), 1);
  // Each attempt's outcome is in the log: two failures, then the registration found.
  const std::string log = logText();
  EXPECT_EQ(countOf(log, " ERROR: Error getting device info: "), 2) << log;
  EXPECT_EQ(countOf(log,
                    " INFO: Registration lookup: found (reply \"200 OK\"): address \"10.20.30.40\", receiver "
                    "\"127.0.0.1\"\n"),
            1)
      << log;
}

TEST_F(ProvisioningRealTime, AnUnusableLookupUrlRestartsNothingAndTheFixedFileIsTakenAtTheNextAttempt) {
  const std::string fixed = cfg.restApiGetDevice;
  cfg.restApiGetDevice = fixed.substr(fixed.find("://") + 3);  // no scheme
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("A restart of the board would not cure this", 10s)) << a.console();
  // Fixed by hand during the pause.
  cfg.restApiGetDevice = fixed;
  writeAgentConfig(dir.path(), cfg);
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 90s)) << a.console();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 10s));
  const std::string out = a.console();
  EXPECT_EQ(countOf(out, "Getting device info...\n"), 2);
  EXPECT_EQ(countOf(out, "A restart of the board would not cure this"), 1);
  EXPECT_EQ(out.find("Rebooting"), std::string::npos);
}

}  // namespace
