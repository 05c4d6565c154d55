// The server URLs' passwords and tokens, followed through the running agent: they
// reach the management server and nobody else, whatever state the agent is in.
#include <nlohmann/json.hpp>

#include <string_view>

#include "e2e/e2e_fixture.hpp"
#include "support/notify_listener.hpp"
#include "util/exec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::vector<std::string_view> kSecrets = {"RegPw1", "RegKey1",    "AlarmPw2", "AlarmTok3",
                                                "reg:",   "installer:", "xy9",      "proxyuser"};

// A proxy password holding a '#' that is not percent-encoded: libcurl refuses the proxy
// and quotes it whole in its error text.
const std::string kBadProxy = "http://proxyuser:Pr#xy9@127.0.0.1:3128";

std::string curlBody(const std::string& url) {
  return runProgram({"curl", "-s", "--max-time", "10", url}, true).output;
}

class Secrets : public AgentWorld {
 protected:
  void SetUp() override {
    AgentWorld::SetUp();
    const std::string registry = "127.0.0.1:" + std::to_string(server.port());
    const std::string alarmServer = "127.0.0.1:" + std::to_string(alarms.port());
    cfg.restApiGetDevice = "http://reg:RegPw1@" + registry + "/device?key=RegKey1";
    cfg.restApiEndpoint = "http://installer:AlarmPw2@" + alarmServer + "/alarm?token=AlarmTok3&site=7";
    shownLookup = "http://***@" + registry + "/device?key=***";
    shownUpload = "http://***@" + alarmServer + "/alarm?token=***&site=***";
  }

  AgentProcess& start() { return startAgent({{"NOTIFY_SOCKET", manager.socketName()}}); }

  Json statusJson() const { return Json::parse(curlBody("http://127.0.0.1:5119/status.json"), nullptr, false); }

  bool waitForStatus(const std::function<bool(const Json&)>& done, Json& last) const {
    return waitUntil(
        [&] {
          last = statusJson();
          return !last.is_discarded() && done(last);
        },
        20s);
  }

  // Every place a person may read: the page, the JSON, the log, the console and the
  // service manager's status line.
  void expectNoSecretShown(const AgentProcess& a) const {
    std::string statuses;
    for (const std::string& s : manager.statuses()) statuses += s + "\n";
    const std::pair<const char*, std::string> places[] = {
        {"page", curlBody("http://127.0.0.1:5119/status")},
        {"JSON", statusJson().dump()},
        {"log", logText()},
        {"console", a.console()},
        {"status line", statuses},
    };
    for (const auto& [place, text] : places) {
      for (std::string_view secret : kSecrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the " << place << ":\n" << text;
      }
    }
  }

  ScopedWorkDir managerDir;
  NotifyListener manager{managerDir.path() / "notify"};
  FakeHttpServer alarms;
  std::string shownLookup;
  std::string shownUpload;
};

TEST_F(Secrets, NeverShownWhileTheLookupFails) {
  server.stop();
  startReceiver([](ReceiverConnection&) {});
  AgentProcess& a = start();
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["provisioning"]["state"] == "failing"; }, j)) << a.console();
  // The error the page shows names the URL, masked; the number asked for stays.
  const std::string error = j["provisioning"]["last_error"];
  EXPECT_TRUE(error.starts_with("Get \"" + shownLookup + "?c=010-1234-5678\": ")) << error;
  EXPECT_EQ(j["registration_endpoint"], shownLookup);
  EXPECT_EQ(j["alarm_endpoint"], shownUpload);
  ASSERT_TRUE(manager.waitForStatus("Provisioning, attempt 1 of 5", 5s));
  // Checked line by line: the endpoint's start-up line may land between the two.
  EXPECT_NE(a.console().find("url:" + shownLookup + "\n"), std::string::npos) << a.console();
  EXPECT_NE(a.console().find("\n" + shownLookup + "?c=010-1234-5678\n"), std::string::npos) << a.console();
  EXPECT_NE(logText().find("Error getting device info: Get \"" + shownLookup), std::string::npos) << logText();
  expectNoSecretShown(a);
}

