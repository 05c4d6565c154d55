// Readiness, the watchdog's keep-alives and the status line, sent to a notification
// socket of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "supervision.hpp"
#include "support/notify_listener.hpp"
#include "support/test_support.hpp"
#include "util/notify.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

TEST(WatchdogInterval, IsTheManagersValueOnlyWhenWellFormedAndMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {"30000000", nullptr, 30'000'000}, {"30000000", "", 30'000'000},
      {"30000000", "4242", 30'000'000},  {"30000000", "4243", std::nullopt},  // for another process (our parent)
      {"30000000", "42x", std::nullopt}, {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},       {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},     {"30s", nullptr, std::nullopt},
      {" 30", nullptr, std::nullopt},    {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("usec=") + (c.usec ? c.usec : "(unset)") + " pid=" + (c.pid ? c.pid : "(unset)"));
    std::optional<std::chrono::microseconds> got = watchdogInterval(c.usec, c.pid, 4242);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.expected);
    }
  }
}

TEST(NotifyTarget, TakesAnAbsolutePathOrAnAbstractNameAndRefusesOtherForms) {
  EXPECT_FALSE(openNotifyTarget("").value().has_value()) << "no variable: not supervised";
  for (const std::string& name :
       std::vector<std::string>{"relative/notify", "@", "/", "x", "/" + std::string(200, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(openNotifyTarget(name).has_value());
  }
}

TEST(NotifyTarget, DeliversOneDatagramToAPathAndToAnAbstractName) {
  ScopedWorkDir dir;
  NotifyListener listener(dir.path() / "notify");
  auto target = openNotifyTarget(listener.socketName());
  ASSERT_TRUE(target && *target);
  ASSERT_FALSE(sendNotification(target.value().value(), "READY=1\nSTATUS=one line"));
  ASSERT_TRUE(listener.waitUntil([](auto& all) { return !all.empty(); }, 2s));
  EXPECT_EQ(listener.messages().at(0).text, "READY=1\nSTATUS=one line");

  // An abstract name lives in the network namespace, not in the file system.
  const std::string abstractName = "kelvara-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, abstractName.data(), abstractName.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
            0);
  auto abstractTarget = openNotifyTarget("@" + abstractName);
  ASSERT_TRUE(abstractTarget && *abstractTarget);
  ASSERT_FALSE(sendNotification(abstractTarget.value().value(), "WATCHDOG=1"));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), "WATCHDOG=1");
}

