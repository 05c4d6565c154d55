#include "gpio.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "supervision.hpp"
#include "util/console.hpp"
#include "util/exec.hpp"
#include "util/lock.hpp"

namespace {

constexpr int kServerLine = 269;
constexpr int kReceiverLinkLine = 270;

// Held for each write, so the stop's reset cannot land before a write the main
// thread has started; `stopping` turns every write that comes later into nothing.
std::mutex linesMutex;
std::atomic<bool> stopping{false};

// Writes 1 or 0 to the line's value file through the shell. The command line is made
// of fixed texts and numbers only: nothing from outside reaches the shell. A failure
// is printed as "GPIO <line> <action> 실패: <reason>", without a newline.
// The caller holds linesMutex (or has given up waiting for it).
void writeLineLocked(int line, bool on, std::string_view action) {
  const std::string commandLine = fmt::format("echo {} > /sys/class/gpio/gpio{}/value", on ? 1 : 0, line);
  ProgramRun run = runProgram({"sh", "-c", commandLine}, /*captureOutput=*/false);
  if (run.error) consoleWrite(fmt::format("GPIO {} {} 실패: {}", line, action, run.error->message));
  reportIndicator(line, on, run.error ? run.error->message : std::string());
}

void writeLine(int line, bool on, std::string_view action) {
  std::lock_guard lock(linesMutex);
  if (stopping.load()) return;
  writeLineLocked(line, on, action);
}

// The console's word for each write: every write is a "setting" but for the receiver
// link going off, which is a "reset".
constexpr std::string_view kSet = "설정";
constexpr std::string_view kReset = "리셋";

}  // namespace

MaybeError setServerGPIO() {
  writeLine(kServerLine, true, kSet);
  return std::nullopt;
}

MaybeError resetServerGPIO() {
  writeLine(kServerLine, false, kSet);
  return std::nullopt;
}

MaybeError setReciverConnectGPIO() {
  writeLine(kReceiverLinkLine, true, kSet);
  return std::nullopt;
}

void resetReciverConnectGPIO() { writeLine(kReceiverLinkLine, false, kReset); }

void resetAllGPIO() {
  consoleWrite("Resetting all GPIOs...\n");
  resetServerGPIO();
  resetReciverConnectGPIO();
}

void resetAllGPIOForStop(std::chrono::milliseconds within) {
  stopping.store(true);
  // A write that hangs (a value file nobody reads) must not keep the agent from
  // stopping: after the wait the reset goes ahead regardless.
  std::unique_lock lock(linesMutex, std::defer_lock);
  (void)tryLockWithin(lock, within);
  consoleWrite("Resetting all GPIOs...\n");
  writeLineLocked(kServerLine, false, kSet);
  writeLineLocked(kReceiverLinkLine, false, kReset);
}
