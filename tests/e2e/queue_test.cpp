// No alarm the agent has read is lost: the queue on flash carries it across a stop,
// a crash and a server outage, and read-ahead empties the socket while the server is away.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/e2e_fixture.hpp"
#include "queue.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Frame numbers of the console's "Received data" lines, in order.
std::vector<int> numbersRead(const std::string& console) {
  std::vector<int> out;
  const std::string tag = "Received data: [";
  for (auto at = console.find(tag); at != std::string::npos; at = console.find(tag, at + 1)) {
    auto end = console.find(']', at);
    if (end == std::string::npos) break;  // cut off by the kill mid-line
    std::istringstream in(console.substr(at + tag.size(), end - at - tag.size()));
    std::vector<int> body{std::istream_iterator<int>(in), std::istream_iterator<int>()};
    if (body.size() == 63) out.push_back(body[4] * 3600 + body[5] * 60 + body[6]);
  }
  return out;
}

// Bytes waiting in the receive queue of this namespace's connection to `port`.
long receiveQueueTowards(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (remote.ends_with(want) && state == "01") return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class DurableQueue : public AgentWorld {
 protected:
  std::vector<int> postedNumbers() const {
    std::vector<int> out;
    for (auto& p : alarmPosts()) out.push_back(numberOfPost(p.body));
    return out;
  }

  // The receiver holds its frames back until `go`, so they arrive while the server is down.
  void startHeldReceiver(int frames) {
    startReceiver([this, frames](ReceiverConnection& c) {
      if (!waitUntil([&] { return go.load(); }, 60s)) return;
      Bytes all;
      for (int n = 1; n <= frames; ++n) {
        Bytes f = numberedFrame(n);
        all.insert(all.end(), f.begin(), f.end());
      }
      c.send(all);
    });
  }

  // Connected, then the server goes away and the frames come.
  AgentProcess& startDuringAnOutage(int frames) {
    startHeldReceiver(frames);
    AgentProcess& a = startAgent();
    EXPECT_TRUE(a.waitForConsole("Connected to server\n", 20s)) << a.console();
    server.stop();
    go = true;
    return a;
  }

  // A new agent in the same directory, with the server back and a receiver that
  // sends `fresh` (if any) as soon as it is dialled.
  AgentProcess& restart(std::optional<int> fresh) {
    receiver.reset();
    server.start();
    startReceiver([fresh](ReceiverConnection& c) {
      if (fresh) c.send(numberedFrame(*fresh));
    });
    return startAgent();
  }

  std::atomic<bool> go{false};
};

TEST_F(DurableQueue, AlarmsReadDuringAnOutageSurviveAStop) {
  AgentProcess& a = startDuringAnOutage(5);
  ASSERT_TRUE(a.waitForConsole("Received data: ", 10s, 5)) << a.console();
  ASSERT_TRUE(a.waitForConsole("Error: REST API error: ", 10s)) << a.console();
  a.signal(SIGTERM);
  int status = a.waitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  AgentProcess& b = restart(6);
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 6; }, 20s)) << b.console();
  EXPECT_EQ(postedNumbers(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(b.waitForConsole("Response Body: ok\n", 5s, 6));
  // One line with their number, on the console and in the log, before the first post.
  std::string out = b.console();
  EXPECT_EQ(countOf(out, "Resending 5 saved alarms\n"), 1) << out;
  EXPECT_LT(out.find("Resending 5 saved alarms\n"), out.find("Sending data to REST API"));
  EXPECT_EQ(countOf(logText(), " INFO: Resending 5 saved alarms\n"), 1);
}

TEST_F(DurableQueue, AlarmsReadDuringAnOutageSurviveAKill) {
  AgentProcess& a = startDuringAnOutage(5);
  ASSERT_TRUE(a.waitForConsole("Received data: ", 10s, 5)) << a.console();
  a.signal(SIGKILL);
  a.waitExit();

  AgentProcess& b = restart(6);
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 6; }, 20s)) << b.console();
  EXPECT_EQ(postedNumbers(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(countOf(b.console(), "Resending 5 saved alarms\n"), 1) << b.console();
}

TEST_F(DurableQueue, ABurstDuringAnOutageIsReadAheadAndSurvivesAKill) {
  constexpr int kFrames = 1000;
  AgentProcess& a = startDuringAnOutage(kFrames);
  // Read-ahead: every frame read and queued, nothing left in the socket.
  ASSERT_TRUE(a.waitForConsole("Received data: ", 20s, kFrames)) << a.console().substr(0, 2000);
  EXPECT_TRUE(waitUntil([] { return receiveQueueTowards(20000) == 0; }, 5s)) << receiveQueueTowards(20000);
  EXPECT_EQ(receiver->connections(), 1);
  a.signal(SIGKILL);
  a.waitExit();

  AgentProcess& b = restart(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() >= kFrames; }, 120s)) << alarmPosts().size();
  std::vector<int> want(kFrames);
  for (int n = 0; n < kFrames; ++n) want[n] = n + 1;
  EXPECT_EQ(postedNumbers(), want);
  EXPECT_EQ(countOf(b.console(), "Resending 1000 saved alarms\n"), 1);
  // All delivered: what is left of the queue on flash is small.
  ASSERT_TRUE(b.waitForConsole("Response Body: ok\n", 10s, kFrames));
  std::uintmax_t queueBytes = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("kelvara.queue")) queueBytes += e.file_size();
  EXPECT_LE(queueBytes, 64u * 1024);
}

