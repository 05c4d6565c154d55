/*
 * Collects datagrams from a Unix socket on a reader thread, stamping each with its arrival time,
 * and answers questions about what has come in. The reader appends under the mutex; the queries
 * work on a copy taken by messages(), so they hold no lock while they scan. The waiting calls poll
 * such copies until a condition holds or time runs out.
 */
#include "support/notify_listener.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

NotifyListener::NotifyListener(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path_.string();
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // is the longest that fits.
  if (name.size() >= sizeof addr.sun_path) throw std::runtime_error("notification socket path too long: " + name);
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind " + name + ": " + std::strerror(errno));
  }
  // Wakes the reader now and then so that it notices the end.
  timeval tick{.tv_sec = 0, .tv_usec = 50'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  reader_ = std::thread([this] {
    char buf[8192];
    while (!stopping_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Mostly the 50 ms receive timeout, after which the loop looks at stopping_ again. An empty
      // datagram gives 0 and is kept as an empty message.
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      messages_.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
  });
}

NotifyListener::~NotifyListener() {
  // The reader uses fd_ until it is joined, so the close has to come last.
  stopping_ = true;
  reader_.join();
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<NotifyListener::Message> NotifyListener::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

namespace {
// Compares whole lines, not substrings: "WATCHDOG=1" is found in "STATUS=ok\nWATCHDOG=1" but not
// in "WATCHDOG=10". A last line without a newline counts too.
bool hasLine(const std::string& text, const std::string& line) {
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    if (text.compare(at, end == std::string::npos ? std::string::npos : end - at, line) == 0) return true;
    if (end == std::string::npos) return false;
    at = end + 1;
  }
}
}  // namespace

std::vector<NotifyListener::Clock::time_point> NotifyListener::keepAlives() const {
  std::vector<Clock::time_point> times;
  for (const Message& m : messages())
    if (hasLine(m.text, "WATCHDOG=1")) times.push_back(m.at);
  return times;
}

// Only a message that begins with "STATUS=" counts, and all the text after those 7 characters is
// returned, later lines included.
std::vector<std::string> NotifyListener::statuses() const {
  std::vector<std::string> lines;
  for (const Message& m : messages())
    if (m.text.starts_with("STATUS=")) lines.push_back(m.text.substr(7));
  return lines;
}

std::optional<NotifyListener::Message> NotifyListener::find(const std::string& line) const {
  for (const Message& m : messages())
    if (hasLine(m.text, line)) return m;
  return std::nullopt;
}

bool NotifyListener::waitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                               std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so even a zero timeout checks once.
    if (done(messages())) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> NotifyListener::waitForStatus(const std::string& part, std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  waitUntil(
      [&](const std::vector<Message>& all) {
        for (const Message& m : all) {
          // Takes the first match in arrival order, so a status received before the call also
          // satisfies the wait.
          if (m.text.starts_with("STATUS=") && m.text.find(part) != std::string::npos) {
            found = m.text.substr(7);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Both ends of the range count as edges. For 0 to 10 with keep-alives at 3, 4 and 9, the gaps are
// 3, 1, 5 and a tail of 1, so the result is 5; with none, it is the whole 10.
NotifyListener::Clock::duration NotifyListener::longestKeepAliveGap(Clock::time_point from, Clock::time_point to) const {
  Clock::time_point last = from;
  Clock::duration longest{};
  for (Clock::time_point t : keepAlives()) {
    if (t <= from) continue;
    // One reader stamps the messages as they arrive, so times never go backwards and the rest can
    // be skipped.
    if (t > to) break;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, to - last);
}

}  // namespace testing_support
