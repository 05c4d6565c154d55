// The receiver link: framing, deadlines, connection attempts and the indicator.
#include "client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "supervision.hpp"
#include "support/config_edit.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_receiver.hpp"
#include "support/notify_listener.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"
#include "util/http_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct LinkRun {
  std::string console;
  std::string error;
  double seconds = 0;
};

struct LinkOptions {
  int readTimeout = 5;
  std::string listenHost = "127.0.0.1";
  // How the agent names the receiver; by default the receiver's own address.
  std::function<std::string(const FakeReceiver&)> address = [](const FakeReceiver& r) { return r.address(); };
  std::string restApiEndpoint = "http://127.0.0.1:9/unused";
  bool gpioFiles = true;  // with them the indicator writes succeed silently
};

// Runs one receiver link against a fake receiver playing `script`.
LinkRun runLink(FakeReceiver::Script script, const LinkOptions& options = {}) {
  if (options.gpioFiles) {
    createGpioFiles();
  } else if (insideTestNamespace()) {
    std::filesystem::remove_all("/sys/class/gpio");  // what a test before this one made
  }
  FakeReceiver receiver(std::move(script), 0, options.listenHost);
  editConfig([&](Config& c) {
    c = Config{};
    c.ServerAddress = options.address(receiver);
    c.MaxRetries = 1;
    c.ReadTimeout = options.readTimeout;
    c.RestAPIEndpoint = options.restApiEndpoint;
  });
  StdoutCapture capture;
  auto start = std::chrono::steady_clock::now();
  Error err = runClient();
  LinkRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.console = capture.text();
  run.error = err.message;
  return run;
}

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

