#pragma once
// kelvara-queue: what the alarm queue of a working directory holds, as the agent would
// recover it at its next start. It reads through the queue's own recovery over a file
// layer that refuses every write, and takes no lock, so it may run beside the agent.
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "queue.hpp"
#include "util/error.hpp"

inline constexpr std::string_view kQueueToolUsage =
    "usage: kelvara-queue [--json] [DIR]\n"
    "       kelvara queue [--json] [DIR]\n";

struct QueueToolOptions {
  bool json = false;
  bool help = false;
  bool version = false;
  std::string dir;  // empty: the service's working directory
};

// The command line after the program's name; an error is a usage error.
Result<QueueToolOptions> parseQueueToolArgs(std::span<const std::string> args);

// One program is both the agent and the tool: the tool's arguments when it was started
// as kelvara-queue (a link to the agent) or as `kelvara queue ...`, nothing otherwise.
std::optional<std::vector<std::string>> queueToolInvocation(int argc, const char* const* argv);

// Whether `dir` holds anything an agent leaves: its lock, config.yaml or a queue file.
// Without any, a count of 0 would be a false all-clear: the wrong directory was read.
bool holdsAgentFiles(const std::string& dir, std::span<const std::string> queueFiles);

// Whether a process holds a flock on `dir`/kelvara.lock, as the agent does while it
// runs there: looked up in `locksTable` (the text of /proc/locks), never by trying it.
bool agentHoldsLock(const std::string& dir, std::string_view locksTable);

// Reads the queue through `files` and prints it to `out`, in text or JSON. An error
// only when the directory could not be listed (nothing is printed then).
MaybeError printQueue(const QueueToolOptions& options, std::unique_ptr<QueueFiles> files, bool agentRunning,
                      std::ostream& out);

// The whole program. Exit status 0 once the queue was printed, 1 when the directory
// cannot be read or holds no agent's files, 2 for a usage error. With no DIR it reads
// `defaultDir`, the service's working directory.
int queueToolMain(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const std::string& defaultDir);

// queueToolMain on standard output and error, reading the service's working directory
// by default.
int queueToolProgram(std::span<const std::string> args);
