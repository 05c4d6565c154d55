#include "util/console.hpp"

#include <unistd.h>
#include <mutex>
#include <string>

#include "util/fd.hpp"

namespace {
// Held only around the write itself; a leaf lock, never taken while calling out.
std::mutex consoleMutex;
std::string pending;  // held-back text of the batching thread, guarded by consoleMutex
thread_local int batchDepth = 0;
// Past this much held-back text a batch writes anyway: output stays timely and small.
constexpr std::size_t kMaxPending = 16 * 1024;

// Console failures are ignored: there is nowhere else to report them.
void flushLocked() {
  writeAll(STDOUT_FILENO, pending);
  pending.clear();
}
}  // namespace

void consoleWrite(std::string_view text) {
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

ConsoleBatch::ConsoleBatch() { ++batchDepth; }

ConsoleBatch::~ConsoleBatch() {
  if (--batchDepth == 0) consoleFlush();
}
