#pragma once
// A service manager's notification socket of the test's own: a datagram socket bound at
// a path, whose messages are kept with the time each arrived.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class NotifyListener {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  // Binds a datagram socket at `path` (which must not exist) and reads it on a thread.
  explicit NotifyListener(std::filesystem::path path);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The value to give NOTIFY_SOCKET.
  std::string socketName() const { return path_.string(); }

  std::vector<Message> messages() const;
  // Arrival times of the "WATCHDOG=1" messages.
  std::vector<Clock::time_point> keepAlives() const;
  // The texts of the "STATUS=" messages, in order.
  std::vector<std::string> statuses() const;
  // The first message with `text` as one of its lines, if any.
  std::optional<Message> find(const std::string& line) const;
  // Waits until a STATUS= line contains `part`; returns that line.
  std::optional<std::string> waitForStatus(const std::string& part, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the messages so far.
  bool waitUntil(const std::function<bool(const std::vector<Message>&)>& done, std::chrono::milliseconds timeout) const;
  // The longest stretch of [from, to] without a keep-alive.
  Clock::duration longestKeepAliveGap(Clock::time_point from, Clock::time_point to) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

}  // namespace testing_support