TEST(ReceiverLink, FramesAreReadByLengthByteAndPrinted) {
  struct Case {
    const char* name;
    FakeReceiver::Script script;
    std::string expectedConsole;
    std::string expectedError;
  };
  std::vector<Case> cases = {
      {"filler bytes print nothing; a one-byte frame has an empty body",
       [](ReceiverConnection& c) {
         c.send(bytesOf({0, 0, 0, 1}));
       },
       "Connected to server\nReceived size: 1\nReceived data: []\nReceived size: 0\nData: [1]\n",
       "deserialization error: "},
      {"a body that arrives in pieces is read whole",
       [](ReceiverConnection& c) {
         c.send(bytesOf({5, 9}));
         c.pause(200ms);
         c.send(bytesOf({8}));
         c.pause(200ms);
         c.send(bytesOf({7, 6}));
       },
       "Received size: 5\nReceived data: [9 8 7 6]\nReceived size: 4\nData: [5 9 8 7 6]\n", "deserialization error: "},
      {"the stream ends between frames", [](ReceiverConnection& c) { c.close(); }, "Connected to server\n",
       "error reading size: EOF"},
      {"the stream ends right after the length byte",
       [](ReceiverConnection& c) {
         c.send(bytesOf({3}));
         c.close();
       },
       "Received size: 3\n", "error reading data: EOF"},
      {"the stream ends inside a body",
       [](ReceiverConnection& c) {
         c.send(bytesOf({3, 1}));
         c.close();
       },
       "Received size: 3\n", "error reading data: unexpected EOF"},
      {"a reset between frames", [](ReceiverConnection& c) { c.reset(); }, "Connected to server\n",
       "error reading size: read: Connection reset by peer"},
      {"a reset inside a body",
       [](ReceiverConnection& c) {
         c.send(bytesOf({9, 1, 2}));
         c.pause(100ms);
         c.reset();
       },
       "Received size: 9\n", "error reading data: read: Connection reset by peer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LinkRun run = runLink(tc.script);
    EXPECT_NE(run.console.find(tc.expectedConsole), std::string::npos) << run.console;
    EXPECT_EQ(run.error.rfind(tc.expectedError, 0), 0u) << run.error;
  }
}

TEST(ReceiverLink, DeadlineCoversLengthByteAndBodyAndIsRenewedPerFrame) {
  // Nothing at all: the link ends after the read timeout.
  LinkRun silent = runLink([](ReceiverConnection&) {}, {.readTimeout = 1});
  EXPECT_EQ(silent.error, "error reading size: read: i/o timeout");
  EXPECT_GE(silent.seconds, 0.9);
  EXPECT_LT(silent.seconds, 5);

  // A body that is still incomplete when the frame's deadline passes.
  LinkRun slowBody = runLink(
      [](ReceiverConnection& c) {
        c.send(bytesOf({4, 1}));
        c.pause(1500ms);
        c.send(bytesOf({2, 3}));
      },
      {.readTimeout = 1});
  EXPECT_EQ(slowBody.error, "error reading data: read: i/o timeout");

  // Filler bytes more often than the timeout keep the link up well past it.
  LinkRun kept = runLink(
      [](ReceiverConnection& c) {
        for (int i = 0; i < 8; ++i) {
          c.send(bytesOf({0}));
          c.pause(300ms);
        }
        c.close();
      },
      {.readTimeout = 1});
  EXPECT_EQ(kept.error, "error reading size: EOF");
  EXPECT_GE(kept.seconds, 2.0);
}

TEST(ReceiverLink, ReadTimeoutOfZeroFailsAtOnceEvenWithBytesWaiting) {
  LinkRun run = runLink([](ReceiverConnection& c) { c.send(bytesOf({1})); }, {.readTimeout = 0});
  EXPECT_EQ(run.error, "error reading size: read: i/o timeout");
  EXPECT_EQ(run.console.find("Received size"), std::string::npos);
}

TEST(ReceiverLink, LongestFrameIsReadWhole) {
  FakeHttpServer server;
  Bytes frame(255, 0x41);
  frame[0] = 255;
  frame[1] = 0;  // type
  LinkRun run = runLink(
      [&](ReceiverConnection& c) {
        c.send(frame);
        c.close();
      },
      {.restApiEndpoint = server.url("/alarm")});
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_NE(run.console.find("Received size: 255\n"), std::string::npos);
  EXPECT_NE(run.console.find("Received size: 254\n"), std::string::npos);
  Bytes body(frame.begin() + 1, frame.end());
  std::string list = "[";
  for (size_t i = 0; i < body.size(); ++i) list += (i ? " " : "") + std::to_string(body[i]);
  EXPECT_NE(run.console.find("Received data: " + list + "]\n"), std::string::npos);
}

TEST(ReceiverLink, ABurstOfFramesInOneSendIsRelayedWholeAndInOrder) {
  // 20 longest frames are more than the reader's buffer holds, so one frame straddles
  // two reads; each frame's first address byte tells them apart.
  FakeHttpServer server;
  constexpr int kFrames = 20;
  Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    Bytes frame(255, 0);
    frame[0] = 255;
    frame[9] = static_cast<std::uint8_t>(i);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  LinkRun run = runLink(
      [&](ReceiverConnection& c) {
        c.send(burst);
        c.close();
      },
      {.restApiEndpoint = server.url("/alarm")});
  EXPECT_EQ(run.error, "error reading size: EOF");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NE(requests[i].body.find("addr=" + std::to_string(i) + "0-0-000-0&"), std::string::npos) << requests[i].body;
  }
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(ReceiverLink, AddressFormsIPv6LiteralAndEmptyHost) {
  auto closeAtOnce = [](ReceiverConnection& c) { c.close(); };
  LinkRun v6 = runLink(closeAtOnce, {.listenHost = "::1"});
  EXPECT_NE(v6.console.find("Connected to server"), std::string::npos) << v6.error;
  EXPECT_EQ(v6.error, "error reading size: EOF");

  // ":port" dials this machine.
  LinkRun emptyHost =
      runLink(closeAtOnce, {.address = [](const FakeReceiver& r) { return ":" + std::to_string(r.port()); }});
  EXPECT_NE(emptyHost.console.find("Connected to server"), std::string::npos) << emptyHost.error;
  EXPECT_EQ(emptyHost.error, "error reading size: EOF");
}

TEST(ReceiverLink, ConnectionAttemptsPauseAfterEveryFailureAndCountTheAttemptsMade) {
  struct Case {
    int maxRetries;
    int expectedAttempts;
  };
  for (Case tc : {Case{3, 3}, Case{0, 1}, Case{-2, 1}}) {
    SCOPED_TRACE(tc.maxRetries);
    editConfig([&](Config& c) {
      c = Config{};
      c.ServerAddress = "127.0.0.1:9";  // nothing listens in the test namespace
      c.MaxRetries = tc.maxRetries;
      c.ReconnectInterval = 1;
    });
    StdoutCapture capture;
    auto start = std::chrono::steady_clock::now();
    Error err = runClient();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(err.message, "failed to connect after " + std::to_string(tc.expectedAttempts) + " attempts");
    std::string out = capture.text();
    for (int i = 1; i <= tc.expectedAttempts; ++i) {
      EXPECT_NE(out.find("Connection attempt " + std::to_string(i) + " failed: dial tcp 127.0.0.1:9: "),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(countOf(out, "Connection attempt"), tc.expectedAttempts);
    EXPECT_GE(seconds, tc.expectedAttempts * 0.95);  // a pause after every attempt, the last one included
  }
}

TEST(ReceiverLink, IndicatorIsOnForTheLifeOfTheLinkAndOffOnceAfter) {
  createGpioFiles();
  std::string duringLink;
  LinkRun run = runLink([&](ReceiverConnection& c) {
    waitUntil([] { return gpioValue(270) == "1\n"; });
    duringLink = gpioValue(270);
    c.close();
  });
  EXPECT_EQ(duringLink, "1\n");
  EXPECT_EQ(gpioValue(270), "0\n");
  EXPECT_EQ(run.console.find("GPIO"), std::string::npos) << run.console;
}

TEST(ReceiverLink, IndicatorFailuresArePrintedAndTheLinkGoesOn) {
  // No GPIO files in this namespace: both writes fail, the link still runs.
  LinkRun run = runLink([](ReceiverConnection& c) { c.close(); }, {.gpioFiles = false});
  EXPECT_NE(run.console.find("Connected to server\nGPIO 270 설정 실패: exit status "), std::string::npos)
      << run.console;
  EXPECT_NE(run.console.find("GPIO 270 리셋 실패: exit status "), std::string::npos);
  EXPECT_EQ(run.error, "error reading size: EOF");
}

// The link with the alarm queue open in a fresh working directory; the management
// server starts out down (refusing connections).
// Scripts check with EXPECT and carry on, so a failure ends the link instead of hanging it.
class QueuedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    createGpioFiles();
    server.stop();
  }
  void TearDown() override { closeAlarmQueueForTests(); }

  // Runs one link against `script` with a read timeout of one second, posting to
  // `endpoint` (the fake server's /alarm if none is given).
  Error run(FakeReceiver::Script script, std::string endpoint = {}) {
    FakeReceiver receiver(std::move(script));
    editConfig([&](Config& c) {
      c = Config{};
      c.ServerAddress = receiver.address();
      c.MaxRetries = 1;
      c.ReadTimeout = 1;
      c.ReconnectInterval = 1;
      c.RestAPIEndpoint = endpoint.empty() ? server.url("/alarm") : endpoint;
    });
    return runClient();
  }

  // Address byte 0 tells the frames apart: it is the first digit of the form's "addr".
  static Bytes frame(int n) {
    Bytes f(64, 0);
    f[0] = 64;
    f[9] = static_cast<std::uint8_t>(n);
    return f;
  }
  std::vector<int> posted() const {
    std::vector<int> out;
    for (auto& r : server.requests()) out.push_back(r.body[5] - '0');
    return out;
  }

  ScopedWorkDir dir;
  FakeHttpServer server;
  StdoutCapture capture;
};

TEST_F(QueuedLink, FramesThatArriveWhileAPostWaitsAreReadAheadAndTheSilenceDoesNotEndTheLink) {
  openAlarmQueue();
  std::string consoleBeforeServer;
  Error err = run([&](ReceiverConnection& c) {
    c.send(frame(1));
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 1; }));
    c.send(frame(2));
    c.send(frame(3));
    // Read while the first post waits: their lines come before any reply.
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Received data: ") == 3; }));
    // Longer than the read timeout: nothing ends the link while alarms are queued.
    c.pause(1500ms);
    consoleBeforeServer = capture.text();
    server.start();
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 3; }));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(countOf(consoleBeforeServer, "Response Status"), 0);
  // Each frame's decoded "Data:" line comes when it is posted, not when it is read.
  EXPECT_EQ(countOf(consoleBeforeServer, "Data: [64 0"), 1) << consoleBeforeServer;
  EXPECT_EQ(countOf(capture.text(), "Response Status: 200 OK\n"), 3);
}

