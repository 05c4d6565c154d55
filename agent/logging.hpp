#pragma once
// The rotating log: stamped lines in the active log file, plain copies on the console.
#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Rotation threshold: a file larger than this (not equal) is rotated.
inline constexpr long long kMaxLogSize = 10'485'760;
inline constexpr int kRotatedLogsKept = 5;
// A logged message is cut to this many bytes (with "... (N bytes)" after the cut):
// whatever outside text it carries, one line costs at most this much of the history.
inline constexpr std::size_t kMaxLoggedMessage = 2048;

extern std::mutex logMutex;

// Opens `filename` for appending (created 0644, close-on-exec) as the active log.
// On failure returns "failed to open log file: <reason>" and leaves any open log as it was.
MaybeError initLogger(const std::string& filename);

// Messages are shown as shownMessage (util/text.hpp) shows them: a line feed inside one,
// a control byte or a URL's credentials never reach the file or the console raw.
// Writes "<stamp> INFO: message" to the file (rotating past the limit), then the
// message and a newline to the console. Before any successful initLogger: console only.
// If a rotation could not reopen the active log, each call tries to open it again first.
void logInfo(const std::string& message);

// As logInfo with "ERROR: " in the file line and before the console copy.
void logError(const std::string& message);

// logError for the stop, whose end no flash may hold up: the console copy goes out at
// once, the file's line from a thread of its own, lines in the order of the calls. A
// write stuck on a frozen flash holds only that thread (and the process, if it is stuck
// in the kernel, until the write returns: docs/promises.md).
void logErrorAside(const std::string& message);
// Waits until every line given to logErrorAside is in the file (or was dropped as the
// file could not be opened), at most until `until`; true if they all are.
bool waitForLogAside(std::chrono::steady_clock::time_point until);

// Closes the active log file, if any; the next log call opens the active log again
// (and skips the file if that fails).
// Callers hold logMutex.
void closeLogger();

// For tests only: closes any open log and forgets all log state, back to "not open".
void resetLoggerForTests();

// "2024/03/07 09:05:01": a time as the log stamps its lines, `t` in local time; the
// status line and the status page show times in the same form.
std::string localStamp(std::time_t t);

namespace logging_internal {
// "2024/03/07 09:05:01 ": the stamp before a log line, `t` in local time.
std::string lineStamp(std::time_t t);

// "20240307_090501": the stamp in a rotated log's name, `t` in local time.
std::string rotationStamp(std::time_t t);

// Renames `from` to kelvara_<timestamp>.log in the working directory and never
// replaces an existing file: a taken name gets "_01" up to "_99" before ".log"
// (each sorts after the one before and before the next second's names).
// Returns the name used, or the rename failure ("rename <from> <to>: <reason>").
Result<std::string> renameToRotated(const std::string& from, std::string_view timestamp);
}  // namespace logging_internal
