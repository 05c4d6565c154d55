// Console batching: what leaves in which write(2). Standard output is pointed at a
// SOCK_SEQPACKET socket, which keeps the boundary of every write as one message.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "util/console.hpp"

namespace {

class ConsoleWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(fds_[0], STDOUT_FILENO), 0);
  }
  void TearDown() override {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Every write made so far, one string each.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

using Writes = std::vector<std::string>;

TEST_F(ConsoleWrites, EachMessageIsOneWriteOutsideABatch) {
  consoleWrite("one\n");
  consoleWrite("two\n");
  consoleFlush();  // nothing held back: no empty write
  EXPECT_EQ(writes(), (Writes{"one\n", "two\n"}));
}

TEST_F(ConsoleWrites, ABatchHoldsMessagesBackUntilAFlushOrItsEnd) {
  {
    ConsoleBatch batch;
    consoleWrite("a\n");
    consoleWrite("b\n");
    EXPECT_EQ(writes(), Writes{});
    consoleFlush();
    EXPECT_EQ(writes(), Writes{"a\nb\n"});
    consoleWrite("c\n");
  }
  EXPECT_EQ(writes(), Writes{"c\n"});
  consoleWrite("d\n");
  EXPECT_EQ(writes(), Writes{"d\n"});
}

TEST_F(ConsoleWrites, AFlushAtMostEverySoOftenWaitsOnlyWhileTheLastWasRecent) {
  ConsoleBatch batch;
  consoleWrite("a\n");
  consoleFlush();
  consoleWrite("b\n");
  consoleFlushAtMostEvery(std::chrono::seconds(60));  // "a" went out just now
  EXPECT_EQ(writes(), Writes{"a\n"});
  consoleFlushAtMostEvery(std::chrono::milliseconds(0));
  EXPECT_EQ(writes(), Writes{"b\n"});
}

TEST_F(ConsoleWrites, AnotherThreadsMessageFollowsTheHeldBackOnesInTheSameWrite) {
  ConsoleBatch batch;
  consoleWrite("relay 1\n");
  std::thread([] { consoleWrite("signal\n"); }).join();
  consoleWrite("relay 2\n");
  EXPECT_EQ(writes(), Writes{"relay 1\nsignal\n"});
  consoleFlush();
  EXPECT_EQ(writes(), Writes{"relay 2\n"});
}

TEST_F(ConsoleWrites, ALongBatchWritesBeforeItGrowsWithoutBound) {
  ConsoleBatch batch;
  const std::string line(1000, 'x');
  for (int i = 0; i < 40; ++i) consoleWrite(line);
  size_t written = 0;
  for (const auto& w : writes()) {
    EXPECT_EQ(w.size() % line.size(), 0u) << "a message was split";
    written += w.size();
  }
  EXPECT_GT(written, 0u);
  EXPECT_LT(40 * line.size() - written, 32 * 1024u);
}

}  // namespace
