// The whole road of an alarm: registration, eth0, receiver link and upload.
#include <csignal>
#include <string_view>

#include "e2e/e2e_fixture.hpp"
#include "util/exec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Relay : public AgentWorld {};

TEST_F(Relay, ProvisionsThenRelaysTheExampleAlarm) {
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  RecordedRequest post = alarmPosts()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, kExampleBody);
  EXPECT_EQ(post.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");

  RecordedRequest lookup = server.requests().at(0);
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.target, "/device?c=010-1234-5678");
  std::string addr = runProgram({"ip", "-4", "addr", "show", "dev", "eth0"}, true).output;
  EXPECT_NE(addr.find("inet 10.20.30.40/24"), std::string::npos) << addr;
  EXPECT_EQ(gpioValue(269), "1\n");
  EXPECT_EQ(gpioValue(270), "1\n");

  ASSERT_TRUE(a.waitForConsole("Response Body: ok\n"));
  std::string out = a.console();
  EXPECT_NE(out.find("Setting IP: 10.20.30.40\nSetting IP address: 10.20.30.40\n"), std::string::npos);
  EXPECT_NE(out.find("Connected to server\nReceived size: 64\n"), std::string::npos) << out;
  std::string log = logText();
  EXPECT_NE(log.find(" INFO: Sending data to REST API: map[addr:[01-2-345-6] callNo:[010-1234-5678] "
                     "dateTime:[2024-03-15 08:05:09] deviceNm:[] status:[동작] type:[6] zoneNm:[1층]]\n"),
            std::string::npos)
      << log;
}

TEST_F(Relay, BackToBackFramesArePostedInOrderOverOneConnection) {
  constexpr int kFrames = 20;
  startReceiver([](ReceiverConnection& c) {
    Bytes burst;
    for (int i = 0; i < kFrames; ++i) {
      Bytes f = alarmFrame(2, {24, 1, 1, 0, 0, static_cast<std::uint8_t>(i)}, 0, {1, 2, 3, 4, 5, 6, 7}, {'Z'}, {'D'});
      burst.push_back(0);  // filler between frames
      burst.insert(burst.end(), f.begin(), f.end());
    }
    c.send(burst);
  });
  startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == kFrames; }, 30s));
  auto posts = alarmPosts();
  for (int i = 0; i < kFrames; ++i) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "dateTime=2024-01-01+00%%3A00%%3A%02d&", i);
    EXPECT_NE(posts[i].body.find(stamp), std::string::npos) << i << ": " << posts[i].body;
  }
  // Registration and every alarm share the client's one keep-alive connection.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(Relay, AServerOutageLosesNoAlarmAndKeepsTheOrder) {
  startReceiver([](ReceiverConnection& c) {
    c.send(exampleFrame());
    c.pause(1500ms);
    for (std::uint8_t second : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}})
      c.send(alarmFrame(3, {24, 5, 5, 5, 5, second}, 1, {}, {'A'}, {}));
  });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  server.stop();  // refuses connections from now on
  ASSERT_TRUE(a.waitForConsole("Error: REST API error: ", 15s)) << a.console();
  ASSERT_TRUE(a.waitForConsole("Error: REST API error: ", 15s, 2));
  server.start();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 4; }, 20s)) << a.console();
  auto posts = alarmPosts();
  ASSERT_EQ(posts.size(), 4u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(posts[i].body.find("dateTime=2024-05-05+05%3A05%3A0" + std::to_string(i)), std::string::npos)
        << posts[i].body;
  }
  // The link stayed up through the outage: one receiver connection, indicator on.
  EXPECT_EQ(receiver->connections(), 1);
  EXPECT_EQ(gpioValue(270), "1\n");
  // The log tells the outage once, with its reason, and its end with how many alarms
  // waited and for how long; each try stays on the console.
  const std::string log = logText();
  EXPECT_EQ(countOf(log, " ERROR: Management server not taking alarms: Post \"" + server.url("/alarm") + "\": "), 1)
      << log;
  EXPECT_EQ(countOf(log, "; they wait and are posted again\n"), 1) << log;
  EXPECT_EQ(countOf(log, " INFO: Management server takes alarms again after "), 1) << log;
  EXPECT_NE(log.find(" alarms waited, "), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "Error: REST API error"), 0) << log;
  EXPECT_EQ(countOf(log, "Receiver link"), 1) << log;  // up once, never down
}

