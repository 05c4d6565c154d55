/*
 * Sets up and tears down the surroundings a fuzz target runs in. enterScratchDirectory records its
 * path in scratch, and removeScratch deletes it on normal exit, from fail or from the sanitizer's
 * death callback. Relative paths given to writeFile land there only once that directory has been
 * entered.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// From the sanitizers' runtime when one is linked in; absent from a plain build. The
// name is the runtime's own.
extern "C" void __sanitizer_set_death_callback(void (*callback)())  // NOLINT(bugprone-reserved-identifier)
    __attribute__((weak));

namespace fuzz {

namespace {
std::string scratch;
void removeScratch() {
  if (scratch.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  // An empty path turns any later call into a no-op, since more than one exit route may get here.
  scratch.clear();
}
}  // namespace

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  // abort skips atexit handlers, so the directory is removed here first.
  removeScratch();
  std::abort();
}

void silenceConsole() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fail(__FILE__, __LINE__, "cannot open /dev/null for stdout");
  ::close(null);
}

void writeFile(const char* path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing brings out errors that buffered writes have not shown yet.
  if (!out.flush()) fail(__FILE__, __LINE__, "cannot write a scratch file");
}

void enterScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvara-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data()) || ::chdir(pattern.c_str()) != 0) {
    fail(__FILE__, __LINE__, "cannot make and enter a scratch directory");
  }
  scratch = pattern;
  std::atexit(removeScratch);
  // The weak symbol is null when no runtime defines it.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(removeScratch);
}

}  // namespace fuzz
