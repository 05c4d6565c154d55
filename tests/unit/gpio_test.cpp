// Status indicators: the value written, the order of a full reset, and failures
// that are printed but never reach the caller.
#include "gpio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"
#include "util/console.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

TEST(Gpio, EachOperationWritesItsDigitToItsLine) {
  createGpioFiles();
  StdoutCapture capture;
  struct Step {
    const char* name;
    std::function<void()> run;
    int line;
    const char* value;
  };
  std::vector<Step> steps = {
      {"server on", [] { EXPECT_FALSE(setServerGPIO()); }, 269, "1\n"},
      {"server on again", [] { EXPECT_FALSE(setServerGPIO()); }, 269, "1\n"},
      {"server off", [] { EXPECT_FALSE(resetServerGPIO()); }, 269, "0\n"},
      {"receiver link on", [] { EXPECT_FALSE(setReciverConnectGPIO()); }, 270, "1\n"},
      {"receiver link off", [] { resetReciverConnectGPIO(); }, 270, "0\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    writeFile("/sys/class/gpio/gpio" + std::to_string(step.line) + "/value", "stale");
    step.run();
    EXPECT_EQ(gpioValue(step.line), step.value);
  }
  EXPECT_EQ(capture.text(), "");
}

TEST(Gpio, ResetAllAnnouncesThenWritesLine269BeforeLine270) {
  createGpioFiles();
  writeFile("/sys/class/gpio/gpio269/value", "1\n");
  // Line 270's value file is a FIFO: when the shell opens it, line 269 must be done.
  fs::remove("/sys/class/gpio/gpio270/value");
  ASSERT_EQ(::mkfifo("/sys/class/gpio/gpio270/value", 0644), 0);
  std::string seen269, written270;
  std::thread reader([&] {
    int fd = ::open("/sys/class/gpio/gpio270/value", O_RDONLY);
    seen269 = gpioValue(269);
    char buf[16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) written270.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });
  StdoutCapture capture;
  resetAllGPIO();
  reader.join();
  EXPECT_EQ(capture.text(), "Resetting all GPIOs...\n");
  EXPECT_EQ(seen269, "0\n");
  EXPECT_EQ(written270, "0\n");
}

TEST(Gpio, FailedWritesPrintTheirTextWithoutNewlineAndReturnNoError) {
  // No value files exist in this namespace's empty /sys/class.
  StdoutCapture capture;
  EXPECT_FALSE(setServerGPIO());
  consoleWrite("|");
  EXPECT_FALSE(resetServerGPIO());
  consoleWrite("|");
  EXPECT_FALSE(setReciverConnectGPIO());
  consoleWrite("|");
  resetReciverConnectGPIO();
  consoleWrite("|");
  resetAllGPIO();
  consoleWrite("Setting IP: ");
  // dash reports a failed redirection with status 2.
  EXPECT_EQ(capture.text(),
            "GPIO 269 설정 실패: exit status 2|GPIO 269 설정 실패: exit status 2|"
            "GPIO 270 설정 실패: exit status 2|GPIO 270 리셋 실패: exit status 2|"
            "Resetting all GPIOs...\nGPIO 269 설정 실패: exit status 2GPIO 270 리셋 실패: exit status 2Setting IP: ");
}

TEST(Gpio, AShellThatCannotBeStartedIsReportedByName) {
  ScopedWorkDir dir;
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);  // an empty directory: no sh anywhere
  StdoutCapture capture;
  EXPECT_FALSE(setServerGPIO());
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(capture.text(), "GPIO 269 설정 실패: start sh: No such file or directory");
}

}  // namespace
