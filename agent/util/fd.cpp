/*
 * Closes owned descriptors, completes partial writes and waits against a steady-clock deadline;
 * each round of the wait computes the time left anew, so interruptions do not extend it.
 */
#include "util/fd.hpp"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include <thread>

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

WaitEnd waitReadableOrWoken(int fd, int wakeFd, Deadline deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    // Rounded up: 0.3 ms left becomes 1, where rounding down to 0 would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The timeout is capped at a billion ms (about 11.5 days) to fit an int; a longer wait goes
    // round again.
    int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left));
    if (rc > 0 && wakeFd >= 0 && p[1].revents != 0) return WaitEnd::Woken;
    if (rc > 0) return WaitEnd::Readable;
    if (rc < 0 && errno != EINTR) return WaitEnd::Readable;  // let the caller's I/O call report it
  }
}

bool waitReadable(int fd, Deadline deadline) { return waitReadableOrWoken(fd, -1, deadline) == WaitEnd::Readable; }

void pauseSeconds(long long seconds) {
  // A plain blocking sleep: a signal ends the process from the waiter thread.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}
