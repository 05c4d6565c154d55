#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

// A fresh temporary directory that the test makes its working directory; the old
// working directory is restored and the directory removed at the end.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

// Polls `done` every 10 ms until it is true or the timeout ends; returns its last value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// True inside the throw-away test namespace that scripts/in-test-namespace makes.
bool insideTestNamespace();

// Captures what the code under test writes to standard output (fd 1) while alive.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  int savedFd_ = -1;
  std::filesystem::path file_;
};

// Makes a directory read-only through a bind mount over itself, which holds even for
// root (the test process has a mount namespace of its own), and enters it so relative
// names resolve there. The mount is undone at the end.
class ScopedReadOnlyMount {
 public:
  explicit ScopedReadOnlyMount(const std::filesystem::path& dir);
  ~ScopedReadOnlyMount();
  ScopedReadOnlyMount(const ScopedReadOnlyMount&) = delete;
  ScopedReadOnlyMount& operator=(const ScopedReadOnlyMount&) = delete;
  bool ok() const { return readOnly_ && entered_; }
  // Which step failed and why, when !ok().
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  bool readOnly_ = false;
  bool entered_ = false;
  std::string failure_;
};

// Creates /sys/class/gpio/gpio269/value and gpio270/value (inside the namespace's tmpfs).
void createGpioFiles();
// The value file's content ("1\n", "0\n", or "" if absent).
std::string gpioValue(int line);

// Counts occurrences of `needle` in `hay`.
int countOf(const std::string& hay, const std::string& needle);

// "YYYY/MM/DD HH:MM:SS ": the local time stamp that starts each log line.
inline constexpr std::size_t kStampLength = 20;
// The text with every digit replaced by '9', to compare stamps and dated names by shape.
std::string digitsMasked(std::string text);
inline constexpr std::string_view kStampShape = "9999/99/99 99:99:99 ";
// Whether `line` starts with a log time stamp.
bool hasStamp(std::string_view line);

}  // namespace testing_support
