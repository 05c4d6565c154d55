#include "rest_api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "logging.hpp"
#include "support/config_edit.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"
#include "util/http_client.hpp"
#include "util/tcp.hpp"
#include "util/text.hpp"
#include "util/value_format.hpp"

namespace {
using namespace testing_support;
using namespace std::chrono_literals;

// The alarm of type 1, 2024-03-15 08:05:09, On 1, address 0..6, zone 1층, no device name.
const FormData kAlarm = {
    {"addr", "01-2-345-6"}, {"callNo", "010-1234-5678"}, {"dateTime", "2024-03-15 08:05:09"},
    {"deviceNm", ""},       {"status", "동작"},          {"type", "6"},
    {"zoneNm", "1층"},
};
const std::string kAlarmBody =
    "addr=01-2-345-6&callNo=010-1234-5678&dateTime=2024-03-15+08%3A05%3A09&deviceNm=&status=%EB%8F%99%EC%9E%91"
    "&type=6&zoneNm=1%EC%B8%B5";

void setEndpoint(const std::string& url) {
  editConfig([&](Config& c) { c.RestAPIEndpoint = url; });
}

TEST(EncodeForm, EscapesNamesAndValuesByteByByte) {
  struct Case {
    const char* what;
    FormData form;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the alarm of the example", kAlarm, kAlarmBody},
      {"reserved characters", {{"zoneNm", "A&B=C"}}, "zoneNm=A%26B%3DC"},
      {"space, tilde and the other unreserved", {{"v", "a b~-_.Zz09"}}, "v=a+b~-_.Zz09"},
      {"plus, percent and slash", {{"v", "+%/?#"}}, "v=%2B%25%2F%3F%23"},
      {"replacement character", {{"deviceNm", "\uFFFD"}}, "deviceNm=%EF%BF%BD"},
      {"NUL inside a name", {{"zoneNm", std::string("AB\0C", 4)}}, "zoneNm=AB%00C"},
      {"byte 0xFF and control bytes", {{"v", "\xFF\r\n\t"}}, "v=%FF%0D%0A%09"},
      {"names are escaped too", {{"a b&", "1"}}, "a+b%26=1"},
      {"sorted by name bytes, upper case first", {{"b", "2"}, {"a", "1"}, {"B", "3"}}, "B=3&a=1&b=2"},
      {"empty values are still written", {{"x", ""}, {"y", ""}}, "x=&y="},
      {"no fields", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encodeForm(c.form), c.body);
  }
}

TEST(CanonicalHeaderName, UpperCasesTheStartOfEachWord) {
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("X-REQUEST-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderName("etag"), "Etag");
  EXPECT_EQ(canonicalHeaderName("x--y"), "X--Y");
}

// Each test posts to a fresh fake server with the console captured and a log file open.
class SendToRestApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(initLogger("kelvara.log").has_value());
    resetUploadLogBudgetsForTests();
    setEndpoint(server.url("/alarm"));
  }
  void TearDown() override { setHttpTimeoutsForTests(kHttpConnectTimeout, kHttpRequestTimeout); }

  // Captures the console only around the call, so that gtest's own reports stay visible.
  MaybeError send(const FormData& form = kAlarm) {
    StdoutCapture capture;
    MaybeError err = sendToRESTAPIForm(form);
    printed_ += capture.text();
    return err;
  }
  const std::string& consoleText() const { return printed_; }
  std::string logText() const { return readFile(dir.path() / "kelvara.log"); }

  // The first three console blocks, which every call prints before the request.
  std::string sendingLines(const std::string& endpoint, const FormData& form = kAlarm) const {
    const std::string sending = "Sending data to REST API: " + formatMap(form) + "\n";
    return "REST API Endpoint: " + endpoint + "\n" + sending + sending + "\n";
  }

  ScopedWorkDir dir;
  FakeHttpServer server;
  std::string printed_;
};