// A server that says it is unavailable has not taken the alarm: the same alarm goes again
// after the pause, before the next, and the link stays up meanwhile.
TEST_F(QueuedLink, AnAlarmRefusedAsUnavailableIsPostedAgainBeforeTheNext) {
  openAlarmQueue();
  server.start();
  server.enqueue(FakeReply::make(503, "maintenance"));
  server.enqueue(FakeReply::make(429));
  Error err = run([&](ReceiverConnection& c) {
    c.send(frame(1));
    c.send(frame(2));
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 4; }, 10s));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 1, 1, 2}));
  const std::string console = capture.text();
  // The outage is logged once, as it starts, with the reply's status as the reason.
  const std::string refused = "Post \"" + server.url("/alarm") + "\": server unavailable: 503 Service Unavailable";
  EXPECT_NE(
      console.find("Response Body: maintenance\nError: REST API error: " + refused +
                   "\nERROR: Management server not taking alarms: " + refused + "; they wait and are posted again\n"),
      std::string::npos)
      << console;
  EXPECT_EQ(countOf(console, "ERROR: Management server not taking alarms: "), 1);
  EXPECT_EQ(countOf(console, "Management server takes alarms again after "), 1);
  EXPECT_EQ(countOf(console, "Error: REST API error: "), 2);
  EXPECT_EQ(countOf(console, "Connected to server\n"), 1);
}

