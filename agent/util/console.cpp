#include "util/console.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
// Held only around the write itself; a leaf lock, never taken while calling out.
std::mutex consoleMutex;
std::string pending;  // held-back text of the batching thread, guarded by consoleMutex
thread_local int batchDepth = 0;
// Past this much held-back text a batch writes anyway: output stays timely and small.
constexpr std::size_t kMaxPending = 16 * 1024;

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void flushLocked() {
  writeAll(pending);
  pending.clear();
}
}  // namespace

void consoleWrite(std::string_view text) {
  std::lock_guard lock(consoleMutex);
  if (pending.empty() && batchDepth == 0) {
    writeAll(text);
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
