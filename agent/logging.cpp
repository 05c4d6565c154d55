#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

std::mutex logMutex;

namespace {

constexpr std::string_view kRotatedStem = "kelvara";
constexpr std::string_view kRotatedPrefix = "kelvara_";
// Same-second twins get _01.._99; two digits keep them in name order.
constexpr int kMaxTwinSuffix = 99;

// A board installed now still runs after January 2038: stamps and rotated names
// need a time_t past 32 bits (32-bit builds define _TIME_BITS=64).
static_assert(sizeof(std::time_t) >= 8, "the log's stamps need a 64-bit time_t");

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The stamp of now. A burst logs many lines a second: the text is made once per
// second, not once per line. Callers hold logMutex.
std::time_t cachedSecond = -1;
std::string cachedStamp;

const std::string& stamp() {
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedStamp = logging_internal::lineStamp(now);
    cachedSecond = now;
  }
  return cachedStamp;
}

std::string currentLogPath;
Fd logFile;                // the active log while it is open
bool fileLogging = false;  // set once initLogger has succeeded: lines belong in a file

// One stamped line in one write: nothing is buffered here, so a crash or a reboot
// never loses a line that was logged. A failed write is dropped.
void writeLine(std::string_view level, std::string_view message) {
  const std::string& now = stamp();
  std::string line;
  line.reserve(now.size() + level.size() + message.size() + 1);
  line.append(now).append(level).append(message);
  if (!message.ends_with('\n')) line += '\n';
  while (::write(logFile.get(), line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void cleanupOldLogs();

// Opens `filename` as the active log. Callers hold logMutex.
MaybeError openLog(const std::string& filename) {
  currentLogPath = filename;
  int fd;
  do {
    fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Error{"failed to open log file: " + systemError("open", filename, err).message};
  }
  logFile.reset(fd);
  fileLogging = true;
  return std::nullopt;
}

// Reopens the active log after a rotation step closed it. A failure leaves logFile
// empty, and the next log call tries again.
bool reopenActiveLog() {
  if (MaybeError err = openLog(currentLogPath)) {
    consoleWrite(fmt::format("Error creating new log file: {}\n", err->message), ConsolePriority::Error);
    return false;
  }
  return true;
}

void rotateLog() {
  closeLogger();
  const std::string timestamp = logging_internal::rotationStamp(std::time(nullptr));
  if (auto renamed = logging_internal::renameToRotated(currentLogPath, timestamp); !renamed) {
    consoleWrite(fmt::format("Error renaming log file: {}\n", renamed.error().message), ConsolePriority::Error);
    // The active log is still in place with all its lines: keep appending to it.
    // It stays over the limit, so the next call's size check tries again.
    reopenActiveLog();
    return;
  }
  if (!reopenActiveLog()) return;
  cleanupOldLogs();
}

void checkLogSize() {
  struct stat st {};
  if (::fstat(logFile.get(), &st) != 0) {
    consoleWrite(fmt::format("Error checking log file size: {}\n", systemError("stat", currentLogPath, errno).message),
                 ConsolePriority::Error);
    return;
  }
  if (st.st_size > kMaxLogSize) rotateLog();
}

// kelvara_*.log, '*' being any run (even empty) of bytes; names never hold '/'.
bool isRotatedLogName(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  return name.size() >= kRotatedPrefix.size() + kSuffix.size() && name.starts_with(kRotatedPrefix) &&
         name.ends_with(kSuffix);
}

void cleanupOldLogs() {
  const std::string dir = parentDirectory(currentLogPath);
  const std::string activeName = currentLogPath.substr(currentLogPath.rfind('/') + 1);
  auto listing = listDirectory(dir, kRotatedPrefix);
  if (!listing) {
    // A missing or unreadable directory holds nothing to clean. A listing cut short
    // could make a newer log look like one of the oldest: then nothing is removed.
    if (!listing.error().openFailed) {
      consoleWrite(fmt::format("Error finding old log files: {}\n", listing.error().error.message),
                   ConsolePriority::Error);
    }
    return;
  }
  std::vector<std::string> matches;
  for (const DirEntry& entry : *listing) {
    if (!isRotatedLogName(entry.name) || entry.name == activeName) continue;
    matches.push_back(dir == "." ? entry.name : dir == "/" ? "/" + entry.name : dir + "/" + entry.name);
  }
  if (matches.size() <= static_cast<size_t>(kRotatedLogsKept)) return;

  // Stamps sort in time order, so the greatest names are the newest.
  std::sort(matches.begin(), matches.end(), std::greater<>());
  for (size_t i = kRotatedLogsKept; i < matches.size(); ++i) {
    if (::unlink(matches[i].c_str()) != 0) {
      consoleWrite(fmt::format("Error removing old log file {}: {}\n", matches[i],
                               systemError("remove", matches[i], errno).message),
                   ConsolePriority::Error);
    }
  }
}

// rename(2) that fails with EEXIST rather than replace `to`; returns 0 or the errno.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // Kernel or filesystem without RENAME_NOREPLACE: link(2) refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    // Leave one name only, or the reopened active log would grow the rotated one.
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// The file's part of a log call. Callers hold logMutex.
void fileLine(std::string_view level, const std::string& message) {
  if (!fileLogging) return;
  // A rotation that could not reopen the active log finishes here, so one failed
  // open does not silence the file for the rest of the run.
  if (!logFile && reopenActiveLog()) cleanupOldLogs();
  if (logFile) {
    writeLine(level, message);
    checkLogSize();
  }
}

// The console's part of a log call, `message` already shown. The console's way out keeps
// line feeds only at a message's ends: a message that starts with its own (the signal's)
// goes out as the prefix and its line feeds, then the rest.
void consoleLine(std::string_view consolePrefix, const std::string& message, ConsolePriority priority) {
  const std::size_t lead = message.find_first_not_of('\n');
  const std::size_t split = lead == std::string::npos ? 0 : lead;
  const std::string consoleHead = std::string(consolePrefix) + message.substr(0, split);
  const std::string consoleText = message.substr(split) + "\n";
  if (split > 0) consoleWrite(consoleHead, priority);
  consoleWrite(split > 0 ? consoleText : consoleHead + consoleText, priority);
}

void logLine(std::string_view level, const std::string& raw, std::string_view consolePrefix, ConsolePriority priority) {
  // The one way out to the file: outside text in a message can neither forge a line nor
  // drive a terminal, and no message is longer than kMaxLoggedMessage.
  const std::string message = shownMessage(raw, kMaxLoggedMessage);
  std::lock_guard lock(logMutex);
  fileLine(level, message);
  consoleLine(consolePrefix, message, priority);
}

// The lines of logErrorAside on their way to the file. Never destroyed: its writer may
// still be inside a write when the process ends.
struct Aside {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  std::uint64_t handed = 0;
  std::uint64_t written = 0;
  bool writer = false;
};
Aside& aside() {
  static Aside* a = new Aside;
  return *a;
}

void writeAside() {
  Aside& a = aside();
  for (;;) {
    std::string message;
    {
      std::unique_lock lock(a.mu);
      a.cv.wait(lock, [&] { return !a.lines.empty(); });
      message = std::move(a.lines.front());
      a.lines.pop_front();
    }
    {
      std::lock_guard lock(logMutex);
      fileLine("ERROR: ", message);
    }
    {
      std::lock_guard lock(a.mu);
      ++a.written;
    }
    a.cv.notify_all();
  }
}

}  // namespace

MaybeError initLogger(const std::string& filename) {
  std::lock_guard lock(logMutex);
  return openLog(filename);
}

void logInfo(const std::string& message) { logLine("INFO: ", message, "", ConsolePriority::Info); }

void logError(const std::string& message) { logLine("ERROR: ", message, "ERROR: ", ConsolePriority::Error); }

void logErrorAside(const std::string& raw) {
  const std::string message = shownMessage(raw, kMaxLoggedMessage);
  consoleLine("ERROR: ", message, ConsolePriority::Error);
  Aside& a = aside();
  std::lock_guard lock(a.mu);
  if (!a.writer) {
    try {
      std::thread(writeAside).detach();
      a.writer = true;
    } catch (const std::system_error&) {
      return;  // no thread to be had: the console has the line
    }
  }
  a.lines.push_back(message);
  ++a.handed;
  a.cv.notify_all();
}

bool waitForLogAside(std::chrono::steady_clock::time_point until) {
  Aside& a = aside();
  std::unique_lock lock(a.mu);
  return a.cv.wait_until(lock, until, [&] { return a.written == a.handed; });
}

void closeLogger() { logFile.reset(); }  // a failed close changes nothing worth reporting

void resetLoggerForTests() {
  std::lock_guard lock(logMutex);
  fileLogging = false;
  logFile.reset();
  currentLogPath.clear();
  cachedSecond = -1;  // a test may have changed the time zone
}

std::string localStamp(std::time_t t) {
  const std::tm tm = localTime(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace logging_internal {

std::string lineStamp(std::time_t t) { return localStamp(t) + " "; }

std::string rotationStamp(std::time_t t) {
  const std::tm tm = localTime(t);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Result<std::string> renameToRotated(const std::string& from, std::string_view timestamp) {
  std::string base = fmt::format("{}_{}", kRotatedStem, timestamp);
  for (int twin = 0;; ++twin) {
    std::string name = twin == 0 ? base + ".log" : fmt::format("{}_{:02d}.log", base, twin);
    int err = renameNoReplace(from, name);
    if (err == 0) return name;
    if (err != EEXIST || twin == kMaxTwinSuffix)
      return fail(systemError("rename", fmt::format("{} {}", from, name), err).message);
  }
}

}  // namespace logging_internal