// Once the server shows a good certificate, every alarm arrives, in order, once; before,
// each refusal is printed with libcurl's reason and, with the clock in 1970, a note on it.
TEST_F(QueuedLink, AlarmsRefusedByTheCertificateCheckArriveOnceTheCertificateIsGood) {
  ASSERT_NO_THROW(trustTestRootOnly());
  openAlarmQueue();
  server.start();
  TlsFront front(server.port(), TestCertificate::UnknownRoot);
  setClockForTests(86'400, 0);
  Error err = run(
      [&](ReceiverConnection& c) {
        for (int n = 1; n <= 3; ++n) c.send(frame(n));
        EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 2; }, 10s));
        setClockForTests(0, 0);
        front.show(TestCertificate::Good);
        EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 3; }, 10s));
        c.close();
      },
      front.url("/alarm"));
  setClockForTests(0, 0);

  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3}));
  EXPECT_GE(front.failedHandshakes(), 2);
  const std::string console = capture.text();
  EXPECT_NE(console.find("unable to get local issuer certificate\nERROR: The system clock is probably not set: it "
                         "reads 1970/01/02 00:00:00 UTC, earlier than this agent was built"),
            std::string::npos)
      << console;
}

TEST_F(QueuedLink, WhatAnEndedLinkLeftQueuedIsPostedBeforeTheNextFrames) {
  openAlarmQueue();
  // The receiver sends three frames and hangs up while the server is down.
  Error first = run([&](ReceiverConnection& c) {
    c.send(frame(1));
    c.send(frame(2));
    c.send(frame(3));
    waitUntil([&] { return countOf(capture.text(), "Received data: ") == 3; });
    c.close();
  });
  EXPECT_EQ(first.message, "error reading size: EOF");
  EXPECT_EQ(gpioValue(270), "0\n");  // the indicator follows the link, not the queue
  EXPECT_EQ(server.requestCount(), 0u);

  // Server back; the next link's own frame comes after the three.
  server.start();
  Error second = run([&](ReceiverConnection& c) {
    c.send(frame(4));
    waitUntil([&] { return server.requestCount() == 4; });
    c.close();
  });
  EXPECT_EQ(second.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(QueuedLink, AFullQueueStopsReadingAndLosesNothing) {
  // Two 600-byte segments: seven 79-byte records each, but a frame is read only while
  // the largest record still fits: twelve.
  openAlarmQueue(workingDirQueueFiles(), {.segmentBytes = 600, .maxSegments = 2});
  Error err = run([&](ReceiverConnection& c) {
    for (int n = 1; n <= 9; ++n) c.send(frame(n));
    for (int n = 1; n <= 9; ++n) c.send(frame(n));
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 2; }));
    EXPECT_EQ(countOf(capture.text(), "Received data: "), 12);
    server.start();
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 18; }));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Near its bound, with segments of the real size (larger than one read), the queue is
// filled by the receiver while the server is away: every byte taken off the socket is a
// frame on flash with its line printed, so a stop or a crash now loses none; the rest
// stays in the socket until posts free room.
TEST_F(QueuedLink, NoFrameLeavesTheSocketUnlessTheQueueCanKeepIt) {
  openAlarmQueue(workingDirQueueFiles(), {.segmentBytes = 64 * 1024, .maxSegments = 2});
  std::atomic<std::size_t> bytesRead{0};
  RelayIo counting = realRelayIo();
  counting.readMore = [&](StreamReader& r, Deadline deadline, std::size_t max) {
    Result<std::size_t> got = readMore(r, deadline, max);
    if (got) bytesRead += *got;
    return got;
  };
  setRelayIoForTests(counting);
  constexpr int kFrames = 1800;  // about 1,650 fit
  Error err = run([&](ReceiverConnection& c) {
    for (int n = 0; n < kFrames; ++n) c.send(frame(n % 10));
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 3; }, 20s));
    const int printed = countOf(capture.text(), "Received data: ");
    EXPECT_GT(printed, 1500);
    EXPECT_EQ(bytesRead.load(), static_cast<std::size_t>(printed) * 64);
    server.start();
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() >= kFrames; }, 60s));
    c.close();
  });
  setRelayIoForTests(realRelayIo());
  EXPECT_EQ(err.message, "error reading size: EOF");
  std::vector<int> want;
  for (int n = 0; n < kFrames; ++n) want.push_back(n % 10);
  EXPECT_EQ(posted(), want);
}