TEST_F(Relay, AnErrorStatusCountsAsDelivered) {
  server.setHandler([this](const RecordedRequest& r) {
    if (r.path() == "/device") return FakeReply::make(200, registration);
    return FakeReply::make(500, "fail");
  });
  startReceiver([](ReceiverConnection& c) {
    c.send(exampleFrame());
    c.send(exampleFrame());
  });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 2; }, 20s)) << a.console();
  ASSERT_TRUE(a.waitForConsole("Response Status: 500 Internal Server Error\nResponse Body: fail\n", 5s, 2));
  EXPECT_EQ(countOf(a.console(), "REST API error"), 0);
}

TEST_F(Relay, AnEndedLinkIsReportedAndDialledAgainAfterThePause) {
  startReceiver([](ReceiverConnection& c) { c.close(); });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Error: error reading size: EOF\n", 20s)) << a.console();
  ASSERT_TRUE(receiver->waitForConnections(2, 10s));
  ASSERT_TRUE(a.waitForConsole("Error: error reading size: EOF\n", 10s, 2)) << a.console();
  // The log tells the link's changes with their reasons; the relay's error lines stay
  // on the console.
  const std::string log = logText();
  EXPECT_EQ(countOf(log, " INFO: Receiver link up: connected to 127.0.0.1:20000\n"), 1) << log;
  // (Three changes a minute: the link's second drop within the minute is only counted.)
  EXPECT_EQ(countOf(log, " ERROR: Receiver link down: error reading size: EOF\n"), 1) << log;
  EXPECT_GE(countOf(log, " INFO: Receiver link up again: connected to 127.0.0.1:20000 after "), 1) << log;
  EXPECT_EQ(countOf(log, "Error: error reading size"), 0) << log;
  // Not under the service manager: the console carries no journal prefixes.
  EXPECT_EQ(a.console().find("<6>"), std::string::npos);
}

// Under the service manager (JOURNAL_STREAM names the agent's standard output) every
// console line carries its journal priority, so `journalctl -p err` finds the errors.
TEST_F(Relay, UnderTheJournalEveryConsoleLineCarriesItsPriority) {
  startReceiver([](ReceiverConnection& c) {
    c.send(exampleFrame());
    c.close();
  });
  AgentProcess& a = startAgent({{"JOURNAL_STREAM", kJournalIsStdout}});
  ASSERT_TRUE(a.waitForConsole("<4>Error: error reading size: EOF\n", 20s)) << a.console();
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(10s), 0);
  const std::string out = a.console();
  EXPECT_TRUE(out.starts_with("<6>--------------------------------------\n<6> Kelvara System : Version ")) << out;
  EXPECT_NE(out.find("<6>Connected to server\n<6>Received size: 64\n<6>Received data: ["), std::string::npos) << out;
  EXPECT_NE(out.find("\n<6>Response Status: 200 OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<3>ERROR: Receiver link down: error reading size: EOF\n"), std::string::npos) << out;
  // The signal's message starts with a newline: both its lines are errors.
  EXPECT_NE(out.find("<3>ERROR: \n<3>Received interrupt signal. Cleaning up...\n"), std::string::npos) << out;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
    ++lines;
    const std::string_view line = std::string_view(out).substr(at, 3);
    EXPECT_TRUE(line == "<3>" || line == "<4>" || line == "<6>") << "line " << lines << ": " << out.substr(at, 80);
    if (out.find('\n', at) == std::string::npos) break;
  }
  EXPECT_GT(lines, 10u);
}

}  // namespace
