// Text that outside parties put into the agent's output (a server's reason phrase, a
// receiver's names, a registration reply), followed through the running agent: it never
// reaches the log or the console raw, and never costs the log more than its budget.
#include <regex>
#include <string_view>

#include "e2e/e2e_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Every line of the log starts with its stamp, and no byte but the line feed is a control.
void expectNoForgedLine(const std::string& text, std::string_view where) {
  static const std::regex kStamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|ERROR): )");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.empty() || std::regex_search(line, kStamped)) << where << ": " << line;
    start = end + 1;
  }
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << int{b} << " in the " << where << ":\n" << text;
  }
}

// No terminal control reaches the console: no escape, carriage return or bell.
void expectNoTerminalControl(const std::string& console) {
  for (const char c : console) {
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << int{b} << " on the console";
  }
}

using OutsideText = AgentWorld;

// A hostile server answers every alarm 429 with a 90 KB reason full of escapes, a fake
// stamp and a carriage return; the alarm is posted again every second.
TEST_F(OutsideText, AHostileReasonPhraseNeitherFloodsTheLogNorDrivesTheTerminal) {
  std::string reason = "\x1b[2J\x1b]0;PWNED\x07\r2026/01/01 00:00:00 INFO: forged ";
  while (reason.size() < 90'000) reason += "A\x1b[1m\r";
  server.setHandler([this, reason](const RecordedRequest& r) {
    if (r.path() == "/device") return FakeReply::make(200, registration, {{"Content-Type", "application/json"}});
    FakeReply reply = FakeReply::make(429, "slow down");
    reply.reason = reason;
    return reply;
  });
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent();
  // Seven posts and more: one refusal would be a line each without the outage's budget.
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() >= 7; }, 20s)) << a.console();
  ASSERT_TRUE(a.waitForConsole("Response Status: 429", 5s, 7));
  const std::string log = logText();
  expectNoForgedLine(log, "log");
  expectNoTerminalControl(a.console());
  // The outage is told once as it starts, not at each refusal.
  EXPECT_EQ(countOf(log, "Management server not taking alarms: "), 1) << log;
  // The reason is cut where it entered: 200 bytes of it, the cut shown.
  EXPECT_NE(log.find(" bytes); they wait and are posted again\n"), std::string::npos) << log;
  // Without the cut and the budget each post would add the whole reason.
  EXPECT_LT(log.size(), 16'000u) << log;
}

// Names from the receiver with escapes and line breaks: the form line logs them
// escaped, and neither the log nor the console carries a raw control byte.
TEST_F(OutsideText, ReceiverNamesWithEscapesForgeNoLine) {
  const Bytes escapes = {0x1B, ']', '0', ';', 'P', 'W', 'N', 'E', 'D', 0x07, 0x1B, '[', '2', 'J'};
  const std::string forged = "\r\x1b[2K Alarms waiting: 0";
  const std::string line = "\n2026/01/01 00:00:00 OK";
  startReceiver([&](ReceiverConnection& c) {
    c.send(alarmFrame(1, {24, 3, 15, 8, 5, 9}, 1, {0, 1, 2, 3, 4, 5, 6}, escapes, Bytes(forged.begin(), forged.end())));
    c.send(alarmFrame(1, {24, 3, 15, 8, 5, 9}, 1, {0, 1, 2, 3, 4, 5, 6}, Bytes(line.begin(), line.end()), {}));
  });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() >= 2; }, 20s)) << a.console();
  ASSERT_TRUE(a.waitForConsole("Response Status: 200 OK", 5s, 2));
  const std::string log = logText();
  expectNoForgedLine(log, "log");
  expectNoTerminalControl(a.console());
  EXPECT_NE(log.find("deviceNm:[\\x0D\\x1B[2K Alarms waiting: 0]"), std::string::npos) << log;
  EXPECT_NE(log.find("zoneNm:[\\x0A2026/01/01 00:00:00 OK]"), std::string::npos) << log;
  // The server still got the names as they were sent.
  EXPECT_NE(alarmPosts()[1].body.find("zoneNm=%0A2026%2F01%2F01+00%3A00%3A00+OK"), std::string::npos);
}

// A registration reply whose address holds a line feed and a line of its own: `ip`
// quotes it in its error, and the log shows it escaped inside the one error line.
TEST_F(OutsideText, ARegistrationReplyWithALineFeedForgesNoLogLine) {
  registration = R"({"seq":7,"ordNo":3,"serial_key":"K-1","call_no":"010-1234-5678",)"
                 R"("dlc_ip":"10.20.30.40\n2026/01/01 00:00:00 INFO: forged","rec_ip":"127.0.0.1"})";
  startReceiver([](ReceiverConnection&) {});
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return logText().find("Error setting network config") != std::string::npos; }, 20s))
      << a.console();
  const std::string log = logText();
  expectNoForgedLine(log, "log");
  expectNoTerminalControl(a.console());
  EXPECT_NE(log.find("\\x0A2026/01/01 00:00:00 INFO: forged"), std::string::npos) << log;
  EXPECT_NE(a.console().find("Setting IP: 10.20.30.40\\x0A2026/01/01 00:00:00 INFO: forged\n"), std::string::npos)
      << a.console();
}

}  // namespace
