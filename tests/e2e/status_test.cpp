// The status page and its JSON served by the real agent, fetched as an installer's
// phone or app would, and rendered by a real browser (Debian's Chromium, headless).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.hpp"
#include "util/exec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusUrl = "http://127.0.0.1:5119/status";

std::string curlBody(const std::string& url) {
  return runProgram({"curl", "-s", "--max-time", "10", url}, true).output;
}

// /status.json, or null while the endpoint does not answer with JSON yet.
Json statusJson() { return Json::parse(curlBody(std::string(kStatusUrl) + ".json"), nullptr, false); }

// Fetches the JSON until `done` holds for it (the page shows facts as they happen).
bool waitForStatus(const std::function<bool(const Json&)>& done, Json& last, std::chrono::milliseconds timeout = 20s) {
  return waitUntil(
      [&] {
        last = statusJson();
        return !last.is_discarded() && done(last);
      },
      timeout);
}

// Everything the server sends for one request on its own connection.
std::string rawExchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5119);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class StatusPage : public AgentWorld {
 protected:
  // The receiver sends one alarm at once and two more when told to.
  void startTwoStepReceiver() {
    startReceiver([this](ReceiverConnection& c) {
      c.send(exampleFrame());
      waitUntil([&] { return sendMore.load(); }, 60s);
      c.send(exampleFrame());
      c.send(exampleFrame());
    });                     // the connection stays open after the script
    cfg.readTimeout = 120;  // no frame for a while must not end the link during a test
  }
  std::atomic<bool> sendMore{false};
};

TEST_F(StatusPage, ShowsProvisioningBeforeItSucceedsAndWhileItFails) {
  struct Case {
    const char* name;
    FakeReply lookupReply;
    std::string state;
    bool error;
  };
  const Case cases[] = {
      {"lookup not answered yet", FakeReply::never(), "in_progress", false},
      {"lookup answered with no registration", FakeReply::make(200, "not json"), "failing", true},
  };
  // A password in the lookup's URL must not reach the page.
  cfg.restApiGetDevice = "http://installer:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/device";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setHandler(
        [&](const RecordedRequest& r) { return r.path() == "/device" ? c.lookupReply : FakeReply::make(200, "ok"); });
    AgentProcess& a = startAgent();
    Json j;
    ASSERT_TRUE(waitForStatus([&](const Json& s) { return s["provisioning"]["state"] == c.state; }, j))
        << j.dump() << a.console();
    EXPECT_EQ(j["provisioning"]["attempt"], 1);
    EXPECT_EQ(j["provisioning"]["attempts"], 5);
    EXPECT_EQ(j["provisioning"]["last_error"].is_string(), c.error) << j.dump();
    EXPECT_EQ(j["receiver_link"]["state"], "not_started");
    EXPECT_EQ(j["alarms"]["waiting"], 0);
    EXPECT_EQ(j["phone_number"], "010-1234-5678");
    EXPECT_EQ(j["registration_endpoint"], "http://***@127.0.0.1:" + std::to_string(server.port()) + "/device");
    EXPECT_EQ(j["watchdog"]["supervised"], false);
    EXPECT_EQ(j["version"].get<std::string>().empty(), false);
    const std::string page = curlBody(kStatusUrl);
    EXPECT_NE(page.find(c.error ? "Not registered yet: attempt 1 of 5" : "Registering with the management server"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
    EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);
    server.setHandler([](const RecordedRequest&) { return FakeReply::make(200, "ok"); });
    agent.reset();  // ends the agent before the next case starts one in the same directory
  }
}

TEST_F(StatusPage, ALookupUrlThatCannotBeUsedHoldsProvisioningAndRestartsNothing) {
  // A restart would bring the same file back: the agent says so and waits for a fix.
  for (const std::string& url : {std::string(""), "htps://127.0.0.1:" + std::to_string(server.port()) + "/device"}) {
    SCOPED_TRACE(url);
    cfg.restApiGetDevice = url;
    AgentProcess& a = startAgent();
    Json j;
    ASSERT_TRUE(waitForStatus([&](const Json& s) { return s["provisioning"]["state"] == "held"; }, j))
        << j.dump() << a.console();
    const std::string why = url.empty() ? "the registration lookup URL (rest_api_get_device) is empty"
                                        : "unsupported protocol scheme \"htps\"";
    EXPECT_EQ(j["provisioning"]["held_by"], why);
    EXPECT_EQ(j["config_warnings"]["lines"].size(), 1u) << j.dump();
    const std::string said = "The registration lookup cannot be made: " + why +
                             ". A restart of the board would not cure this, so there is none: fix "
                             "rest_api_get_device in config.yaml, which is read again before each attempt, every 60 s";
    ASSERT_TRUE(a.waitForConsole("ERROR: " + said + "\n")) << a.console();
    EXPECT_NE(logText().find(" ERROR: " + said + "\n"), std::string::npos) << logText();
    EXPECT_NE(curlBody(kStatusUrl).find("Not registered: config.yaml must be fixed first"), std::string::npos);
    // In the pause, alive, as after any failed attempt; nothing reached the server.
    EXPECT_EQ(a.waitExit(1s), -1);
    EXPECT_TRUE(server.requests().empty());
    agent.reset();
  }
}