TEST_F(QueuedLink, AnUnwritableQueueIsLoggedOnceAndFramesAreRelayedWithoutIt) {
  ScopedReadOnlyMount readOnly(dir.path());
  ASSERT_TRUE(readOnly.ok()) << readOnly.failure();
  openAlarmQueue();
  server.start();
  Error err = run([&](ReceiverConnection& c) {
    for (int n = 1; n <= 3; ++n) c.send(frame(n));
    waitUntil([&] { return server.requestCount() == 3; });
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(countOf(capture.text(), "Alarm queue: "), 1) << capture.text();
  EXPECT_EQ(countOf(capture.text(), "Read-only file system; alarms are relayed without the queue while this lasts"), 1);
}

// The working directory's queue files with failures put in by the test.
class FailingFiles final : public QueueFiles {
 public:
  using Hook = std::function<MaybeError(const std::string& op, const std::string& name)>;
  explicit FailingFiles(Hook failWith) : failWith_(std::move(failWith)) {}
  Result<std::vector<std::string>> list() override { return real_->list(); }
  Result<QueueFileInfo> inspect(const std::string& name) override { return real_->inspect(name); }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    return real_->read(name, offset, out);
  }
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    if (MaybeError err = failWith_("write", name)) return err;
    return real_->append(name, data);
  }
  MaybeError truncate(const std::string& name, std::uint64_t size) override { return real_->truncate(name, size); }
  MaybeError sync(const std::string& name) override {
    if (MaybeError err = failWith_("sync", name)) return err;
    return real_->sync(name);
  }
  MaybeError syncDir() override { return real_->syncDir(); }
  MaybeError remove(const std::string& name) override {
    if (MaybeError err = failWith_("remove", name)) return err;
    return real_->remove(name);
  }

 private:
  Hook failWith_;
  std::unique_ptr<QueueFiles> real_ = workingDirQueueFiles();
};

