// What the receiver has handed over is the agent's to keep: the relay reads on while a
// post waits, so a stop or a kill finds the alarms on flash, not in the socket; and when
// the queue can take nothing, the agent reads nothing more and a stop counts what it lost.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "e2e/e2e_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Handover : public AgentWorld {
 protected:
  void TearDown() override {
    agent.reset();
    receiver.reset();
    if (mounted_) ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  // A receiver that sends frames 1..frames, one every `gap`, once `go` is set.
  void startCountingReceiver(int frames, std::chrono::milliseconds gap, const std::atomic<bool>* go = nullptr) {
    startReceiver([this, frames, gap, go](ReceiverConnection& c) {
      if (go && !waitUntil([&] { return go->load(); }, 30s)) return;
      receiverFd = c.fd();
      for (int n = 1; n <= frames && !quit; ++n) {
        if (!c.send(numberedFrame(n))) return;
        sent = n;
        if (gap > 0ms) c.pause(gap);
      }
    });
  }

  // Frames the board's kernel has acknowledged, so the receiver will never send them
  // again: those sent whole, less what the receiver's own kernel still holds.
  int acknowledged() const {
    int unacked = 0;
    if (receiverFd >= 0 && ::ioctl(receiverFd, SIOCOUTQ, &unacked) != 0) unacked = 0;
    return std::max(0, (sent.load() * 64 - unacked) / 64);
  }

  // The registration as before; each post answered after `delay`.
  void answerPosts(std::chrono::milliseconds delay) {
    server.setHandler([this, delay](const RecordedRequest& r) {
      if (r.path() == "/device") return FakeReply::make(200, registration, {{"Content-Type", "application/json"}});
      FakeReply reply = FakeReply::make(200, "ok");
      reply.delay = delay;
      return reply;
    });
  }

  // The agent again in the same directory, the server answering at once, a receiver
  // with nothing more to send: every alarm the first run kept is posted.
  AgentProcess& restartAndDeliver() {
    receiver.reset();
    answerPosts(0ms);
    server.start();
    startReceiver([](ReceiverConnection&) {});
    return startAgent();
  }

  // Frames the receiver handed over that no post ever carried.
  std::vector<int> lost() const {
    std::set<int> posted;
    for (const auto& p : alarmPosts()) posted.insert(numberOfPost(p.body));
    std::vector<int> out;
    for (int n = 1; n <= handed; ++n)
      if (!posted.contains(n)) out.push_back(n);
    return out;
  }

  // First deliveries in the receiver's order.
  bool inOrder() const {
    std::set<int> seen;
    int last = 0;
    for (const auto& p : alarmPosts()) {
      const int n = numberOfPost(p.body);
      if (!seen.insert(n).second) continue;
      if (n < last) return false;
      last = n;
    }
    return true;
  }

  void mountSmallDisk(const char* size) {
    const std::string options = std::string("size=") + size;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }

  // Fills the working directory's file system to the last byte.
  void fillDisk() {
    std::FILE* f = std::fopen((dir.path() / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    std::FILE* g = std::fopen((dir.path() / "filler2").c_str(), "w");
    while (g && std::fputc('x', g) != EOF && std::fflush(g) == 0) {
    }
    if (g) std::fclose(g);
  }

  std::atomic<int> sent{0};
  std::atomic<int> receiverFd{-1};
  int handed = 0;  // acknowledged as the agent was stopped
  std::atomic<bool> quit{false};
  bool mounted_ = false;
};

// The server takes half a second a post; 120 alarms come over 3 s and at 4 s the agent is
// stopped (an upgrade) or killed (a watchdog's abort). Posts still go one at a time and in
// order, each with its lines just before it.
class SlowPosts : public Handover, public ::testing::WithParamInterface<int> {};

TEST_P(SlowPosts, ThenAStopOrAKillLosesNothingTheReceiverHandedOver) {
  const int sig = GetParam();
  answerPosts(500ms);
  startCountingReceiver(120, 25ms);
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 20s)) << a.console();
  std::this_thread::sleep_for(4s);
  handed = acknowledged();
  EXPECT_EQ(handed, 120);
  a.signal(sig);
  const int status = a.waitExit();
  if (sig == SIGTERM) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::size_t postedBefore = alarmPosts().size();
  EXPECT_LE(postedBefore, 10u);  // a slow server: most wait on flash
  const std::string first = a.console();

  AgentProcess& b = restartAndDeliver();
  EXPECT_TRUE(waitUntil([&] { return lost().empty(); }, 30s)) << b.console().substr(0, 3000);
  std::fprintf(stderr, "%s: %d handed over, %zu posted before, %zu lost\n", sig == SIGTERM ? "stop" : "kill", handed,
               postedBefore, lost().size());
  EXPECT_TRUE(inOrder());
  EXPECT_EQ(countOf(first + b.console(), "lost with"), 0);
}

INSTANTIATE_TEST_SUITE_P(Handover, SlowPosts, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == SIGTERM ? std::string("Stop") : std::string("Kill");
                         });

// The server is away and the disk is full: the queue takes nothing, so the agent reads
// only the frame it relays from memory and the rest stays with the receiver. A stop then
// drains what the socket holds and, unable to keep it, says how much it lost.
TEST_F(Handover, WithTheDiskFullAndTheServerAwayAStopLosesAtMostOneReadAndSaysSo) {
  mountSmallDisk("512k");
  // The receiver waits for the disk to fill and the server to go.
  std::atomic<bool> go{false};
  startCountingReceiver(600, 0ms, &go);
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 20s)) << a.console();
  server.stop();
  fillDisk();
  go = true;
  ASSERT_TRUE(a.waitForConsole("Error: REST API error: ", 10s)) << a.console();
  std::this_thread::sleep_for(2s);
  handed = acknowledged();
  a.signal(SIGTERM);
  a.waitExit();
  quit = true;
  const std::string stopped = a.console();

  std::filesystem::remove(dir.path() / "filler");
  std::filesystem::remove(dir.path() / "filler2");
  AgentProcess& b = restartAndDeliver();
  // What the first run kept is posted; then nothing more comes.
  std::this_thread::sleep_for(3s);
  (void)b;
  const std::vector<int> gone = lost();
  std::fprintf(stderr, "disk full: %d handed over at the stop, %zu lost\n", handed, gone.size());
  // About one read's worth: what the kernel holds with the smallest receive buffer it
  // allows (about 4.5 KiB) and the segment it may take past it; 33 to 66 frames of 64
  // bytes were seen. 8 KiB bounds it.
  EXPECT_LE(gone.size(), 128u) << stopped.substr(stopped.size() > 4000 ? stopped.size() - 4000 : 0);
  if (!gone.empty()) {
    static const std::regex kLost(R"(Receiver link: (\d+) frames? read during the stop, lost with it)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stopped, m, kLost))
        << stopped.substr(stopped.size() > 4000 ? stopped.size() - 4000 : 0);
    // The frame relayed from memory is among them.
    EXPECT_GE(static_cast<std::size_t>(std::stoi(m[1])), gone.size());
  }
  EXPECT_TRUE(inOrder());
}

}  // namespace