TEST_F(StatusPage, FollowsTheRelayThroughAnOutageAndBack) {
  startTwoStepReceiver();
  AgentProcess& a = startAgent();
  Json j;
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["alarms"]["last_delivered_at"].is_number(); }, j))
      << j.dump() << a.console();
  EXPECT_EQ(j["provisioning"]["state"], "done");
  EXPECT_EQ(j["provisioning"]["receiver"], "127.0.0.1:20000");
  EXPECT_EQ(j["receiver_link"]["state"], "up");
  EXPECT_TRUE(j["receiver_link"]["since"].is_number());
  EXPECT_EQ(j["alarms"]["waiting"], 0);
  EXPECT_EQ(j["alarms"]["last_reply_status"], "200 OK");
  EXPECT_EQ(j["indicators"]["server"]["value"], 1);
  EXPECT_EQ(j["indicators"]["receiver_link"]["value"], 1);
  const long long firstDelivery = j["alarms"]["last_delivered_at"];

  // HEAD: the GET reply's head, no body; other methods: the endpoint's 405.
  for (const char* path : {"/status", "/status.json"}) {
    SCOPED_TRACE(path);
    const std::string head =
        rawExchange(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a body after the head: " << head;
    const std::string post = rawExchange(std::string("POST ") + path +
                                         " HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post;
    EXPECT_TRUE(post.ends_with("\r\n\r\nOnly POST method is allowed\n")) << post;
  }

  // The management server goes away; two more alarms wait on flash.
  server.stop();
  sendMore = true;
  ASSERT_TRUE(waitForStatus(
      [](const Json& s) { return s["alarms"]["waiting"] == 2 && s["alarms"]["last_upload_error"].is_string(); }, j))
      << j.dump() << a.console();
  EXPECT_EQ(j["receiver_link"]["state"], "up");
  EXPECT_GE(j["alarms"]["oldest_waiting_since"].get<long long>(), firstDelivery);
  EXPECT_NE(j["alarms"]["last_upload_error"].get<std::string>().find("Connection refused"), std::string::npos)
      << j.dump();
  EXPECT_NE(curlBody(kStatusUrl).find("2 alarms waiting: the management server does not take them"), std::string::npos);

  server.start();
  ASSERT_TRUE(waitForStatus([](const Json& s) { return s["alarms"]["waiting"] == 0; }, j)) << j.dump() << a.console();
  EXPECT_EQ(alarmPosts().size(), 3u);
  EXPECT_TRUE(j["alarms"]["oldest_waiting_since"].is_null());
  EXPECT_GE(j["alarms"]["last_delivered_at"].get<long long>(), firstDelivery);
  EXPECT_EQ(j["alarms"]["last_reply_status"], "200 OK");
  EXPECT_TRUE(j["alarms"]["last_upload_error"].is_string()) << "the last error stays in view";
}

// ---- in a real browser

// Chromium's DOM after load, and a screenshot, at one window size. Its own chatter on
// standard error is left out.
ProgramRun chromium(const std::string& url, const std::string& size, const fs::path& screenshot) {
  ScopedWorkDir profile;  // a new empty profile for each run
  return runProgram({"sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "chromium", "--headless", "--no-sandbox",
                     "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string(),
                     "--window-size=" + size, "--screenshot=" + screenshot.string(), "--dump-dom", url},
                    true);
}

// The text a person reads: the DOM less its tags, style and the entities the
// serialiser writes.
std::string renderedText(const std::string& dom) {
  std::string text;
  const std::size_t body = dom.find("<body");
  bool inTag = false;
  for (std::size_t i = body == std::string::npos ? 0 : body; i < dom.size(); ++i) {
    const char c = dom[i];
    if (c == '<') inTag = true;
    if (!inTag) text += c;
    if (c == '>') inTag = false;
  }
  for (auto [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}, {"&amp;", "&"}}) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, std::strlen(entity), ch);
  }
  return text;
}

TEST_F(StatusPage, ARealBrowserShowsTheStateMadeAtAPhonesWidthAndALaptops) {
  const fs::path shots = KELVARA_SCREENSHOT_DIR;
  fs::create_directories(shots);
  {
    ScopedWorkDir tmp;
    ProgramRun probe = chromium("about:blank", "390,844", tmp.path() / "probe.png");
    if (probe.error || !fs::exists(tmp.path() / "probe.png")) {
      GTEST_SKIP() << "Chromium cannot start here (install Debian's chromium package): "
                   << (probe.error ? probe.error->message : "no screenshot written");
    }
  }
  // A number with markup in it: the browser must show it as text.
  cfg.callNo = "010-<b>xy</b>";
  ASSERT_EQ(cfg.callNo.size(), 13u);
  startTwoStepReceiver();
  AgentProcess& a = startAgent();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 20s)) << a.console();
  server.stop();
  sendMore = true;
  Json j;
  ASSERT_TRUE(waitForStatus(
      [](const Json& s) { return s["alarms"]["waiting"] == 2 && s["alarms"]["last_upload_error"].is_string(); }, j))
      << j.dump() << a.console();

  struct Width {
    const char* name;
    const char* size;
  };
  for (const Width& w : {Width{"phone", "390,844"}, Width{"laptop", "1280,900"}}) {
    SCOPED_TRACE(w.name);
    const fs::path shot = shots / (std::string("status-") + w.name + ".png");
    fs::remove(shot);
    ProgramRun run = chromium(kStatusUrl, w.size, shot);
    ASSERT_FALSE(run.error) << run.error->message << run.output;
    const std::string& dom = run.output;
    const std::string text = renderedText(dom);
    EXPECT_NE(text.find("2 alarms waiting: the management server does not take them"), std::string::npos) << text;
    EXPECT_NE(text.find("Receiver linkup"), std::string::npos) << text;  // the section's title and its badge
    EXPECT_NE(text.find("Registrationdone"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:20000"), std::string::npos) << text;
    // The number arrives as text: no element was made of it.
    EXPECT_NE(text.find("010-<b>xy</b>"), std::string::npos) << text;
    EXPECT_EQ(dom.find("<b>xy</b>"), std::string::npos) << dom;
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << "no screenshot at " << shot;
    std::cout << "screenshot of the page at the " << w.name << "'s width: " << shot.string() << "\n";
  }
}

}  // namespace
