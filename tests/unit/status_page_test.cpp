// The status page and its JSON over the facts the status events keep: each state an
// installer meets, what leaves the board (no secret, every outside text escaped, a
// bounded size), and the two routes on the endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_handler.hpp"
#include "status_page.hpp"
#include "supervision.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A time field that was set during the test.
const Json kRecent = "recent";

StatusView viewOfNow() {
  StatusView view;
  view.snapshot = statusSnapshot();
  view.phoneNumber = "010-1234-5678";
  view.alarmEndpoint = "http://10.0.0.9/api/alarm";
  view.registrationEndpoint = "http://10.0.0.9/api/device";
  view.version = "2.0.0";
  return view;
}

void provisionAndConnect() {
  reportProvisioning(1, 5);
  reportProvisioned("10.0.0.5:20000");
  reportIndicator(269, true, "");
  reportDialling("10.0.0.5:20000", 1);
  reportDialFailed("dial tcp 10.0.0.5:20000: connect: Connection refused");
  reportDialling("10.0.0.5:20000", 2);
  reportConnected("10.0.0.5:20000");
  reportIndicator(270, true, "");
}

void outage() {
  provisionAndConnect();
  reportAlarmsWaiting(1);
  reportUploadError("Post \"http://10.0.0.9/api/alarm\": Connection refused");
  reportAlarmsWaiting(2);
  reportAlarmsWaiting(3);
}

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    stopSupervisionForTests();  // no facts from an earlier test
  }
  void TearDown() override { stopSupervisionForTests(); }
};

