#include "rest_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "logging.hpp"
#include "support/config_edit.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "util/http_client.hpp"
#include "util/tcp.hpp"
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

TEST_F(SendToRestApi, AnyReplyCountsAsDeliveredAndIsPrintedAsReceived) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"server error", FakeReply::make(500, "fail"),
       "Response Headers: map[Content-Length:[4]]\nResponse Status: 500 Internal Server Error\nResponse Body: fail\n"},
      {"empty body", FakeReply::make(200),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 200 OK\nResponse Body: \n"},
      {"names grouped without regard to case, values in order",
       FakeReply::rawBytes("HTTP/1.1 404 Nope\r\nx-dup: 1\r\ncontent-type: text/plain\r\nX-DUP: 2\r\nX-Dup:  3 \r\n"
                           "Content-Length: 1\r\n\r\nz"),
       "Response Headers: map[Content-Length:[1] Content-Type:[text/plain] X-Dup:[1 2 3]]\n"
       "Response Status: 404 Nope\nResponse Body: z\n"},
      {"status line without reason", FakeReply::rawBytes("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 200 OK\nResponse Body: \n"},
      {"status line with a blank and no reason", FakeReply::rawBytes("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n"),
       "Response Headers: map[Content-Length:[0]]\nResponse Status: 503 Service Unavailable\nResponse Body: \n"},
      {"body read to the end of the stream",
       FakeReply::rawBytes("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nno length"),
       "Response Headers: map[Connection:[close]]\nResponse Status: 400 Bad Request\nResponse Body: no length\n"},
      {"chunked body",
       FakeReply::rawBytes(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"),
       "Response Headers: map[Transfer-Encoding:[chunked]]\nResponse Status: 200 OK\nResponse Body: abcde\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = consoleText();
    server.enqueue(c.reply);
    EXPECT_EQ(send(), std::nullopt);
    EXPECT_EQ(consoleText().substr(before.size()), sendingLines(server.url("/alarm")) + c.printed);
  }
  EXPECT_EQ(logText().find("ERROR"), std::string::npos);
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
    EXPECT_TRUE(reply.error().error.message.starts_with("Get \"" + c.url + "\": ")) << reply.error().error.message;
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

}  // namespace
