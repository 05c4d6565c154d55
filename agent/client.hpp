#pragma once
// The TCP link to the alarm receiver and its frame loop.
#include "util/error.hpp"
#include "util/fd.hpp"

// Connects (a series of attempts) and runs the link; returns only with an error.
Error runClient();

// Reads and relays frames until something fails; always returns an error.
Error handleConnection(Fd& conn);