TEST_F(StatusPage, JsonAndPageFollowTheAgentThroughTheStatesAnInstallerMeets) {
  struct Case {
    const char* name;
    std::function<void()> events;
    std::vector<std::pair<std::string, Json>> fields;  // JSON pointer, value (kRecent: a time of this test)
    std::string headline;
  };
  const Case cases[] = {
      {"before provisioning",
       [] {},
       {{"/provisioning/state", "not_started"},
        {"/provisioning/attempt", nullptr},
        {"/receiver_link/state", "not_started"},
        {"/receiver_link/since", nullptr},
        {"/alarms/waiting", 0},
        {"/alarms/last_delivered_at", nullptr},
        {"/indicators/server/value", nullptr},
        {"/indicators/receiver_link/line", 270},
        {"/watchdog/supervised", false},
        {"/watchdog/enabled", false},
        {"/stuck", nullptr}},
       "Starting"},
      {"provisioning failing",
       [] {
         reportProvisioning(1, 5);
         reportProvisioningError("Get \"http://10.0.0.9/api/device?c=010-1234-5678\": Connection refused");
         reportIndicator(269, false, "exit status 1");
         reportProvisioning(2, 5);
       },
       {{"/provisioning/state", "failing"},
        {"/provisioning/attempt", 2},
        {"/provisioning/attempts", 5},
        {"/provisioning/last_error", "Get \"http://10.0.0.9/api/device?c=010-1234-5678\": Connection refused"},
        {"/provisioning/last_error_at", kRecent},
        {"/provisioning/done_at", nullptr},
        {"/receiver_link/state", "not_started"},
        {"/indicators/server/value", 0},
        {"/indicators/server/error", "exit status 1"}},
       "Not registered yet: attempt 2 of 5"},
      {"provisioning held by the configuration, with warnings",
       [] {
         reportConfigWarnings({"config.yaml:5: `read_timout`: unknown key; did you mean `read_timeout`?",
                               "config.yaml:7: `rest_api_get_device`: empty: the board cannot fetch its registration"});
         reportProvisioning(1, 5);
         reportProvisioningError("Get \"?c=010-1234-5678\": unsupported protocol scheme \"\"");
         reportProvisioningHeld("the registration lookup URL (rest_api_get_device) is empty");
       },
       {{"/provisioning/state", "held"},
        {"/provisioning/held_by", "the registration lookup URL (rest_api_get_device) is empty"},
        {"/config_warnings/lines/0", "config.yaml:5: `read_timout`: unknown key; did you mean `read_timeout`?"},
        {"/config_warnings/more", 0}},
       "Not registered: config.yaml must be fixed first (the board is not restarted for it)"},
      {"held no more once the file is fixed",
       [] {
         reportConfigWarnings({"w"});
         reportProvisioning(1, 5);
         reportProvisioningHeld("the registration lookup URL (rest_api_get_device) is empty");
         reportConfigWarnings({});
         reportProvisioningHeld("");
         reportProvisioning(1, 5);
       },
       {{"/provisioning/state", "in_progress"},
        {"/provisioning/held_by", nullptr},
        {"/config_warnings/lines", Json::array()}},
       "Registering with the management server: attempt 1 of 5"},
      {"link up",
       provisionAndConnect,
       {{"/provisioning/state", "done"},
        {"/provisioning/attempt", nullptr},
        {"/provisioning/done_at", kRecent},
        {"/provisioning/receiver", "10.0.0.5:20000"},
        {"/receiver_link/state", "up"},
        {"/receiver_link/address", "10.0.0.5:20000"},
        {"/receiver_link/since", kRecent},
        {"/receiver_link/last_connect_error", nullptr},  // from before the link came up
        {"/alarms/waiting", 0},
        {"/alarms/oldest_waiting_since", nullptr},
        {"/indicators/server/value", 1},
        {"/indicators/server/error", nullptr},
        {"/indicators/receiver_link/value", 1},
        {"/indicators/receiver_link/written_at", kRecent}},
       "Working: receiver link up, no alarm waiting"},
      {"alarms waiting in an outage",
       outage,
       {{"/receiver_link/state", "up"},
        {"/alarms/waiting", 3},
        {"/alarms/oldest_waiting_since", kRecent},
        {"/alarms/last_delivered_at", nullptr},
        {"/alarms/last_reply_status", nullptr},
        {"/alarms/last_upload_error", "Post \"http://10.0.0.9/api/alarm\": Connection refused"},
        {"/alarms/last_upload_error_at", kRecent}},
       "3 alarms waiting: the management server does not take them"},
      {"after delivery",
       [] {
         outage();
         for (std::size_t left : {2, 1, 0}) {
           reportReplyStatus("200 OK");
           reportDelivered();
           reportAlarmsWaiting(left);
         }
       },
       {{"/alarms/waiting", 0},
        {"/alarms/oldest_waiting_since", nullptr},
        {"/alarms/last_delivered_at", kRecent},
        {"/alarms/last_reply_status", "200 OK"},
        // What went wrong last stays in view after it has passed.
        {"/alarms/last_upload_error", "Post \"http://10.0.0.9/api/alarm\": Connection refused"}},
       "Working: receiver link up, no alarm waiting"},
      {"link down after it was up",
       [] {
         provisionAndConnect();
         reportLinkDown("EOF");
         reportIndicator(270, false, "");
         reportDialling("10.0.0.5:20000", 1);
         reportDialFailed("dial tcp 10.0.0.5:20000: connect: No route to host");
       },
       {{"/receiver_link/state", "dialling"},
        {"/receiver_link/attempt", 1},
        {"/receiver_link/since", kRecent},
        {"/receiver_link/last_error", "EOF"},
        {"/receiver_link/last_connect_error", "dial tcp 10.0.0.5:20000: connect: No route to host"},
        {"/indicators/receiver_link/value", 0}},
       "Receiver link down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopSupervisionForTests();
    const long long before = std::time(nullptr);
    c.events();
    const StatusView view = viewOfNow();
    const Json j = Json::parse(renderStatusJson(view));
    const long long after = std::time(nullptr);
    for (const auto& [pointer, expected] : c.fields) {
      SCOPED_TRACE(pointer);
      const Json& got = j.at(Json::json_pointer(pointer));
      if (expected == kRecent) {
        ASSERT_TRUE(got.is_number_integer()) << got;
        EXPECT_GE(got.get<long long>(), before);
        EXPECT_LE(got.get<long long>(), after);
      } else {
        EXPECT_EQ(got, expected);
      }
    }
    EXPECT_EQ(j.at("phone_number"), "010-1234-5678");
    EXPECT_EQ(j.at("version"), "2.0.0");
    EXPECT_GE(j.at("uptime_seconds").get<long long>(), 0);
    EXPECT_NE(renderStatusHtml(view).find(">" + c.headline + "</p>"), std::string::npos) << renderStatusHtml(view);
  }
}

TEST_F(StatusPage, OldestWaitingAlarmIsTheOldestStillQueued) {
  reportAlarmsWaiting(2);
  const std::time_t first = statusSnapshot().facts.waitingSince;
  std::this_thread::sleep_for(1100ms);  // later alarms in a later second
  const std::time_t laterFrom = std::time(nullptr);
  reportAlarmsWaiting(5);
  const std::time_t laterTo = std::time(nullptr);
  EXPECT_EQ(statusSnapshot().facts.waitingSince, first);
  reportAlarmsWaiting(4);  // one of the first two delivered
  EXPECT_EQ(statusSnapshot().facts.waitingSince, first);
  reportAlarmsWaiting(3);  // both: the oldest now came a second later
  EXPECT_GE(statusSnapshot().facts.waitingSince, laterFrom);
  EXPECT_LE(statusSnapshot().facts.waitingSince, laterTo);
  EXPECT_GT(statusSnapshot().facts.waitingSince, first);
  reportAlarmsWaiting(0);
  EXPECT_EQ(statusSnapshot().facts.waitingSince, 0);
}

TEST_F(StatusPage, OutsideTextIsEscapedCutAndKeptWithinTheBound) {
  // Every text from outside at its worst: markup, quotes that escape to the most bytes,
  // invalid UTF-8, control characters, and a megabyte of each.
  const std::string hostile = "<script>alert(1)</script>\"'&\xff\xfe\x01\n";
  const std::string huge(1 << 20, '"');
  for (const std::string& text : {hostile, huge, hostile + huge}) {
    SCOPED_TRACE(text.substr(0, 40));
    stopSupervisionForTests();
    reportConfigWarnings(std::vector<std::string>(kConfigWarningsKept + 3, text));
    reportProvisioning(1, 5);
    reportProvisioningHeld(text);
    reportProvisioningError(text);
    // Held provisioning is shown until the registration succeeds; then the rest below.
    const std::string held = renderStatusHtml(viewOfNow());
    EXPECT_LE(held.size(), kMaxStatusBodyBytes);
    EXPECT_LE(renderStatusJson(viewOfNow()).size(), kMaxStatusBodyBytes);
    EXPECT_EQ(held.find("<script"), std::string::npos);
    reportProvisioned(text);
    reportDialling(text, 1);
    reportDialFailed(text);
    reportConnected(text);
    reportLinkDown(text);
    reportAlarmsWaiting(7);
    reportReplyStatus(text);
    reportDelivered();
    reportUploadError(text);
    reportIndicator(269, true, text);
    reportIndicator(270, false, text);
    StatusView view = viewOfNow();
    view.phoneNumber = text;
    view.alarmEndpoint = text;
    view.registrationEndpoint = text;
    view.version = text;

    const std::string page = renderStatusHtml(view);
    EXPECT_LE(page.size(), kMaxStatusBodyBytes);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("\xff"), std::string::npos);
    if (text.starts_with("<")) {
      EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;\\xFF\\xFE\\x01\\x0A"),
                std::string::npos);
    }
    const std::string json = renderStatusJson(view);
    EXPECT_LE(json.size(), kMaxStatusBodyBytes);
    const Json j = Json::parse(json);
    const std::string error = j.at("/alarms/last_upload_error"_json_pointer);
    // Cut to the limit, and the cut shown after it.
    EXPECT_LE(error.size(), kStatusTextLimit + std::string_view("... (1048576 bytes)").size());
    if (text.starts_with("<")) {
      EXPECT_TRUE(error.starts_with("<script>alert(1)</script>\"'&\\xFF\\xFE\\x01\\x0A")) << error;
    }
  }
}

