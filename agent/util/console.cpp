#include "util/console.hpp"

#include <unistd.h>
#include <chrono>
#include <mutex>
#include <string>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace {
// Held only around the write itself; a leaf lock, never taken while calling out.
std::mutex consoleMutex;
std::string pending;  // held-back text of the batching thread, guarded by consoleMutex
// When held-back text last went out, in steady_clock ticks; guarded by consoleMutex.
std::chrono::steady_clock::rep lastFlush = 0;
thread_local int batchDepth = 0;
// Past this much held-back text a batch writes anyway: output stays timely and small.
constexpr std::size_t kMaxPending = 16 * 1024;

std::chrono::steady_clock::rep ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Console failures are ignored: there is nowhere else to report them.
void flushLocked() {
  writeAll(STDOUT_FILENO, pending);
  pending.clear();
  lastFlush = ticksNow();
}
}  // namespace

void consoleWrite(std::string_view message) {
  // The one way out to the console: no outside text in a message reaches it raw.
  const std::string text = shownMessage(message);
  std::lock_guard lock(consoleMutex);
  if (pending.empty() && batchDepth == 0) {
    writeAll(STDOUT_FILENO, text);
    return;
  }
  pending.append(text);
  if (batchDepth == 0 || pending.size() >= kMaxPending) flushLocked();
}

void consoleFlush() {
  std::lock_guard lock(consoleMutex);
  if (!pending.empty()) flushLocked();
}

void consoleFlushAtMostEvery(std::chrono::milliseconds interval) {
  std::lock_guard lock(consoleMutex);
  const auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval).count();
  if (!pending.empty() && ticksNow() - lastFlush >= ticks) flushLocked();
}

ConsoleBatch::ConsoleBatch() { ++batchDepth; }

ConsoleBatch::~ConsoleBatch() {
  if (--batchDepth == 0) consoleFlush();
}