std::uintmax_t queueFileBytes(const std::filesystem::path& dir) {
  std::uintmax_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("kelvara.queue.")) n += e.file_size();
  return n;
}

// The console's per-frame lines in order, one letter each: s(ize), r(eceived data),
// d(ata decoded), o (the reply's status).
std::string lineKinds(const std::string& console) {
  std::string kinds;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Received size: ")) kinds += 's';
    if (line.starts_with("Received data: ")) kinds += 'r';
    if (line.starts_with("Data: ")) kinds += 'd';
    if (line.starts_with("Response Status: ")) kinds += 'o';
  }
  return kinds;
}

TEST_F(QueuedLink, FramesThatArriveTogetherPrintFrameAfterFrame) {
  openAlarmQueue();
  server.start();
  Error err = run([&](ReceiverConnection& c) {
    Bytes burst;
    for (int n = 1; n <= 3; ++n) {
      Bytes f = frame(n);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    c.send(burst);
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 3; }));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3}));
  // As when each frame is posted before the next is read: size, data, size, decoded, reply.
  EXPECT_EQ(lineKinds(capture.text()),
            "srsdo"
            "srsdo"
            "srsdo")
      << capture.text();
}

TEST_F(QueuedLink, AFrameTheFullDiskRefusedIsQueuedOnceThereIsRoomEvenWhileTheServerIsAway) {
  std::atomic<bool> full{true};
  openAlarmQueue(std::make_unique<FailingFiles>([&](const std::string& op, const std::string& name) -> MaybeError {
    if (op == "write" && full) return Error{"write " + name + ": No space left on device"};
    return std::nullopt;
  }));
  Error err = run([&](ReceiverConnection& c) {
    c.send(frame(1));
    // Relayed from memory: its lines, then the failed post.
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 2; }));
    EXPECT_EQ(queueFileBytes(dir.path()), 0u);
    full = false;
    // Tried again within a retry pause (one second): on flash before the server is back.
    EXPECT_TRUE(waitUntil([&] { return queueFileBytes(dir.path()) > 0; }, 3s));
    c.send(frame(2));
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Received data: ") == 2; }));
    server.start();
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == 2; }));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  EXPECT_EQ(posted(), (std::vector<int>{1, 2}));
  const std::string text = capture.text();
  EXPECT_EQ(countOf(text, "No space left on device; alarms are relayed without the queue while this lasts\n"), 1)
      << text;
  EXPECT_EQ(countOf(text, "Alarm queue: writing works again\n"), 1) << text;
  EXPECT_EQ(countOf(text, "Received data: "), 2) << text;
}