TEST_F(StatusPage, EachPageIsOneConsistentSnapshotWhileTheRelayReports) {
  std::atomic<bool> done{false};
  std::thread relay([&] {
    provisionAndConnect();
    for (std::size_t i = 0; !done; ++i) {
      reportAlarmsWaiting(i % 5);
      if (i % 5 == 2) reportUploadError("Post: Connection refused");
      reportReplyStatus("200 OK");
      reportDelivered();
      reportIndicator(270, i % 2 == 0, "");
    }
    reportAlarmsWaiting(0);
  });
  for (int i = 0; i < 300; ++i) {
    const HTTPReply json = serveRequest({.method = "GET", .target = "/status.json", .headers = {}, .body = {}});
    const Json j = Json::parse(json.body);
    // Fields taken apart would disagree: a count without its time, or the reverse.
    ASSERT_EQ(j["alarms"]["waiting"] == 0, j["alarms"]["oldest_waiting_since"].is_null()) << j.dump();
    const HTTPReply page = serveRequest({.method = "GET", .target = "/status", .headers = {}, .body = {}});
    ASSERT_EQ(page.status, 200u);
  }
  done = true;
  relay.join();
}

TEST_F(StatusPage, BothRoutesAnswerGetAndHeadUncachedAndRefuseOtherMethods) {
  outage();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string contentType;
    std::string bodyHas;
  };
  const Case cases[] = {
      {"GET", "/status", 200, "text/html; charset=utf-8", "<meta http-equiv=\"refresh\" content=\"5\">"},
      {"GET", "/status?x=1", 200, "text/html; charset=utf-8", "3 alarms waiting"},
      {"HEAD", "/status", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},  // the server drops the body
      {"GET", "/status.json", 200, "application/json", "\"waiting\":3"},
      {"HEAD", "/status.json", 200, "application/json", "\"waiting\":3"},
      {"POST", "/status", 405, "text/plain; charset=utf-8", "Only POST method is allowed\n"},
      {"PUT", "/status.json", 405, "text/plain; charset=utf-8", "Only POST method is allowed\n"},
      {"get", "/status", 405, "text/plain; charset=utf-8", "Only POST method is allowed\n"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/status/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/status.json/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/Status", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HTTPReply reply = serveRequest({.method = c.method, .target = c.target, .headers = {}, .body = {}});
    EXPECT_EQ(reply.status, c.status);
    auto header = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : reply.headers)
        if (n == name) return v;
      return std::nullopt;
    };
    EXPECT_EQ(header("Content-Type"), c.contentType);
    if (c.status == 200) {
      EXPECT_EQ(header("Cache-Control"), "no-store");
      EXPECT_EQ(header("Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
      EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.bodyHas);
    }
  }
}

}  // namespace
