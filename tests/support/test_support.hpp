#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace testing_support
