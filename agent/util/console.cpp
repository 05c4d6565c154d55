#include "util/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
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

// Journal prefixes: -1 not decided yet (at the first write), 0 off, 1 on. The output so
// far ends a line (pending text included); both guarded by consoleMutex.
int journalMode = -1;
bool atLineStart = true;

bool stdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  return stream != nullptr && ::fstat(STDOUT_FILENO, &st) == 0 && journalStreamIs(stream, st.st_dev, st.st_ino);
}

std::chrono::steady_clock::rep ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Console failures are ignored: there is nowhere else to report them.
void flushLocked() {
  writeAll(STDOUT_FILENO, pending);
  pending.clear();
  lastFlush = ticksNow();
}
}  // namespace

void consoleWrite(std::string_view message, ConsolePriority priority) {
  // The one way out to the console: no outside text in a message reaches it raw.
  std::string text = shownMessage(message);
  std::lock_guard lock(consoleMutex);
  if (journalMode < 0) journalMode = stdoutIsJournal() ? 1 : 0;
  std::string prefixed;
  if (journalMode == 1) {
    prefixed = withJournalPrefixes(text, priority, atLineStart);
    text = prefixed;
  }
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

bool journalStreamIs(std::string_view journalStream, dev_t device, ino_t inode) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view digits, std::uint64_t& out) {
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    return !digits.empty() && ec == std::errc() && ptr == end;
  };
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  return number(journalStream.substr(0, colon), dev) && number(journalStream.substr(colon + 1), ino) &&
         dev == static_cast<std::uint64_t>(device) && ino == static_cast<std::uint64_t>(inode);
}

std::string withJournalPrefixes(std::string_view text, ConsolePriority priority, bool& lineStart) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    if (lineStart) {
      const ConsolePriority p = line == "\n" ? ConsolePriority::Info : priority;
      out += '<';
      out += static_cast<char>('0' + static_cast<int>(p));
      out += '>';
    }
    out.append(line);
    lineStart = line.ends_with('\n');
    at = end;
  }
  return out;
}

void setJournalPrefixesForTests(int mode) {
  std::lock_guard lock(consoleMutex);
  journalMode = mode;
  atLineStart = true;
}
