#pragma once
// The two status indicator lines, written through the shell. A failed write is only
// reported on the console (no newline); it never reaches the caller.
#include <chrono>

#include "util/error.hpp"

MaybeError setServerGPIO();          // line 269 on; always returns empty
MaybeError resetServerGPIO();        // line 269 off; always returns empty
MaybeError setReciverConnectGPIO();  // line 270 on; always returns empty
void resetReciverConnectGPIO();      // line 270 off
void resetAllGPIO();                 // prints "Resetting all GPIOs...", then 269 off, then 270 off

// resetAllGPIO for the end of the process (the signal waiter): once a write of the
// main thread in progress has ended (waiting at most `within`), and from then on every
// other write is a no-op, so no line is lit again after its reset.
inline constexpr std::chrono::seconds kStopWaitForWrite{5};
void resetAllGPIOForStop(std::chrono::milliseconds within = kStopWaitForWrite);
