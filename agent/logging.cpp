#include "logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/fd.hpp"

std::mutex logMutex;

namespace {

constexpr std::string_view kRotatedStem = "kelvara";
// Same-second twins get _01.._99; two digits keep them in name order.
constexpr int kMaxTwinSuffix = 99;

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm;
}

// "2024/03/07 09:05:01 " for now. A burst logs many lines a second: the text is
// made once per second, not once per line. Callers hold logMutex.
std::time_t cachedSecond = -1;
std::string cachedStamp;

const std::string& stamp() {
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    cachedStamp = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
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

// Reopens the active log after a rotation step closed it. A failure leaves logFile
// empty, and the next log call tries again.
bool reopenActiveLog() {
  if (MaybeError err = initLogger(currentLogPath)) {
    consoleWrite(fmt::format("Error creating new log file: {}\n", err->message));
    return false;
  }
  return true;
}

void rotateLog() {
  closeLogger();
  std::tm tm = localNow();
  std::string timestamp = fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (auto renamed = logging_internal::renameToRotated(currentLogPath, timestamp); !renamed) {
    consoleWrite(fmt::format("Error renaming log file: {}\n", renamed.error().message));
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
    consoleWrite(
        fmt::format("Error checking log file size: {}\n", systemError("stat", currentLogPath, errno).message));
    return;
  }
  if (st.st_size > kMaxLogSize) rotateLog();
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// kelvara_*.log, '*' being any run (even empty) of bytes; names never hold '/'.
bool isRotatedLogName(std::string_view name) {
  constexpr std::string_view kPrefix = "kelvara_";
  constexpr std::string_view kSuffix = ".log";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

void cleanupOldLogs() {
  std::string dir = directoryOf(currentLogPath);
  std::string activeName = currentLogPath.substr(currentLogPath.rfind('/') + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;  // a missing or unreadable directory holds nothing to clean

  std::vector<std::string> matches;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (!isRotatedLogName(name) || name == activeName) continue;
    matches.push_back(dir == "." ? std::string(name) : dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name));
  }
  // A listing cut short could make a newer log look like one of the oldest.
  if (errno != 0) {
    consoleWrite(fmt::format("Error finding old log files: {}\n", systemError("readdir", dir, errno).message));
    return;
  }
  if (matches.size() <= static_cast<size_t>(kRotatedLogsKept)) return;

  // Stamps sort in time order, so the greatest names are the newest.
  std::sort(matches.begin(), matches.end(), std::greater<>());
  for (size_t i = kRotatedLogsKept; i < matches.size(); ++i) {
    if (::unlink(matches[i].c_str()) != 0) {
      consoleWrite(fmt::format("Error removing old log file {}: {}\n", matches[i],
                               systemError("remove", matches[i], errno).message));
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

void logLine(std::string_view level, const std::string& message, const std::string& consoleText) {
  std::lock_guard lock(logMutex);
  if (fileLogging) {
    // A rotation that could not reopen the active log finishes here, so one failed
    // open does not silence the file for the rest of the run.
    if (!logFile && reopenActiveLog()) cleanupOldLogs();
    if (logFile) {
      writeLine(level, message);
      checkLogSize();
    }
  }
  consoleWrite(consoleText);
}

}  // namespace

MaybeError initLogger(const std::string& filename) {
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

void logInfo(const std::string& message) { logLine("INFO: ", message, message + "\n"); }

void logError(const std::string& message) { logLine("ERROR: ", message, "ERROR: " + message + "\n"); }

void closeLogger() { logFile.reset(); }  // a failed close changes nothing worth reporting

void resetLoggerForTests() {
  std::lock_guard lock(logMutex);
  fileLogging = false;
  logFile.reset();
  currentLogPath.clear();
  cachedSecond = -1;  // a test may have changed the time zone
}

namespace logging_internal {

Result<std::string> renameToRotated(const std::string& from, std::string_view timestamp) {
  std::string base = fmt::format("{}_{}", kRotatedStem, timestamp);
  for (int twin = 0;; ++twin) {
    std::string name = twin == 0 ? base + ".log" : fmt::format("{}_{:02d}.log", base, twin);
    int err = renameNoReplace(from, name);
    if (err == 0) return name;
    if (err != EEXIST || twin == kMaxTwinSuffix) return fail(systemError("rename", from + " " + name, err).message);
  }
}

}  // namespace logging_internal
