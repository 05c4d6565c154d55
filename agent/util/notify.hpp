#pragma once
// The service manager's notification protocol (systemd's sd_notify, written out):
// newline-separated "KEY=value" assignments ("READY=1", "WATCHDOG=1", "STATUS=...")
// in one datagram to the AF_UNIX socket that the manager names in NOTIFY_SOCKET.
// These variables belong to the service manager, not to the agent's settings.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

struct NotifyTarget {
  Fd socket;  // an unbound datagram socket of our own
  sockaddr_un address{};
  socklen_t addressLength = 0;
};

// The target named by `socketName` (NOTIFY_SOCKET's value): an absolute path, or "@name"
// for an abstract socket. nullopt when the name is empty: not run by a service manager.
// An error for a name of any other form or when no socket can be made.
Result<std::optional<NotifyTarget>> openNotifyTarget(std::string_view socketName);

// Sends one message in one datagram; blocks at most about a second when the manager's
// queue is full. Returns the failure, if any.
MaybeError sendNotification(const NotifyTarget& target, std::string_view message);

// The watchdog interval the manager asks for: WATCHDOG_USEC's value (a positive decimal
// count of microseconds), unless WATCHDOG_PID names another process (it was meant for a
// parent of ours). nullopt when there is no watchdog or a value is malformed.
std::optional<std::chrono::microseconds> watchdogInterval(const char* usecValue, const char* pidValue, long ownPid);