// A stop while a post is in flight writes the marks held back and syncs them; a flash
// whose sync stalls (for half a minute, say) must not hold the stop past its bound.
TEST_F(QueuedLink, AStopEndsInTimeWhateverTheFlashDoes) {
  std::atomic<bool> stall{false};
  std::atomic<int> stalled{0};  // syncs inside the stall now
  openAlarmQueue(std::make_unique<FailingFiles>([&](const std::string& op, const std::string&) -> MaybeError {
    if (op != "sync" || !stall) return std::nullopt;
    ++stalled;
    waitUntil([&] { return !stall; }, 8s);
    --stalled;
    return std::nullopt;
  }));
  server.start();
  server.enqueue(FakeReply::make(200));
  FakeReply slow = FakeReply::make(200);
  slow.delay = 2s;
  server.enqueue(slow);
  double stopSeconds = 0;
  Error err = run([&](ReceiverConnection& c) {
    // One send, one read: the second frame is queued with the first, so once the first is
    // answered its mark is held back while the second post is in flight.
    Bytes both = frame(1);
    const Bytes second = frame(2);
    both.insert(both.end(), second.begin(), second.end());
    c.send(both);
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 2; }));
    stall = true;
    const auto start = std::chrono::steady_clock::now();
    {
      auto held = settleAlarmQueueForStop(1000ms);
      stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(held);
      EXPECT_EQ(stalled.load(), 1);
      stall = false;  // the hold lets the relay in once the write left behind returns
    }
    c.close();
  });
  EXPECT_LT(stopSeconds, 1.5);
  EXPECT_EQ(countOf(capture.text(), "Alarm queue: the delivered marks are not on flash by the end of the stop"), 1)
      << capture.text();
  EXPECT_EQ(posted(), (std::vector<int>{1, 2}));
}

// Without a queue that can keep frames, a frame read is a frame a stop loses: the link
// takes off the socket only the frame it posts next and reads nothing more while that
// post waits, so the receiver keeps the rest, as it would for an agent without a queue.
TEST_F(QueuedLink, WithoutAQueueThatCanKeepThemFramesStayWithTheReceiverWhileAPostWaits) {
  struct Case {
    const char* name;
    bool queue;  // one whose every write fails; else none at all
  };
  for (const Case& tc : {Case{"writes fail", true}, Case{"no queue", false}}) {
    SCOPED_TRACE(tc.name);
    server.stop();
    server.clearRequests();
    closeAlarmQueueForTests();
    if (tc.queue) {
      openAlarmQueue(std::make_unique<FailingFiles>([](const std::string& op, const std::string& name) -> MaybeError {
        if (op == "write") return Error{"write " + name + ": Input/output error"};
        return std::nullopt;
      }));
    }
    std::atomic<std::size_t> bytesRead{0};
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> beyond{false};  // a read took more than the frame after those delivered
    RelayIo counting = realRelayIo();
    counting.readMore = [&](StreamReader& r, Deadline deadline, std::size_t max) {
      Result<std::size_t> got = readMore(r, deadline, max);
      if (got) bytesRead += *got;
      if (bytesRead > 64 * (delivered + 1)) beyond = true;
      return got;
    };
    counting.upload = [&, post = counting.upload](const FormData& form, HttpWatch* watch) {
      MaybeError err = post(form, watch);
      if (!err) ++delivered;
      return err;
    };
    setRelayIoForTests(counting);
    constexpr int kFrames = 8;
    const int printedBefore = countOf(capture.text(), "Received data: ");
    Error err = run([&](ReceiverConnection& c) {
      // The first frame shows the queue refusing it (its write fails); the rest come
      // while its post waits for the server.
      c.send(frame(1));
      EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= 1; }));
      Bytes rest;
      for (int n = 2; n <= kFrames; ++n) {
        const Bytes f = frame(n);
        rest.insert(rest.end(), f.begin(), f.end());
      }
      c.send(rest);
      // Two more tries of the post, a retry pause before each.
      const int errors = countOf(capture.text(), "Error: REST API error: ");
      EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), "Error: REST API error: ") >= errors + 2; }, 5s));
      EXPECT_EQ(bytesRead.load(), 64u);
      EXPECT_EQ(countOf(capture.text(), "Received data: "), printedBefore + 1);
      server.start();
      EXPECT_TRUE(waitUntil([&] { return server.requestCount() == kFrames; }));
      c.close();
    });
    setRelayIoForTests(realRelayIo());
    EXPECT_EQ(err.message, "error reading size: EOF");
    EXPECT_FALSE(beyond.load());
    EXPECT_EQ(posted(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bytesRead.load(), 64u * kFrames);
  }
}

