#pragma once
// The rotating log: stamped lines in the active log file, plain copies on the console.
#include <mutex>
#include <string>

#include "util/error.hpp"

// Rotation threshold: a file larger than this (not equal) is rotated.
inline constexpr long long kMaxLogSize = 10'485'760;
inline constexpr int kRotatedLogsKept = 5;

extern std::mutex logMutex;

// Opens `filename` for appending (created 0644, close-on-exec) as the active log.
// On failure returns "failed to open log file: %v" and leaves the line writer as it was.
MaybeError initLogger(const std::string& filename);

// Writes "<stamp> INFO: message" to the file (rotating past the limit), then the
// message and a newline to the console.
void logInfo(const std::string& message);

// As logInfo with "ERROR: " in the file line and before the console copy.
void logError(const std::string& message);

// Closes the active log file, if any. Callers hold logMutex.
void closeLogger();