TEST_F(DurableQueue, ADamagedQueueFileIsLoggedAndItsIntactAlarmsDelivered) {
  // What a power cut can leave: frames 1 to 4, a flipped byte inside frame 2 and frame 4 torn.
  Bytes file;
  for (int n = 1; n <= 4; ++n)
    encodeQueueRecord(file, kQueueFrameRecord, static_cast<std::uint64_t>(n), numberedFrame(n));
  const std::size_t record = file.size() / 4;
  file[record + 40] ^= 0x10;
  file.resize(file.size() - 20);
  writeFile(dir.path() / "kelvara.queue.0000000007", std::string(file.begin(), file.end()));

  AgentProcess& a = restart(5);
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 3; }, 20s)) << a.console();
  EXPECT_EQ(postedNumbers(), (std::vector<int>{1, 3, 5}));
  const std::string skipped = "Alarm queue: skipped " + std::to_string(record + record - 20) +
                              " unreadable bytes in kelvara.queue.0000000007\n";
  EXPECT_EQ(countOf(logText(), " ERROR: " + skipped), 1) << logText();
  EXPECT_EQ(countOf(a.console(), "Resending 2 saved alarms\n"), 1) << a.console();
}

// The agent with tests/probe/sync_probe.cpp preloaded: the probe's log names every
// file the agent flushed and its size then.
class ProbedAgent {
 public:
  explicit ProbedAgent(const std::filesystem::path& log) : log_(log) {
    ::setenv("LD_PRELOAD", KELVARA_SYNC_PROBE, 1);
    ::setenv("KELVARA_SYNC_PROBE_LOG", log.c_str(), 1);
    // A sanitizer build wants its runtime first among the preloaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    asanBefore_ = asan ? std::optional<std::string>(asan) : std::nullopt;
    ::setenv("ASAN_OPTIONS",
             (asan ? std::string(asan) + ":" : std::string()).append("verify_asan_link_order=0").c_str(), 1);
  }
  ~ProbedAgent() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KELVARA_SYNC_PROBE_LOG");
    if (asanBefore_) {
      ::setenv("ASAN_OPTIONS", asanBefore_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  // The size each file had when it was last flushed.
  std::map<std::string, std::uintmax_t> flushed() const {
    std::map<std::string, std::uintmax_t> sizes;
    std::istringstream in(readFile(log_));
    std::string name;
    std::uintmax_t size = 0;
    while (in >> name >> size) sizes[name] = size;
    return sizes;
  }

 private:
  std::filesystem::path log_;
  std::optional<std::string> asanBefore_;
};

TEST_F(DurableQueue, AReadAheadOverSeveralSegmentsIsOnTheMediumBeforeTheFirstPost) {
  ProbedAgent probe(dir.path().parent_path() / (dir.path().filename().string() + ".syncs"));
  // At the first post the agent waits for its reply: the files hold still meanwhile.
  std::mutex mu;
  std::map<std::string, std::uintmax_t> sizesAtFirstPost;
  std::map<std::string, std::uintmax_t> flushedAtFirstPost;
  server.setHandler([&](const RecordedRequest& r) {
    if (r.path() == "/device") return FakeReply::make(200, registration, {{"Content-Type", "application/json"}});
    std::lock_guard lock(mu);
    if (sizesAtFirstPost.empty()) {
      for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (name.starts_with("kelvara.queue.")) sizesAtFirstPost[name] = e.file_size();
      }
      flushedAtFirstPost = probe.flushed();
    }
    return FakeReply::make(200, "ok");
  });
  constexpr int kFrames = 2500;  // about 200 KB of records: four 64 KiB segments
  AgentProcess& a = startDuringAnOutage(kFrames);
  ASSERT_TRUE(a.waitForConsole("Received data: ", 30s, kFrames)) << a.console().substr(0, 2000);
  server.start();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() >= kFrames; }, 120s)) << alarmPosts().size();
  std::lock_guard lock(mu);
  EXPECT_GE(sizesAtFirstPost.size(), 3u);
  for (const auto& [name, size] : sizesAtFirstPost) {
    EXPECT_EQ(flushedAtFirstPost[name], size) << name << " was not on the medium at the first post";
  }
}