TEST_F(SendToRestApi, PostsTheFormAndPrintsTheReply) {
  server.enqueue(FakeReply::make(201, "ok", {{"X-Trace", "a"}, {"x-trace", "b"}}));

  ASSERT_EQ(send(), std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/alarm");
  EXPECT_EQ(r.body, kAlarmBody);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kAlarmBody.size()));
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(r.header("Expect"), std::nullopt);

  EXPECT_EQ(consoleText(), sendingLines(server.url("/alarm")) +
                               "Response Headers: map[Content-Length:[2] X-Trace:[a b]]\n"
                               "Response Status: 201 Created\n"
                               "Response Body: ok\n");
  // One stamped line in the file; the message's own newline ends it.
  const std::string log = logText();
  EXPECT_TRUE(hasStamp(log)) << log;
  EXPECT_EQ(log.substr(std::min(log.size(), kStampLength)),
            "INFO: Sending data to REST API: " + formatMap(kAlarm) + "\n");
}

// Each reply but the four refusals counts as delivered and is printed as received. One
// marked as an error (4xx, 5xx) starts a spell that the log tells once, with a line more
// as the first plain answer ends it (these log lines print on the console as well).
TEST_F(SendToRestApi, EveryOtherReplyCountsAsDeliveredAndIsPrintedAsReceived) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string printed;
    std::string logged;  // the spell's line, if this reply starts or ends one
  };
  auto starts = [](const std::string& status) {
    return "ERROR: Management server answered an alarm with " + status +
           ": it counts as delivered and is not posted again; further such answers are not logged until one "
           "succeeds\n";
  };
  auto ends = [](int n) {
    return fmt::format("Management server answers alarms without error again, after {} answered with an error\n",
                       n == 1 ? std::string("1 alarm") : fmt::format("{} alarms", n));
  };
  const std::vector<Case> cases = {
      {"server error", FakeReply::make(500, "fail"),
       "Response Headers: map[Content-Length:[4]]\nResponse Status: 500 Internal Server Error\nResponse Body: fail\n",
       starts("500 Internal Server Error")},
      {"empty body", FakeReply::make(200),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 200 OK\nResponse Body: \n", ends(1)},
      {"names grouped without regard to case, values in order",
       FakeReply::rawBytes("HTTP/1.1 404 Nope\r\nx-dup: 1\r\ncontent-type: text/plain\r\nX-DUP: 2\r\nX-Dup:  3 \r\n"
                           "Content-Length: 1\r\n\r\nz"),
       "Response Headers: map[Content-Length:[1] Content-Type:[text/plain] X-Dup:[1 2 3]]\n"
       "Response Status: 404 Nope\nResponse Body: z\n",
       starts("404 Nope")},
      {"status line without reason", FakeReply::rawBytes("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 200 OK\nResponse Body: \n", ends(1)},
      {"status line with a blank and no reason", FakeReply::rawBytes("HTTP/1.1 501 \r\nContent-Length: 0\r\n\r\n"),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 501 Not Implemented\nResponse Body: \n",
       starts("501 Not Implemented")},
      {"neighbours of the refusals", FakeReply::make(505),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 505 HTTP Version Not Supported\nResponse Body: \n",
       ""},
      {"request timeout", FakeReply::make(408),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 408 Request Timeout\nResponse Body: \n", ""},
      {"body read to the end of the stream",
       FakeReply::rawBytes("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nno length"),
       "Response Headers: map[Connection:[close]]\nResponse Status: 400 Bad Request\nResponse Body: no length\n", ""},
      {"chunked body",
       FakeReply::rawBytes(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"),
       "Response Headers: map[Transfer-Encoding:[chunked]]\nResponse Status: 200 OK\nResponse Body: abcde\n", ends(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = consoleText();
    server.enqueue(c.reply);
    EXPECT_EQ(send(), std::nullopt);
    EXPECT_EQ(consoleText().substr(before.size()), sendingLines(server.url("/alarm")) + c.printed + c.logged);
  }
  EXPECT_EQ(countOf(logText(), " ERROR: Management server answered an alarm with "), 3);
  EXPECT_EQ(countOf(logText(), " INFO: Management server answers alarms without error again"), 3);
  EXPECT_EQ(countOf(logText(), " ERROR: "), 3);
}

// "Not now" from the server or its gateway: the reply is printed as any other, and the
// error, which names its status, has the same alarm posted again. The relay logs the
// outage this starts, not each try: nothing more is logged here.
TEST_F(SendToRestApi, RepliesThatSayTheServerIsUnavailableAreNotDelivered) {
  struct Case {
    FakeReply reply;
    std::string status;
    std::string printed;  // the reply's lines; none when its body broke
  };
  const std::vector<Case> cases = {
      {FakeReply::make(503, "maintenance"), "503 Service Unavailable",
       "Response Headers: map[Content-Length:[11]]\nResponse Status: 503 Service Unavailable\nResponse Body: "
       "maintenance\n"},
      {FakeReply::make(502), "502 Bad Gateway",
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 502 Bad Gateway\nResponse Body: \n"},
      {FakeReply::make(504), "504 Gateway Timeout",
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 504 Gateway Timeout\nResponse Body: \n"},
      {FakeReply::make(429, "slow down", {{"Retry-After", "5"}}), "429 Too Many Requests",
       "Response Headers: map[Content-Length:[9] Retry-After:[5]]\nResponse Status: 429 Too Many Requests\n"
       "Response Body: slow down\n"},
      {FakeReply::rawBytes("HTTP/1.1 503 Down For Maintenance\r\nContent-Length: 0\r\n\r\n"),
       "503 Down For Maintenance",
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 503 Down For Maintenance\nResponse Body: \n"},
      {FakeReply::rawBytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nabc"),
       "503 Service Unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.printed);
    resetUploadLogBudgetsForTests();  // each case's line, not the budget's
    const std::string before = consoleText();
    const std::string logBefore = logText();
    server.enqueue(c.reply);

    auto err = send();

    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "Post \"" + server.url("/alarm") + "\": server unavailable: " + c.status);
    const std::string printed = consoleText().substr(before.size());
    const std::string logged = logText().substr(logBefore.size());
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, sendingLines(server.url("/alarm")) + c.printed);
      EXPECT_EQ(countOf(logged, " ERROR: "), 0) << logged;
    } else {
      EXPECT_NE(printed.find("Error reading body: "), std::string::npos) << printed;
      EXPECT_EQ(countOf(logged, " ERROR: "), 1) << logged;
    }
  }
}

// An endpoint with a password and a token: the request carries them, while the
// endpoint line, every error text and the log show them masked, whatever fails.
TEST_F(SendToRestApi, SecretsOfTheEndpointAreSentButNeverShown) {
  const std::string hostPort = server.url("").substr(7);
  setEndpoint("http://installer:Pw%2F1@" + hostPort + "/alarm?token=Tok3n&site=7");
  const std::string shown = "http://***@" + hostPort + "/alarm?token=***&site=***";
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // none: the server is down
    std::string error;               // the start of the error text, if any
  };
  const std::vector<Case> cases = {
      {"delivered", FakeReply::make(200, "ok"), ""},
      {"unavailable", FakeReply::make(503, "later"), "Post \"" + shown + "\": server unavailable: 503"},
      {"cut in its body", FakeReply::rawBytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\nabc"),
       "Post \"" + shown + "\": server unavailable: 503"},
      {"refused", std::nullopt, "Post \"" + shown + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = consoleText().size();
    if (c.reply) server.enqueue(*c.reply);
    if (!c.reply) server.stop();
    auto err = send();
    if (c.error.empty()) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->message.starts_with(c.error)) << err->message;
      EXPECT_EQ(err->message.find("Tok3n"), std::string::npos) << err->message;
    }
    EXPECT_TRUE(consoleText().substr(before).starts_with("REST API Endpoint: " + shown + "\n"));
  }
  const auto posts = server.requests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].target, "/alarm?token=Tok3n&site=7");
  EXPECT_EQ(posts[0].header("Authorization"), "Basic aW5zdGFsbGVyOlB3LzE=");  // installer:Pw/1
  for (const std::string_view secret : {"Pw", "Tok3n", "installer", "site=7"}) {
    EXPECT_EQ(consoleText().find(secret), std::string::npos) << secret << " in\n" << consoleText();
    EXPECT_EQ(logText().find(secret), std::string::npos) << secret << " in\n" << logText();
  }
}

TEST_F(SendToRestApi, RefusedConnectionReturnsTheClientErrorAndPrintsNoReply) {
  server.stop();

  auto err = send();

  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message.starts_with("Post \"" + server.url("/alarm") + "\": ")) << err->message;
  EXPECT_NE(err->message.find("Connection refused"), std::string::npos) << err->message;
  EXPECT_EQ(consoleText(), sendingLines(server.url("/alarm")));
  EXPECT_NE(logText().find("INFO: Sending data to REST API: "), std::string::npos);
  EXPECT_EQ(logText().find("ERROR"), std::string::npos);
}

TEST_F(SendToRestApi, ABrokenBodyIsLoggedAndTheAlarmCountsAsDelivered) {
  struct Case {
    const char* what;
    FakeReply reply;
  };
  const std::vector<Case> cases = {
      {"connection closed inside the body", FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
      {"connection closed inside a chunk",
       FakeReply::rawBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = consoleText();
    const std::string logBefore = logText();
    server.enqueue(c.reply);

    auto err = send();

    // The head has arrived: the server has the alarm, posting it again would only repeat it.
    EXPECT_EQ(err, std::nullopt);
    const std::string printed = consoleText().substr(before.size());
    EXPECT_TRUE(printed.starts_with(sendingLines(server.url("/alarm")))) << printed;
    const std::string reading = "Error reading body: Post \"" + server.url("/alarm") + "\": ";
    EXPECT_NE(printed.find(reading), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Response "), std::string::npos) << printed;
    const std::string logged = logText().substr(logBefore.size());
    EXPECT_NE(logged.find(" ERROR: " + reading), std::string::npos) << logged;
  }
}

// A reply body is kept up to 64 KiB: a huge or endless one neither fills the memory
// nor has the alarm posted again.
TEST_F(SendToRestApi, OnlyTheFirst64KiBOfAReplyBodyAreKeptAndTheRestCounted) {
  const std::size_t kept = 64 * 1024;
  server.enqueue(FakeReply::make(200, std::string(kept, 'k') + std::string(1024 * 1024, 'x')));
  const std::string before = consoleText();
  EXPECT_EQ(send(), std::nullopt);
  const std::string printed = consoleText().substr(before.size());
  EXPECT_NE(printed.find("Response Body: " + std::string(kept, 'k') +
                         "\nResponse body too long: 1048576 more bytes left out\n"),
            std::string::npos);
  EXPECT_EQ(printed.find('x'), std::string::npos);

  // A body that never ends, cut by the connection: the head came, so it is delivered.
  server.enqueue(
      FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(4 * 1024 * 1024, 'y')));
  EXPECT_EQ(send(), std::nullopt);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(SendToRestApi, ReadsTheEndpointAnewOnEveryCall) {
  FakeHttpServer other;
  ASSERT_EQ(send(), std::nullopt);
  setEndpoint(other.url("/moved"));
  ASSERT_EQ(send(), std::nullopt);

  EXPECT_EQ(server.requestCount(), 1u);
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/moved");
  EXPECT_NE(consoleText().find("REST API Endpoint: " + other.url("/moved") + "\n"), std::string::npos);
}

TEST_F(SendToRestApi, AStreamOfAlarmsSharesOneConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(), std::nullopt);

  EXPECT_EQ(server.connectionCount(), 1u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1u);
}

TEST_F(SendToRestApi, ServerRestartBetweenAlarmsCostsNoAlarm) {
  ASSERT_EQ(send(), std::nullopt);
  server.stop();
  server.start();

  // The kept connection is dead now; the next alarm must go out on a new one.
  ASSERT_EQ(send(), std::nullopt);
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(SendToRestApi, RedirectsKeepTheFormOnlyFor307And308) {
  struct Case {
    int status;
    bool keepsForm;
  };
  for (const Case c : {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.status);
    server.clearRequests();
    const std::string before = consoleText();
    server.enqueue(FakeReply::redirect(c.status, "/next?n=1"));
    server.enqueue(FakeReply::make(200, "landed", {{"X-Final", "1"}}));

    ASSERT_EQ(send(), std::nullopt);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& second = requests[1];
    EXPECT_EQ(second.target, "/next?n=1");
    if (c.keepsForm) {
      EXPECT_EQ(second.method, "POST");
      EXPECT_EQ(second.body, kAlarmBody);
      EXPECT_EQ(second.header("Content-Type"), "application/x-www-form-urlencoded");
    } else {
      EXPECT_EQ(second.method, "GET");
      EXPECT_EQ(second.body, "");
      EXPECT_EQ(second.header("Content-Type"), std::nullopt);
      EXPECT_EQ(second.header("Content-Length").value_or("0"), "0");
    }
    // Only the last reply is printed.
    EXPECT_EQ(
        consoleText().substr(before.size()),
        sendingLines(server.url("/alarm")) +
            "Response Headers: map[Content-Length:[6] X-Final:[1]]\nResponse Status: 200 OK\nResponse Body: landed\n");
  }
}

// Every request to /hop/N is sent on to /hop/N+1, up to /hop/<last>, which answers.
void chainRedirects(FakeHttpServer& server, int last) {
  server.setHandler([last](const RecordedRequest& r) {
    int n = std::stoi(r.path().substr(5));
    if (n < last) return FakeReply::redirect(307, "/hop/" + std::to_string(n + 1));
    return FakeReply::make(200, "end");
  });
}

TEST_F(SendToRestApi, TenRedirectsAreFollowedAndAnEleventhFails) {
  chainRedirects(server, 10);
  setEndpoint(server.url("/hop/0"));
  ASSERT_EQ(send(), std::nullopt);
  EXPECT_EQ(server.requestCount(), 11u);
  EXPECT_NE(consoleText().find("Response Body: end\n"), std::string::npos);

  server.clearRequests();
  chainRedirects(server, 11);
  const std::string before = consoleText();
  auto err = send();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message.starts_with("Post \"" + server.url("/hop/0") + "\": ")) << err->message;
  EXPECT_EQ(server.requestCount(), 11u);
  EXPECT_EQ(consoleText().substr(before.size()), sendingLines(server.url("/hop/0")));
  EXPECT_EQ(logText().find("ERROR"), std::string::npos);
}

TEST_F(SendToRestApi, ServerThatNeverAnswersFailsWithinTheTimeLimit) {
  setHttpTimeoutsForTests(1s, 1s);
  server.setDefaultReply(FakeReply::never());

  const auto start = std::chrono::steady_clock::now();
  auto err = send();
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("Timeout"), std::string::npos) << err->message;
  EXPECT_LT(took, 20s);  // generous: the point is that it ends at all
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(consoleText(), sendingLines(server.url("/alarm")));
}

HttpRequest request(std::string method, std::string url, std::string body = {}, std::size_t maxBodyBytes = 0) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.maxBodyBytes = maxBodyBytes;
  return r;
}

// The client on its own, as the registration lookup uses it.
class HttpClient : public ::testing::Test {
 protected:
  FakeHttpServer server;
};

TEST_F(HttpClient, GetSendsNoBodyAndReturnsTheReply) {
  server.enqueue(FakeReply::make(404, R"({"seq":1})", {{"Content-Type", "application/json"}}));

  auto reply = httpRequest(request("GET", server.url("/device?c=010-1234-5678")));

  ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
  EXPECT_EQ(reply->code, 404);
  EXPECT_EQ(reply->status, "404 Not Found");
  EXPECT_EQ(reply->body, R"({"seq":1})");
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/device?c=010-1234-5678");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
}

TEST_F(HttpClient, ReplyBodyBeyondTheBoundFailsAsABodyError) {
  server.setDefaultReply(FakeReply::make(200, "12345"));

  auto fits = httpRequest(request("GET", server.url("/"), "", 5));
  ASSERT_TRUE(fits.has_value()) << fits.error().error.message;
  EXPECT_EQ(fits->body, "12345");

  auto tooLarge = httpRequest(request("GET", server.url("/"), "", 4));
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_TRUE(tooLarge.error().duringBody);
  EXPECT_EQ(tooLarge.error().error.message, "Get \"" + server.url("/") + "\": reply body larger than 4 bytes");
}

TEST_F(HttpClient, UnusableUrlsFailBeforeAnythingIsSent) {
  const std::string hostPort = server.url("").substr(7);  // "127.0.0.1:<port>"
  struct Case {
    std::string url;
    std::string expected;  // part of the error
  };
  const std::vector<Case> cases = {
      {"", "unsupported protocol scheme \"\""},
      {"?c=010-1234-5678", "unsupported protocol scheme \"\""},
      {hostPort + "/device", "unsupported protocol scheme \"\""},
      {"ftp://" + hostPort + "/device", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"http://[::1/x", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = httpRequest(request("GET", c.url));
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().duringBody);
    EXPECT_TRUE(reply.error().error.message.starts_with("Get \"" + maskUrl(c.url) + "\": "))
        << reply.error().error.message;
    EXPECT_NE(reply.error().error.message.find(c.expected), std::string::npos) << reply.error().error.message;
  }
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(HttpClient, RedirectToAnotherSchemeIsRefused) {
  server.enqueue(FakeReply::redirect(302, "file:///etc/passwd"));
  auto reply = httpRequest(request("GET", server.url("/")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().duringBody);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClient, ThreadsTakeTurnsOnTheSharedClient) {
  constexpr int kThreads = 4, kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = httpRequest(request("POST", server.url("/t" + std::to_string(t)), "x"));
        if (reply && reply->code == 200) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(server.connectionCount(), 1u);
}

bool acceptsConnections(std::uint16_t port) { return tcpConnect("127.0.0.1:" + std::to_string(port)).has_value(); }

// A TLS server whose certificate no system root vouches for: openssl's own test server.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    dir_ = std::make_unique<ScopedWorkDir>();
    if (std::system("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                    "-days 1 -keyout key.pem -out cert.pem >/dev/null 2>&1") != 0)
      return;
    FakeHttpServer probe;  // borrow a free port number
    port_ = probe.port();
    probe.stop();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", "cert.pem",
               "-key", "key.pem", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~UntrustedTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the server accepts connections.
  bool ready() const {
    return pid_ > 0 && waitUntil([&] { return acceptsConnections(port_); }, 10s);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<ScopedWorkDir> dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpClientTls, CertificateOutsideTheTrustedRootsIsRejected) {
  UntrustedTlsServer tls;
  if (!tls.ready()) GTEST_SKIP() << "openssl cannot run a test server here";

  auto reply = httpRequest(request("GET", tls.url()));

  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().duringBody);
  EXPECT_NE(reply.error().error.message.find("certificate"), std::string::npos) << reply.error().error.message;
}

TEST(HttpClientTls, HttpsToAPlainServerFailsTheHandshake) {
  FakeHttpServer plain;
  setHttpTimeoutsForTests(2s, 2s);  // the plain server just waits for a request head
  auto reply = httpRequest(request("GET", "https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().duringBody);
  setHttpTimeoutsForTests(kHttpConnectTimeout, kHttpRequestTimeout);
}

// The sockets this process has open that a child it starts would inherit.
std::vector<std::string> inheritableSockets() {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return {"cannot list /proc/self/fd"};
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat st {};
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) found.push_back("fd " + std::to_string(fd));
  }
  ::closedir(dir);
  return found;
}

std::size_t openSockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++count;
  }
  return count;
}

// The shell and `ip` children of the agent must not hold the server connection open.
TEST_F(HttpClient, NoSocketOfTheClientIsInheritedByAChild) {
  std::vector<std::string> inheritable;
  std::size_t sockets = 0;
  server.setHandler([&](const RecordedRequest&) {
    // Runs while the request is in flight: the connection and libcurl's own sockets exist.
    inheritable = inheritableSockets();
    sockets = openSockets();
    return FakeReply::make(200);
  });
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first request" : "a new connection");
    ASSERT_TRUE(httpRequest(request("GET", server.url("/"))).has_value());
    EXPECT_EQ(inheritable, std::vector<std::string>{});
    EXPECT_GE(sockets, 3u);  // the server's two ends and the client's
    server.stop();
    server.start();
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Uploads over TLS to the fake server behind a TLS front, with only the test root trusted.
class TlsUpload : public SendToRestApi {
 protected:
  void SetUp() override {
    SendToRestApi::SetUp();
    ASSERT_NO_THROW(trustTestRootOnly());
    // A new connection, and so a new handshake, for every alarm.
    FakeReply reply = FakeReply::make(200, "ok");
    reply.closeAfter = true;
    server.setDefaultReply(reply);
    setEndpoint(front.url("/alarm"));
  }
  void TearDown() override {
    setClockForTests(0, 0);
    SendToRestApi::TearDown();
  }

  TlsFront front{server.port()};
};

TEST_F(TlsUpload, OnlyATrustedCertificateForTheServersNameCountsAsDelivered) {
  struct Case {
    TestCertificate shown;
    const char* reason;  // part of the error; none: delivered
  };
  const std::vector<Case> cases = {
      {TestCertificate::Good, nullptr},
      {TestCertificate::UnknownRoot, "SSL certificate problem: unable to get local issuer certificate"},
      {TestCertificate::WrongName, "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {TestCertificate::Good, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing_support::testPki().certificate(c.shown).filename().string());
    front.show(c.shown);
    const std::size_t before = server.requestCount();
    const std::string consoleBefore = consoleText();

    auto err = send();

    const std::string printed = consoleText().substr(consoleBefore.size());
    if (c.reason) {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->message.starts_with("Post \"" + front.url("/alarm") + "\": ")) << err->message;
      EXPECT_NE(err->message.find(c.reason), std::string::npos) << err->message;
      EXPECT_EQ(server.requestCount(), before);
      EXPECT_EQ(printed, sendingLines(front.url("/alarm")));
      EXPECT_EQ(takeUnsetClockNote(), std::nullopt);  // the clock is right here
    } else {
      EXPECT_EQ(err, std::nullopt);
      ASSERT_EQ(server.requestCount(), before + 1);
      EXPECT_EQ(server.requests().back().body, kAlarmBody);
      EXPECT_NE(printed.find("Response Status: 200 OK\n"), std::string::npos) << printed;
    }
  }
}

TEST_F(TlsUpload, ACertificateRefusedWhileTheClockReadsEarlierThanTheBuildSaysTheClockIsNotSet) {
  front.show(TestCertificate::UnknownRoot);
  constexpr std::time_t kBuilt = 1'800'000'000;  // 2027/01/15 08:00:00 UTC
  struct Case {
    const char* what;
    std::time_t now;
    std::time_t built;  // 0: this build's own time
    bool refused;       // the server refuses the connection instead
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"a board that booted in 1970", 86'400, kBuilt, false,
       "The system clock is probably not set: it reads 1970/01/02 00:00:00 UTC, earlier than this agent was built "
       "(2027/01/15 08:00:00 UTC); certificates cannot be checked until the time is synchronised"},
      {"this build's own time", 86'400, 0, false, std::nullopt},  // only the start is checked below
      {"a clock after the build", kBuilt + 1, kBuilt, false, std::nullopt},
      {"no certificate involved", 86'400, kBuilt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setClockForTests(c.now, c.built);
    if (c.refused) setEndpoint("https://127.0.0.1:1/alarm");
    ASSERT_TRUE(send().has_value());
    const std::optional<std::string> note = takeUnsetClockNote();
    if (c.built == 0) {
      ASSERT_TRUE(note.has_value());
      EXPECT_TRUE(note->starts_with("The system clock is probably not set: it reads 1970/01/02 00:00:00 UTC, "))
          << *note;
    } else {
      EXPECT_EQ(note, c.note);
    }
    EXPECT_EQ(takeUnsetClockNote(), std::nullopt);  // each note once
  }
}

// A proxy's own answer to CONNECT is never the server's reply.
TEST_F(TlsUpload, BehindAProxyOnlyTheServersOwnReplyCounts) {
  struct Case {
    const char* what;
    ConnectProxy::Mode mode;
    int status;           // the server's, through the tunnel
    const char* outcome;  // part of the error; none: delivered
  };
  const std::vector<Case> cases = {
      {"a proxy that opens the tunnel and hangs up", ConnectProxy::Mode::AcceptAndClose, 0, "SSL"},
      {"a proxy that cannot reach the server", ConnectProxy::Mode::BadGateway, 0, "502"},
      {"the server unavailable behind a working proxy", ConnectProxy::Mode::Tunnel, 503,
       "server unavailable: 503 Service Unavailable"},
      {"the server's answer through the tunnel", ConnectProxy::Mode::Tunnel, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectProxy proxy(c.mode);
    ScopedEnv env("https_proxy", proxy.url());
    if (c.status != 0) {
      FakeReply reply = FakeReply::make(c.status, "from the server");
      reply.closeAfter = true;
      server.enqueue(reply);
    }
    const std::size_t before = server.requestCount();
    const std::string consoleBefore = consoleText();

    auto err = send();

    const std::string printed = consoleText().substr(consoleBefore.size());
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(front.port())});
    EXPECT_EQ(printed.find("Connection established"), std::string::npos) << printed;
    if (c.outcome) {
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->message.find(c.outcome), std::string::npos) << err->message;
    } else {
      EXPECT_EQ(err, std::nullopt);
    }
    if (c.status == 0) {
      EXPECT_EQ(server.requestCount(), before);
      EXPECT_EQ(printed, sendingLines(front.url("/alarm")));
    } else {
      EXPECT_EQ(server.requestCount(), before + 1);
      EXPECT_NE(printed.find("Response Headers: map[Connection:[close] Content-Length:[15]]\n"), std::string::npos)
          << printed;
    }
  }
}

}  // namespace
