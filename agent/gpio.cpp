#include "gpio.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "supervision.hpp"
#include "util/console.hpp"
#include "util/exec.hpp"

namespace {

constexpr int kServerLine = 269;
constexpr int kReceiverLinkLine = 270;

// Writes 1 or 0 to the line's value file through the shell. The command line is made
// of fixed texts and numbers only: nothing from outside reaches the shell. A failure
// is printed as "GPIO <line> <action> 실패: <reason>", without a newline.
void writeLine(int line, bool on, std::string_view action) {
  const std::string commandLine = fmt::format("echo {} > /sys/class/gpio/gpio{}/value", on ? 1 : 0, line);
  ProgramRun run = runProgram({"sh", "-c", commandLine}, /*captureOutput=*/false);
  if (run.error) consoleWrite(fmt::format("GPIO {} {} 실패: {}", line, action, run.error->message));
  reportIndicator(line, on, run.error ? run.error->message : std::string());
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
