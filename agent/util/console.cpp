#include "util/console.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {
// Held only around the write itself; a leaf lock, never taken while calling out.
std::mutex consoleMutex;
}  // namespace

void consoleWrite(std::string_view text) {
  std::lock_guard lock(consoleMutex);
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
