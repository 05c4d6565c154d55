#pragma once
// kelvara-queue: what the alarm queue of a working directory holds, as the agent would
// recover it at its next start. It reads through the queue's own recovery over a file
// layer that refuses every write, and takes no lock, so it may run beside the agent.
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "queue.hpp"
#include "util/error.hpp"

inline constexpr std::string_view kQueueToolUsage = "usage: kelvara-queue [--json] [DIR]\n";

struct QueueToolOptions {
  bool json = false;
  bool help = false;
  std::string dir = ".";  // the working directory
};

// The command line after the program's name; an error is a usage error.
Result<QueueToolOptions> parseQueueToolArgs(std::span<const std::string> args);

// Whether a process holds a flock on `dir`/kelvara.lock, as the agent does while it
// runs there: looked up in `locksTable` (the text of /proc/locks), never by trying it.
bool agentHoldsLock(const std::string& dir, std::string_view locksTable);

// Reads the queue through `files` and prints it to `out`, in text or JSON. An error
// only when the directory could not be listed (nothing is printed then).
MaybeError printQueue(const QueueToolOptions& options, std::unique_ptr<QueueFiles> files, bool agentRunning,
                      std::ostream& out);

// The whole program. Exit status 0 once the queue was printed, 1 when the directory
// cannot be read, 2 for a usage error.
int queueToolMain(std::span<const std::string> args, std::ostream& out, std::ostream& err);
