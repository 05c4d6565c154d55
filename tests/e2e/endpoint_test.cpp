// The phone number endpoint of the running agent, called with curl as a user would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "e2e/e2e_fixture.hpp"
#include "util/exec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Endpoint : public AgentWorld {};

std::string curlPhone(const std::string& number) {
  return runProgram({"curl", "-s", "--max-time", "10", "--data-urlencode", "phone_number=" + number,
                     "http://127.0.0.1:5119/update-phone"},
                    true)
      .output;
}

TEST_F(Endpoint, ANewNumberIsSavedCarriedByTheNextAlarmAndReadAtTheNextStart) {
  std::atomic<bool> sendSecond{false};
  startReceiver([&](ReceiverConnection& c) {
    c.send(exampleFrame());
    waitUntil([&] { return sendSecond.load(); }, 30s);
    c.send(exampleFrame());
  });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();

  // A hostile 13-byte number, a noncharacter included: it must survive the file and
  // the next start whole.
  const std::string number =
      "010-\"#: \\\xef\xbf\xbe"
      "1";
  ASSERT_EQ(number.size(), 13u);
  EXPECT_EQ(curlPhone(number), "Phone number updated successfully to " + number);
  sendSecond = true;
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 2; }, 20s)) << a.console();
  EXPECT_NE(alarmPosts()[1].body.find("&callNo=010-%22%23%3A+%5C%EF%BF%BE1&"), std::string::npos)
      << alarmPosts()[1].body;
  EXPECT_EQ(a.console().find("update-phone"), std::string::npos);  // the handler prints nothing

  // The file keeps seven lines and the registered receiver address.
  std::string yaml = readFile(dir.path() / "config.yaml");
  EXPECT_EQ(countOf(yaml, "\n"), 7) << yaml;
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(), 0);

  AgentProcess again(dir.path());
  ASSERT_TRUE(again.waitForConsole("Getting device info...", 10s)) << again.console();
  EXPECT_NE(again.console().find("{" + number + " 127.0.0.1:20000 3 1 30 "), std::string::npos) << again.console();
  auto lookups = [&] {
    std::vector<std::string> targets;
    for (const auto& r : server.requests())
      if (r.path() == "/device") targets.push_back(r.target);
    return targets;
  };
  ASSERT_TRUE(waitUntil([&] { return lookups().size() == 2; }, 10s));
  EXPECT_EQ(lookups()[1], "/device?c=010-%22%23%3A%20%5C%EF%BF%BE1");
}

TEST_F(Endpoint, ATakenPortIsLoggedOnceAndTheRelayGoesOn) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5119);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  EXPECT_EQ(countOf(a.console(), "ERROR: HTTP server error: "), 1) << a.console();
  EXPECT_EQ(countOf(logText(), " ERROR: HTTP server error: "), 1);
  ::close(blocker);
}

}  // namespace