// A steady stream, short server outages and SIGKILL at random moments, many times:
// every frame the agent had read (its "Received data" line reached the console) is
// delivered at least once, first deliveries keep the receiver's order, and nothing
// the receiver did not send is posted.
class DurableQueueRealTime : public DurableQueue {};

TEST_F(DurableQueueRealTime, RandomKillsLoseNoFrameThatWasRead) {
  constexpr int kKills = 50;
  std::atomic<int> nextNumber{1};
  std::atomic<bool> sending{true};
  startReceiver([&](ReceiverConnection& c) {
    std::mt19937 rng(std::random_device{}());
    while (sending) {
      c.send(numberedFrame(nextNumber++));
      // The pause doubles as the check that the agent is still there.
      if (c.waitPeerClosed(std::chrono::milliseconds(2 + rng() % 15))) return;
    }
  });
  std::mt19937 rng(2026);
  std::vector<int> read;
  auto runOnce = [&](auto&& whileRunning) {
    AgentProcess& a = startAgent();
    ASSERT_TRUE(a.waitForConsole("Connected to server\n", 30s)) << a.console();
    whileRunning(a);
    a.signal(SIGKILL);
    a.waitExit();
    for (int n : numbersRead(a.console())) read.push_back(n);
  };
  for (int kill = 0; kill < kKills; ++kill) {
    runOnce([&](AgentProcess&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
      if (rng() % 2) server.stop();  // an outage that the kill may end
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
    });
    server.start();
  }
  // A last run with the server up delivers what is left.
  runOnce([&](AgentProcess& a) {
    sending = false;
    std::set<int> want(read.begin(), read.end());
    EXPECT_TRUE(waitUntil(
        [&] {
          for (int n : numbersRead(a.console())) want.insert(n);
          std::vector<int> posted = postedNumbers();
          return std::all_of(want.begin(), want.end(),
                             [&](int n) { return std::find(posted.begin(), posted.end(), n) != posted.end(); });
        },
        60s));
  });

  std::vector<int> posted = postedNumbers();
  std::set<int> delivered;
  int lastFirst = 0;
  const int sent = nextNumber.load();
  for (int n : posted) {
    ASSERT_TRUE(n >= 1 && n < sent) << "posted something never sent: " << n;
    if (delivered.insert(n).second) {
      EXPECT_GT(n, lastFirst) << "first deliveries out of the receiver's order";
      lastFirst = n;
    }
  }
  for (int n : read) EXPECT_TRUE(delivered.count(n)) << "read but never delivered: " << n;
  EXPECT_GT(read.size(), 100u);
  RecordProperty("frames_read", static_cast<int>(read.size()));
  RecordProperty("posts", static_cast<int>(posted.size()));
}

}  // namespace
