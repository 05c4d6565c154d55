#include "gpio.hpp"

#include <string_view>

#include "util/console.hpp"
#include "util/exec.hpp"

namespace {
// One indicator write. The command lines are fixed texts: nothing from outside
// reaches the shell.
void writeLine(const char* commandLine, std::string_view failureText) {
  ProgramRun run = runProgram({"sh", "-c", commandLine}, /*captureOutput=*/false);
  if (run.error) consoleWrite(std::string(failureText) + run.error->message);
}
}  // namespace

MaybeError setServerGPIO() {
  writeLine("echo 1 > /sys/class/gpio/gpio269/value", "GPIO 269 설정 실패: ");
  return std::nullopt;
}

MaybeError resetServerGPIO() {
  writeLine("echo 0 > /sys/class/gpio/gpio269/value", "GPIO 269 설정 실패: ");
  return std::nullopt;
}

MaybeError setReciverConnectGPIO() {
  writeLine("echo 1 > /sys/class/gpio/gpio270/value", "GPIO 270 설정 실패: ");
  return std::nullopt;
}

void resetReciverConnectGPIO() { writeLine("echo 0 > /sys/class/gpio/gpio270/value", "GPIO 270 리셋 실패: "); }

void resetAllGPIO() {
  consoleWrite("Resetting all GPIOs...\n");
  resetServerGPIO();
  resetReciverConnectGPIO();
}
