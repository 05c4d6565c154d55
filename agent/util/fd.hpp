#pragma once
#include <chrono>
#include <string_view>
#include <utility>

#include "util/error.hpp"

// Owns one file descriptor and closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR; false on any other failure.
bool writeAll(int fd, std::string_view data);

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Blocks until `fd` is readable or the deadline passes; retries after EINTR with the
// time that is left. Returns false once the deadline has passed (also when it had
// passed before the call, even if data is waiting).
bool waitReadable(int fd, Deadline deadline);

// The same, also woken by `wakeFd` (an eventfd or a pipe) becoming readable: then
// Woken, whether `fd` has data or not.
enum class WaitEnd { Readable, TimedOut, Woken };
WaitEnd waitReadableOrWoken(int fd, int wakeFd, Deadline deadline);

// Sleeps for the given number of seconds; zero or less returns at once.
void pauseSeconds(long long seconds);