TEST_F(QueuedLink, AQueueThatCannotFreeItsSegmentsRelaysFromMemoryAndDropsNothing) {
  // Delivered segments cannot be removed, so the two fill up with nothing pending.
  openAlarmQueue(std::make_unique<FailingFiles>([](const std::string& op, const std::string& name) -> MaybeError {
                   if (op == "remove") return Error{"remove " + name + ": Operation not permitted"};
                   return std::nullopt;
                 }),
                 {.segmentBytes = 600, .maxSegments = 2});
  server.start();
  constexpr int kFrames = 40;
  Error err = run([&](ReceiverConnection& c) {
    for (int n = 0; n < kFrames; ++n) c.send(frame(n % 10));
    EXPECT_TRUE(waitUntil([&] { return server.requestCount() == kFrames; }));
    c.close();
  });
  EXPECT_EQ(err.message, "error reading size: EOF");
  std::vector<int> want;
  for (int n = 0; n < kFrames; ++n) want.push_back(n % 10);
  EXPECT_EQ(posted(), want);
  EXPECT_EQ(countOf(capture.text(), "Received data: "), kFrames);
  EXPECT_EQ(countOf(capture.text(), ": Operation not permitted; delivered alarms stay on flash while this lasts\n"), 1)
      << capture.text();
}

}  // namespace

namespace {
// A stray segment of zeros, each piece of it read slowly, as from a large file on a
// slow flash: it is only ever read, a window at a time.
class SlowStrayFile final : public QueueFiles {
 public:
  Result<std::vector<std::string>> list() override { return std::vector<std::string>{"kelvara.queue.0000000001"}; }
  Result<QueueFileInfo> inspect(const std::string&) override { return QueueFileInfo{.regular = true, .size = kSize}; }
  Result<std::size_t> read(const std::string&, std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::this_thread::sleep_for(kPerRead);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kSize - std::min(offset, kSize)));
    std::fill_n(out.begin(), n, 0);
    return n;
  }
  MaybeError append(const std::string&, std::span<const std::uint8_t>) override { return Error{"read-only"}; }
  MaybeError truncate(const std::string&, std::uint64_t) override { return std::nullopt; }
  MaybeError sync(const std::string&) override { return std::nullopt; }
  MaybeError syncDir() override { return std::nullopt; }
  MaybeError remove(const std::string&) override { return std::nullopt; }

  static constexpr std::uint64_t kSize = std::uint64_t{8} * 64 * 1024;
  static constexpr auto kPerRead = 100ms;
};

TEST(AlarmQueueStartUp, ReadingALargeFileSlowlyKeepsTheWatchdogFedWhileEachPieceReturnsInTime) {
  // A watchdog of 200 ms; recovery reads the file twice, 8 pieces each, 1.6 s in all.
  ScopedWorkDir dir;
  NotifyListener listener(dir.path() / "notify");
  ::setenv("NOTIFY_SOCKET", listener.socketName().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::unsetenv("WATCHDOG_PID");
  startSupervision();
  { BlockingStep previous("previous step", 0ms); }
  const auto from = NotifyListener::Clock::now();
  openAlarmQueue(std::make_unique<SlowStrayFile>());
  const auto to = NotifyListener::Clock::now();
  closeAlarmQueueForTests();
  stopSupervisionForTests();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_GE(to - from, 1500ms);
  EXPECT_LT(listener.longestKeepAliveGap(from, to), 450ms) << "a keep-alive every 100 ms was due";
  for (const std::string& s : listener.statuses()) EXPECT_EQ(s.find("Stuck"), std::string::npos) << s;
}
}  // namespace