TEST_F(Secrets, NeverShownWhileTheUploadFailsNorOnceDelivered) {
  alarms.stop();
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = start();
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["alarms"]["last_upload_error"].is_string(); }, j))
      << a.console();
  const std::string error = j["alarms"]["last_upload_error"];
  EXPECT_TRUE(error.starts_with("Post \"" + shownUpload + "\": ")) << error;
  ASSERT_TRUE(manager.waitForStatus("last upload error", 5s));
  EXPECT_NE(a.console().find("REST API Endpoint: " + shownUpload + "\n"), std::string::npos) << a.console();
  EXPECT_NE(a.console().find("Error: REST API error: Post \"" + shownUpload + "\": "), std::string::npos)
      << a.console();
  expectNoSecretShown(a);

  alarms.start();
  ASSERT_TRUE(waitForStatus([](const Json& s) { return !s["alarms"]["last_delivered_at"].is_null(); }, j))
      << a.console();
  ASSERT_TRUE(manager.waitForStatus("last alarm delivered", 5s));
  expectNoSecretShown(a);

  // The secrets did go where they belong.
  const auto lookups = server.requests();
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].target, "/device?key=RegKey1?c=010-1234-5678");
  EXPECT_EQ(lookups[0].header("Authorization"), "Basic cmVnOlJlZ1B3MQ==");  // reg:RegPw1
  const auto posts = alarms.requests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().target, "/alarm?token=AlarmTok3&site=7");
  EXPECT_EQ(posts.back().header("Authorization"), "Basic aW5zdGFsbGVyOkFsYXJtUHcy");  // installer:AlarmPw2
}

// libcurl's own error text quotes the proxy, password and all: it is masked on its
// way out like any other text, in every place a person may read.
TEST_F(Secrets, AProxyPasswordInLibcurlsErrorIsNeverShown) {
  startReceiver([](ReceiverConnection&) {});
  AgentProcess& a = startAgent({{"NOTIFY_SOCKET", manager.socketName()}, {"http_proxy", kBadProxy}});
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["provisioning"]["state"] == "failing"; }, j)) << a.console();
  const std::string error = j["provisioning"]["last_error"];
  EXPECT_NE(error.find("'http://***@127.0.0.1:3128'"), std::string::npos) << error;
  ASSERT_TRUE(waitUntil([&] { return logText().find("Error getting device info") != std::string::npos; }, 5s));
  expectNoSecretShown(a);
}

TEST_F(Secrets, AProxyPasswordInAnUploadErrorIsNeverShown) {
  // The lookup goes straight to the server by its name; the alarms go through the proxy.
  cfg.restApiGetDevice = "http://reg:RegPw1@localhost:" + std::to_string(server.port()) + "/device?key=RegKey1";
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a =
      startAgent({{"NOTIFY_SOCKET", manager.socketName()}, {"http_proxy", kBadProxy}, {"no_proxy", "localhost"}});
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["alarms"]["last_upload_error"].is_string(); }, j))
      << a.console();
  const std::string error = j["alarms"]["last_upload_error"];
  EXPECT_NE(error.find("'http://***@127.0.0.1:3128'"), std::string::npos) << error;
  ASSERT_TRUE(manager.waitForStatus("last upload error", 5s));
  expectNoSecretShown(a);
}

// Forms libcurl takes (and sends the credentials of) with one and three slashes.
TEST_F(Secrets, OddUrlFormsAreMaskedEverywhere) {
  const std::string registry = "127.0.0.1:" + std::to_string(server.port());
  const std::string alarmServer = "127.0.0.1:" + std::to_string(alarms.port());
  cfg.restApiGetDevice = "http:/reg:RegPw1@" + registry + "/device";
  cfg.restApiEndpoint = "http:///installer:AlarmPw2@" + alarmServer + "/alarm";
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  AgentProcess& a = start();
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return !s["alarms"]["last_delivered_at"].is_null(); }, j))
      << a.console();
  EXPECT_EQ(j["registration_endpoint"], "http:/***@" + registry + "/device");
  EXPECT_EQ(j["alarm_endpoint"], "http:///***@" + alarmServer + "/alarm");
  EXPECT_NE(a.console().find("url:http:/***@" + registry + "/device\n"), std::string::npos) << a.console();
  ASSERT_TRUE(manager.waitForStatus("last alarm delivered", 5s));
  expectNoSecretShown(a);
  // libcurl did read them as credentials.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic cmVnOlJlZ1B3MQ==");
  ASSERT_FALSE(alarms.requests().empty());
  EXPECT_EQ(alarms.requests().back().header("Authorization"), "Basic aW5zdGFsbGVyOkFsYXJtUHcy");
}

}  // namespace
