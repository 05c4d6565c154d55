#include "logging.hpp"
#include "util/console.hpp"
std::mutex logMutex;
MaybeError initLogger(const std::string&) { return std::nullopt; }
void logInfo(const std::string& m) { consoleWrite(m + "\n"); }
void logError(const std::string& m) { consoleWrite("ERROR: " + m + "\n"); }
void closeLogger() {}