TEST(FormatStatus, MakesOneLineOfTheFacts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using Phase = StatusFacts::Phase;
  using Upload = StatusFacts::Upload;
  auto facts = [](Phase phase, auto&& edit) {
    StatusFacts f;
    f.phase = phase;
    edit(f);
    return f;
  };
  std::string longKorean;
  for (int i = 0; i < 100; ++i) longKorean += "가";  // 3 bytes each
  struct Case {
    const char* name;
    StatusFacts facts;
    std::string expected;
  };
  const Case cases[] = {
      {"start", facts(Phase::Starting, [](StatusFacts&) {}), "Starting"},
      {"provisioning", facts(Phase::Provisioning, [](StatusFacts& f) { f.attempt = 2, f.attempts = 5; }),
       "Provisioning, attempt 2 of 5"},
      {"provisioning held by the configuration",
       facts(Phase::Provisioning,
             [](StatusFacts& f) {
               f.attempt = 1, f.attempts = 5;
               f.provisioningHeld = "unsupported protocol scheme \"htps\"";
               f.configWarnings = {"config.yaml:7: `rest_api_get_device`: ..."};
             }),
       "Provisioning held: unsupported protocol scheme \"htps\"; fix config.yaml, it is read again before each "
       "attempt; config.yaml: 1 warning"},
      {"connected with configuration warnings",
       facts(Phase::Connected,
             [](StatusFacts& f) {
               f.receiver = "h:1", f.configWarnings = {"a", "b"}, f.configWarningsLeftOut = 3;
             }),
       "Receiver link connected to h:1; alarms waiting: 0; config.yaml: 5 warnings"},
      {"dialling after a failed upload",
       facts(Phase::Dialling,
             [](StatusFacts& f) {
               f.receiver = "10.0.0.5:20000", f.attempt = 3, f.waiting = 4, f.lastUpload = Upload::Failed;
               f.lastUploadAt = 1765970000, f.uploadError = "Post \"http://srv/a\": Connection refused";
             }),
       "Receiver link dialling 10.0.0.5:20000, attempt 3; alarms waiting: 4; "
       "last upload error 2025/12/17 11:13:20: Post \"http://srv/a\": Connection refused"},
      {"connected after a delivery",
       facts(Phase::Connected,
             [](StatusFacts& f) {
               f.receiver = "10.0.0.5:20000", f.lastUpload = Upload::Delivered, f.lastUploadAt = 1765970000;
             }),
       "Receiver link connected to 10.0.0.5:20000; alarms waiting: 0; last alarm delivered 2025/12/17 11:13:20"},
      {"outside text made one line of valid UTF-8",
       facts(Phase::LinkDown, [](StatusFacts& f) { f.linkError = "bad\nframe\t\xff\xfe end"; }),
       "Receiver link down: bad\\x0Aframe\\x09\\xFF\\xFE end; alarms waiting: 0"},
      {"outside text cut between characters", facts(Phase::LinkDown, [&](StatusFacts& f) { f.linkError = longKorean; }),
       "Receiver link down: " + longKorean.substr(0, 198) + "... (" + std::to_string(longKorean.size()) +
           " bytes); alarms waiting: 0"},
      {"credentials in an error masked",
       facts(Phase::LinkDown, [](StatusFacts& f) { f.linkError = "proxy 'http://u:Pr#xy9@10.0.0.1:3128' refused"; }),
       "Receiver link down: proxy 'http://***@10.0.0.1:3128' refused; alarms waiting: 0"},
      {"stuck",
       facts(Phase::Connected,
             [](StatusFacts& f) { f.receiver = "h:1", f.stuckIn = "upload", f.stuckSince = 1765970000; }),
       "Stuck: upload not back since 2025/12/17 11:13:20; Receiver link connected to h:1; alarms waiting: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatStatus(c.facts), c.expected);
  }
}

// The supervision thread of this process, with the test's socket as NOTIFY_SOCKET.
class Supervision : public ::testing::Test {
 protected:
  using Clock = NotifyListener::Clock;

  void start(const char* watchdogUsec) {
    ::setenv("NOTIFY_SOCKET", listener.socketName().c_str(), 1);
    if (watchdogUsec) {
      ::setenv("WATCHDOG_USEC", watchdogUsec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    ::unsetenv("WATCHDOG_PID");
    startSupervision();
  }
  void TearDown() override {
    stopSupervisionForTests();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }

  ScopedWorkDir dir;
  NotifyListener listener{dir.path() / "notify"};
};

// A watchdog of 200 ms: keep-alives every 100 ms, and 200 ms of margin past a declared time.
constexpr const char* kWatchdogUsec = "200000";
constexpr auto kMargin = 200ms;

TEST_F(Supervision, KeepAlivesGoOnThroughDeclaredStepsFarLongerThanTheMargin) {
  start(kWatchdogUsec);
  const auto from = Clock::now();
  {
    BlockingStep wait("wait for a frame", 1500ms);
    {
      // A short step inside a long one gives the time back to the long one when it ends.
      BlockingStep inner("upload", 50ms);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1100ms);
  }
  const auto to = Clock::now();
  EXPECT_GE(listener.keepAlives().size(), 6u);
  EXPECT_LT(listener.longestKeepAliveGap(from, to), 450ms) << "a keep-alive every 100 ms was due";
  for (const std::string& s : listener.statuses()) EXPECT_EQ(s.find("Stuck"), std::string::npos) << s;
}

TEST_F(Supervision, KeepAlivesStopOnceTheMainThreadOverrunsAndComeBackWithIt) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> declared;  // none: busy between steps
    std::string stuckIn;
  };
  const Case cases[] = {
      {"a step that hangs past its declared time", 300ms, "hung step"},
      {"work between steps that never reaches the next step", std::nullopt, "work between blocking steps"},
  };
  start(kWatchdogUsec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { BlockingStep previous("previous step", 0ms); }  // back from a step just now
    const auto from = Clock::now();
    {
      std::optional<BlockingStep> step;
      if (c.declared) step.emplace("hung step", *c.declared);
      std::this_thread::sleep_for(2000ms);
      if (!c.declared) BlockingStep reachedAtLast("next step", 0ms);
    }
    const auto back = Clock::now();
    std::vector<Clock::time_point> during;
    for (auto t : listener.keepAlives())
      if (t > from && t < back) during.push_back(t);
    // Due at from + declared; stopped at the first tick past the margin (ticks 100 ms apart),
    // with a little room for a loaded machine (which may also delay the first tick past it).
    if (!during.empty()) {
      EXPECT_LT(during.back() - from, c.declared.value_or(0ms) + kMargin + 100ms + 300ms);
    }
    EXPECT_GT(listener.longestKeepAliveGap(from, back), 1000ms);
    std::optional<std::string> stuck = listener.waitForStatus("Stuck: " + c.stuckIn + " not back since ", 1s);
    EXPECT_TRUE(stuck) << ::testing::PrintToString(listener.statuses());

    // Back in time for the manager: keep-alives resume and the status says so.
    ASSERT_TRUE(listener.waitUntil(
        [&](auto&) {
          auto all = listener.keepAlives();
          return !all.empty() && all.back() > back;
        },
        1s));
    ASSERT_TRUE(listener.waitUntil(
        [&](auto&) {
          auto s = listener.statuses();
          return !s.empty() && s.back().find("Stuck") == std::string::npos;
        },
        1s))
        << ::testing::PrintToString(listener.statuses());
  }
}

TEST_F(Supervision, ReadinessAndStatusAreSentAsTheyHappenAndABurstOnlyItsLatestLine) {
  start(nullptr);  // status without a watchdog
  notifyReady();
  ASSERT_TRUE(listener.waitUntil([](auto& all) { return !all.empty(); }, 2s));
  EXPECT_EQ(listener.messages().at(0).text, "READY=1");

  reportProvisioning(1, 5);
  EXPECT_TRUE(listener.waitForStatus("Provisioning, attempt 1 of 5", 2s));
  reportDialling("10.0.0.5:20000", 2);
  EXPECT_TRUE(listener.waitForStatus("Receiver link dialling 10.0.0.5:20000, attempt 2; alarms waiting: 0", 2s));
  reportConnected("10.0.0.5:20000");
  ASSERT_TRUE(listener.waitForStatus("Receiver link connected to 10.0.0.5:20000; alarms waiting: 0", 2s));

  // A burst: thousands of changes, a handful of lines, the last one current.
  const std::size_t before = listener.statuses().size();
  const auto burstStart = Clock::now();
  for (std::size_t i = 1; i <= 50'000; ++i) reportAlarmsWaiting(i % 1000);
  reportAlarmsWaiting(7);
  reportUploadError("Post \"http://srv/alarm\": Connection refused");
  const auto burst = Clock::now() - burstStart;
  ASSERT_TRUE(listener.waitForStatus("alarms waiting: 7; last upload error ", 2s))
      << ::testing::PrintToString(listener.statuses());
  const std::size_t sent = listener.statuses().size() - before;
  EXPECT_LE(sent, static_cast<std::size_t>(burst / 250ms) + 3);
  EXPECT_TRUE(listener.statuses().back().ends_with(": Post \"http://srv/alarm\": Connection refused"));

  reportDelivered();
  EXPECT_TRUE(listener.waitForStatus("alarms waiting: 7; last alarm delivered ", 2s));
  // Nothing changed: nothing sent.
  const std::size_t settled = listener.statuses().size();
  reportConnected("10.0.0.5:20000");
  reportAlarmsWaiting(7);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listener.statuses().size(), settled);
}

TEST_F(Supervision, NothingIsSentWithoutTheVariableAndABadOneIsReported) {
  struct Case {
    const char* name;
    std::optional<std::string> socket;
    std::string console;
  };
  const Case cases[] = {
      {"no NOTIFY_SOCKET", std::nullopt, ""},
      {"a relative name", "relative/notify",
       "ERROR: Service manager notification disabled: notification socket \"relative/notify\": not an absolute path or "
       "@name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<StdoutCapture>();
    if (c.socket) {
      ::setenv("NOTIFY_SOCKET", c.socket->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    ::setenv("WATCHDOG_USEC", kWatchdogUsec, 1);
    startSupervision();
    notifyReady();
    reportProvisioning(1, 5);
    {
      BlockingStep step("upload", 10ms);
      std::this_thread::sleep_for(600ms);
    }
    stopSupervisionForTests();
    const std::string console = out->text();
    out.reset();
    EXPECT_TRUE(listener.messages().empty());
    EXPECT_EQ(console, c.console);
  }
}

}  // namespace
