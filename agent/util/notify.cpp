/*
 * Turns a socket name into a ready datagram target, sends messages to it, and parses the watchdog
 * settings. openNotifyTarget works out the address and its length once and stores them beside the
 * socket, so sendNotification needs no connect and can reuse the target. watchdogInterval shares
 * no state with them and works only on its arguments.
 */
#include "util/notify.hpp"

#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

Result<std::optional<NotifyTarget>> openNotifyTarget(std::string_view socketName) {
  if (socketName.empty()) return std::nullopt;
  NotifyTarget target;
  target.address.sun_family = AF_UNIX;
  const std::size_t room = sizeof target.address.sun_path;
  // The full size of sun_path passes here because an abstract name may fill it; a path that long
  // is refused below, as its NUL needs a byte.
  if ((socketName.front() != '/' && socketName.front() != '@') || socketName.size() < 2 || socketName.size() > room) {
    return fail("notification socket \"" + std::string(socketName) + "\": not an absolute path or @name");
  }
  std::memcpy(target.address.sun_path, socketName.data(), socketName.size());
  std::size_t used = socketName.size();
  if (socketName.front() == '@') {
    target.address.sun_path[0] = '\0';  // abstract: the name's length is in the address length, no terminator
  } else if (used == room) {
    return fail("notification socket \"" + std::string(socketName) + "\": path too long");
  } else {
    ++used;  // the terminating NUL
  }
  // "@ab" counts 3 bytes and "/ab" 4 with its NUL; a longer count for an abstract name would make
  // the trailing zeros part of it.
  target.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);

  target.socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!target.socket) return std::unexpected(systemError("socket", "", errno));
  // The manager reads its queue at once; a full one must not hold a caller for long.
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(target.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return std::optional<NotifyTarget>(std::move(target));
}

MaybeError sendNotification(const NotifyTarget& target, std::string_view message) {
  for (;;) {
    const ssize_t n = ::sendto(target.socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&target.address), target.addressLength);
    if (n >= 0) return std::nullopt;
    // Only an interrupted call is repeated; running into the send timeout (EAGAIN) is returned as
    // a failure.
    if (errno != EINTR) return systemError("sendto", "notification socket", errno);
  }
}

std::optional<std::chrono::microseconds> watchdogInterval(const char* usecValue, const char* pidValue, long ownPid) {
  auto number = [](const char* text) -> std::optional<unsigned long long> {
    if (!text || !*text) return std::nullopt;
    const char* end = text + std::strlen(text);
    unsigned long long value = 0;
    auto [stop, ec] = std::from_chars(text, end, value);
    // The whole text must be digits: "30s" stops before the end, "-1" does not parse, and an
    // overflowing number sets ec.
    if (ec != std::errc{} || stop != end) return std::nullopt;
    return value;
  };
  if (pidValue && *pidValue) {
    std::optional<unsigned long long> pid = number(pidValue);
    if (!pid || *pid != static_cast<unsigned long long>(ownPid)) return std::nullopt;
  }
  std::optional<unsigned long long> usec = number(usecValue);
  // Beyond a year is no watchdog worth the name (and would overflow the arithmetic).
  if (!usec || *usec == 0 || *usec > 366ULL * 24 * 3600 * 1'000'000) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}
