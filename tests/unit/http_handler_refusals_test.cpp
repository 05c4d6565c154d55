// Refusals on the phone endpoint cost the board little whoever sends them: their log
// lines are rate-limited per kind with outside text cut and escaped, and the counts
// stay on the status page.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "http_handler.hpp"
#include "http_server.hpp"
#include "logging.hpp"
#include "refusal_log.hpp"
#include "status_page.hpp"
#include "support/net_namespace.hpp"
#include "support/test_support.hpp"
#include "util/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::localStep;
using testing_support::NetNamespace;
using testing_support::readFile;
using testing_support::ScopedWorkDir;
using testing_support::StdoutCapture;
using testing_support::writeFile;

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string summary(std::uint64_t n, RefusalKind kind) {
  return "Phone endpoint: " + std::to_string(n) + " more refused requests not logged (" +
         std::string(refusalKindText(kind)) + ")";
}

TEST(RefusalLimiter, LogsAFewAWindowPerKindThenOneSummaryAWindow) {
  RefusalLimiter limiter;
  const Clock::time_point t0{};
  auto refuse = [&](RefusalKind kind, Clock::time_point at) { return admitRefusal(limiter, kind, "line", at); };
  using Lines = std::vector<std::string>;

  for (unsigned i = 0; i < kRefusalLinesPerWindow; ++i)
    EXPECT_EQ(refuse(RefusalKind::OutsideNetwork, t0 + i * 1ms), Lines{"line"});
  EXPECT_EQ(refuse(RefusalKind::OutsideNetwork, t0 + 1s), Lines{});
  // Each kind has its own budget.
  EXPECT_EQ(refuse(RefusalKind::CrossSite, t0 + 2s), Lines{"line"});
  EXPECT_EQ(refuse(RefusalKind::OutsideNetwork, t0 + kRefusalWindow - 1s), Lines{});
  EXPECT_EQ(nextRefusalSummary(limiter), t0 + kRefusalWindow);  // only the kind with lines held back

  // The flood stopped: the summary comes when the window is over, once.
  EXPECT_EQ(dueRefusalSummaries(limiter, t0 + kRefusalWindow - 1ms), Lines{});
  EXPECT_EQ(dueRefusalSummaries(limiter, t0 + kRefusalWindow), Lines{summary(2, RefusalKind::OutsideNetwork)});
  EXPECT_EQ(dueRefusalSummaries(limiter, t0 + 2 * kRefusalWindow), Lines{});
  EXPECT_EQ(nextRefusalSummary(limiter), std::nullopt);
  // A fresh window logs again.
  EXPECT_EQ(refuse(RefusalKind::OutsideNetwork, t0 + kRefusalWindow + 1s), Lines{"line"});

  // A summary nobody flushed comes before the first line of the next window.
  RefusalLimiter other;
  for (unsigned i = 0; i <= kRefusalLinesPerWindow; ++i) admitRefusal(other, RefusalKind::WrongHost, "x", t0);
  EXPECT_EQ(admitRefusal(other, RefusalKind::WrongHost, "y", t0 + 2 * kRefusalWindow),
            (Lines{summary(1, RefusalKind::WrongHost), "y"}));

  EXPECT_EQ(limiter.counts.refused, (std::array<std::uint64_t, kRefusalKinds>{kRefusalLinesPerWindow + 3, 1, 0}));
  EXPECT_EQ(limiter.counts.notLogged, (std::array<std::uint64_t, kRefusalKinds>{2, 0, 0}));
}

