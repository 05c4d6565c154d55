// Status indicators: the value written, the order of a full reset, and failures
// that are printed but never reach the caller.
#include "gpio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The stop's reset, in a child process of its own: it switches every later write off
// for good, which the other tests must not inherit.

// Shells this process has started that still run.
int runningShells() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream status(e.path() / "status");
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
    }
    if (name == "sh" && ppid == self) ++n;
  }
  return n;
}

TEST(GpioStopDeathTest, NothingLightsALineAfterTheStopsReset) {
  EXPECT_EXIT(
      {
        createGpioFiles();
        setServerGPIO();
        setReciverConnectGPIO();
        StdoutCapture capture;
        resetAllGPIOForStop();
        // The main thread goes on for a moment: the link comes up, a lookup succeeds.
        setReciverConnectGPIO();
        setServerGPIO();
        const bool ok =
            gpioValue(269) == "0\n" && gpioValue(270) == "0\n" && capture.text() == "Resetting all GPIOs...\n";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GpioStopDeathTest, TheStopsResetWaitsForAWriteInProgress) {
  EXPECT_EXIT(
      {
        createGpioFiles();
        // Line 270's value file is a FIFO: the main thread's write blocks until it is read.
        fs::remove("/sys/class/gpio/gpio270/value");
        if (::mkfifo("/sys/class/gpio/gpio270/value", 0644) != 0) std::_Exit(2);
        std::thread linkUp([] { setReciverConnectGPIO(); });
        if (!waitUntil([] { return runningShells() == 1; }, std::chrono::seconds(5))) std::_Exit(3);
        std::thread stop([] { resetAllGPIOForStop(); });
        // A reset that did not wait would start its own shells now, and its write of
        // line 270 could land before the main thread's.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int shellsMeanwhile = runningShells();
        std::string written;
        while (written.size() < 4) {
          int fd = ::open("/sys/class/gpio/gpio270/value", O_RDONLY);
          char buf[16];
          ssize_t n;
          while ((n = ::read(fd, buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
          ::close(fd);
        }
        linkUp.join();
        stop.join();
        std::_Exit(shellsMeanwhile == 1 && written == "1\n0\n" && gpioValue(269) == "0\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