// Ten windows of a steady flood, every 100 ms, flushed as the server's thread does: no
// window holds more than its lines and a summary, and every refusal is counted.
TEST(RefusalLimiter, ASteadyFloodIsBoundedEveryWindowAndFullyCounted) {
  RefusalLimiter limiter;
  const Clock::time_point t0{};
  std::vector<Clock::time_point> lineTimes;
  std::uint64_t summarised = 0;
  auto take = [&](const std::vector<std::string>& lines, Clock::time_point at) {
    for (const std::string& l : lines) {
      lineTimes.push_back(at);
      if (l.find("more refused requests not logged") != std::string::npos) summarised += std::stoull(l.substr(16));
    }
  };
  const auto end = t0 + 10 * kRefusalWindow;
  for (auto t = t0; t < end; t += 100ms) {
    if (auto due = nextRefusalSummary(limiter); due && *due <= t) take(dueRefusalSummaries(limiter, t), t);
    take(admitRefusal(limiter, RefusalKind::OutsideNetwork, "line", t), t);
  }
  take(dueRefusalSummaries(limiter, end + kRefusalWindow), end + kRefusalWindow);
  for (auto from = t0; from < end; from += kRefusalWindow) {
    const auto n = std::count_if(lineTimes.begin(), lineTimes.end(),
                                 [&](auto t) { return t >= from && t < from + kRefusalWindow; });
    EXPECT_LE(n, kRefusalLinesPerWindow + 1);
    EXPECT_GE(n, kRefusalLinesPerWindow);
  }
  EXPECT_EQ(limiter.counts.refused[0], 60'000u);  // 10 windows of 6000
  EXPECT_EQ(limiter.counts.notLogged[0], summarised);
  EXPECT_EQ(limiter.counts.refused[0] - limiter.counts.notLogged[0], 10u * kRefusalLinesPerWindow);
}

TEST(LogSafe, EscapesWhatCouldForgeALineAndCutsLongText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string korean = "\xEA\xB2\xBD\xEB\xB3\xB4";  // two syllables, kept as they are
  const std::vector<Case> cases = {
      {"http://evil.example", "http://evil.example"},
      {"a\r\n2026/12/17 09:00:00 INFO: forged", "a\\x0D\\x0A2026/12/17 09:00:00 INFO: forged"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"C1 \xC2\x85 and bad \xFF\xC3", "C1 \\xC2\\x85 and bad \\xFF\\xC3"},
      {"back\\x0A", "back\\x0A"},
      {korean, korean},
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "... (201 bytes)"},
      // An escape is never split by the cut.
      {std::string(198, 'a') + "\n", std::string(198, 'a') + "... (199 bytes)"},
      {std::string(10000, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\\x0A";
         return s + "... (10000 bytes)";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(logSafe(c.in), c.out);
  }
}

// The real road: requests refused by serveRequest, logged to a real log file.
class RefusalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("config.yaml",
              "call_no: 010-0000-0000\nserver_address: 127.0.0.1:20000\nrest_api_endpoint: http://127.0.0.1:8080/a\n");
    ASSERT_EQ(loadConfig(), std::nullopt);
    resetLoggerForTests();
    resetRefusalsForTests();
    ASSERT_EQ(initLogger("kelvara.log"), std::nullopt);
  }
  void TearDown() override {
    resetLoggerForTests();
    resetRefusalsForTests();
  }
  ScopedWorkDir dir_;
};

TEST_F(RefusalLog, AFloodLeavesAFewLinesOfEachKindAndTheCountsOnTheStatusPage) {
  StdoutCapture console;
  const std::string longOrigin = "http://" + std::string(50'000, 'x') + "\r\nINFO: forged";
  for (int i = 0; i < 500; ++i) {
    IncomingRequest outside{"POST", "/update-phone", {{"Host", "203.0.113.1:5119"}}, "phone_number=010-1111-2222"};
    outside.peer = parseIPAddress("203.0.113.9");
    EXPECT_EQ(serveRequest(outside).status, 403u);
    IncomingRequest crossSite{"POST", "/update-phone", {{"Host", "127.0.0.1:5119"}, {"Origin", longOrigin}}, ""};
    crossSite.peer = parseIPAddress("127.0.0.1");
    EXPECT_EQ(serveRequest(crossSite).status, 403u);
  }
  const std::string log = readFile("kelvara.log");
  EXPECT_EQ(countOf(log, "\n"), 2 * kRefusalLinesPerWindow);
  EXPECT_EQ(countOf(log, "refused a request from 203.0.113.9: not on the board's network\n"), kRefusalLinesPerWindow);
  EXPECT_EQ(countOf(log, "refused a cross-site request from 127.0.0.1 (Origin: http://xxx"), kRefusalLinesPerWindow);
  EXPECT_EQ(countOf(log, "... (50029 bytes))\n"), kRefusalLinesPerWindow);
  EXPECT_EQ(log.find("forged"), std::string::npos);
  EXPECT_LT(log.size(), 2 * kRefusalLinesPerWindow * 300);

  const auto json = nlohmann::json::parse(renderStatusJson(currentStatus()));
  EXPECT_EQ(json["refused"], nlohmann::json::parse(R"({"not_on_network":{"refused":500,"not_logged":490},)"
                                                   R"("cross_site":{"refused":500,"not_logged":490},)"
                                                   R"("wrong_host":{"refused":0,"not_logged":0}})"));
  const std::string page = renderStatusHtml(currentStatus());
  EXPECT_NE(page.find("<dt>Refused requests</dt><dd>500 not on the board&#39;s network (490 not logged); 500 "
                      "cross-site (490 not logged)</dd>"),
            std::string::npos);
}

// The board's LAN (a veth of the test's own) is 10.20.30.40/24. Beside the installer (10.20.30.77) sit 64
// addresses of another subnet (192.0.2.0/24, reached on the same wire but not the
// board's network), each opening as many silent connections as the server lets one
// address hold: 512 in all, eight times the server's slots. Each is closed as it is
// accepted, so the installer is answered well inside one request deadline, which is
// what a slot taken by a silent outsider would cost.
TEST_F(RefusalLog, SilentOutsidersTakeNoSlotFromTheInstaller) {
  ASSERT_TRUE(testing_support::insideTestNamespace()) << "run through scripts/in-test-namespace";
  auto server = listenAndServe(kHTTPPort);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  NetNamespace wire;
  ASSERT_TRUE(wire.ready());
  std::string batch = "addr add 10.20.30.77/24 dev wire0\n";
  for (int a = 1; a <= 64; ++a) batch += fmt::format("addr add 192.0.2.{}/24 dev wire0\n", a);
  testing_support::writeFile("wire.batch", batch);
  ASSERT_EQ(testing_support::runAll({
                localStep({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "wire0", "netns", wire.pid()}),
                localStep({"ip", "addr", "add", "10.20.30.40/24", "dev", "lan0"}),
                localStep({"ip", "link", "set", "lan0", "up"}),
                localStep({"ip", "route", "add", "192.0.2.0/24", "dev", "lan0"}),
                wire.step({"ip", "-batch", (dir_.path() / "wire.batch").string()}),
                wire.step({"ip", "link", "set", "wire0", "up"}),
            }),
            "");

  StdoutCapture console;
  std::vector<Fd> silent;
  ASSERT_TRUE(wire.inside([&] {
    for (int a = 1; a <= 64; ++a) {
      for (unsigned i = 0; i < kMaxConnectionsPerIP; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, fmt::format("192.0.2.{}", a).c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kHTTPPort);
        ::inet_pton(AF_INET, "10.20.30.40", &to.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        // Refused or not, the connection is what the test holds.
        (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        silent.push_back(std::move(fd));
      }
    }
  }));
  ASSERT_EQ(silent.size(), 64u * kMaxConnectionsPerIP);

  const auto deadline = std::to_string(kRequestDeadlineSeconds / 2);
  ProgramRun installer = wire.run({"curl", "-s", "--max-time", deadline, "--interface", "10.20.30.77", "-d",
                                   "phone_number=010-5555-6666", "http://10.20.30.40:5119/update-phone"});
  EXPECT_FALSE(installer.error.has_value()) << installer.output;
  EXPECT_EQ(installer.output, "Phone number updated successfully to 010-5555-6666");

  // Every outsider was closed unanswered, none left waiting for a deadline.
  std::size_t closed = 0;
  for (const Fd& fd : silent) {
    char byte = 0;
    if (waitReadable(fd.get(), Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds / 2)) &&
        ::recv(fd.get(), &byte, 1, 0) <= 0) {
      ++closed;
    }
  }
  EXPECT_EQ(closed, silent.size());
  EXPECT_GE(refusalCounts().refused[0], silent.size());
  const std::string log = readFile("kelvara.log");
  EXPECT_EQ(countOf(log, "ERROR: Phone endpoint: refused a connection from 192.0.2."), kRefusalLinesPerWindow) << log;
}

// Every link has its fe80::/64, a modem's point-to-point link too: a link-local peer
// is on the board's network only through the interface it came in on.
TEST(SenderCheck, ALinkLocalPeerCountsOnlyOnItsOwnInterface) {
  auto ip = [](std::string_view text) {
    auto a = parseIPAddress(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IPAddress{});
  };
  const InterfaceAddress lan = {ip("fe80::10%2"), ip("ffff:ffff:ffff:ffff::"), false};
  const InterfaceAddress lanGlobal = {ip("2001:db8:1::10"), ip("ffff:ffff:ffff:ffff::"), false};
  const InterfaceAddress wifi = {ip("fe80::30%3"), ip("ffff:ffff:ffff:ffff::"), false};
  const InterfaceAddress modem = {ip("fe80::1%5"), ip("ffff:ffff:ffff:ffff::"), true};
  const std::vector<InterfaceAddress> board = {lan, lanGlobal, wifi, modem};
  struct Case {
    const char* peer;
    bool admitted;
    std::vector<InterfaceAddress> interfaces;
  };
  const std::vector<Case> cases = {
      {"fe80::2%2", true, board},
      {"fe80::2%3", true, board},
      {"fe80::2%5", false, board},  // the modem's far end
      {"fe80::2%5", false, {modem}},
      {"fe80::2%2", false, {wifi, modem}},  // that link has no address of the board's
      {"fe80::2%7", false, board},          // no such interface
      {"fe80::2", false, board},            // no interface known: never admitted
      {"fe80:0:0:1::2%2", false, board},    // link-local, outside fe80::/64
      {"febf::2%2", false, board},
      {"2001:db8:1::99", true, board},  // a global address has no scope
      {"2001:db8:1::99", true, {lanGlobal, modem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(isOnBoardNetwork(ip(c.peer), c.interfaces), c.admitted);
  }

  EXPECT_EQ(ip("fe80::2%5").scope, 5u);
  EXPECT_EQ(formatIPAddress(ip("fe80::2%5")), "fe80::2%5");
  EXPECT_EQ(formatIPAddress(ip("2001:db8::2")), "2001:db8::2");
  for (const char* bad : {"fe80::2%", "fe80::2%eth0", "fe80::2%-1", "fe80::2%99999999999", "2001:db8::2%3",
                          "192.0.2.1%3", "::ffff:192.0.2.1%3"}) {
    EXPECT_EQ(parseIPAddress(bad), std::nullopt) << bad;
  }

  // From a socket: the scope id is kept for a link-local peer only.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_scope_id = 5;
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::2", &sa.sin6_addr), 1);
  EXPECT_EQ(ipAddressOf(reinterpret_cast<const sockaddr*>(&sa)), ip("fe80::2%5"));
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::2", &sa.sin6_addr), 1);
  EXPECT_EQ(ipAddressOf(reinterpret_cast<const sockaddr*>(&sa)), ip("2001:db8::2"));
}

// The scope of an accepted peer and that of the board's own link-local address come
// from different places (the socket, getifaddrs): over a real link they agree.
TEST_F(RefusalLog, ALinkLocalPeerOnTheBoardsLinkIsServed) {
  ASSERT_TRUE(testing_support::insideTestNamespace()) << "run through scripts/in-test-namespace";
  auto server = listenAndServe(kHTTPPort);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  NetNamespace wire;
  ASSERT_TRUE(wire.ready());
  ASSERT_EQ(testing_support::runAll({
                localStep({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "wire0", "netns", wire.pid()}),
                localStep({"ip", "addr", "add", "fe80::1/64", "dev", "lan0", "nodad"}),
                localStep({"ip", "link", "set", "lan0", "up"}),
                wire.step({"ip", "addr", "add", "fe80::2/64", "dev", "wire0", "nodad"}),
                wire.step({"ip", "link", "set", "wire0", "up"}),
            }),
            "");
  ProgramRun installer;
  {
    StdoutCapture console;
    installer = wire.run({"curl", "-s", "-g", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                          "http://[fe80::1%25wire0]:5119/status.json"});
  }
  EXPECT_EQ(installer.output, "200");
  EXPECT_EQ(refusalCounts().refused[0], 0u) << readFile("kelvara.log");
}

}  // namespace
