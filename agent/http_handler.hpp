#pragma once
// The phone number endpoint on TCP port 5119.
#include "util/error.hpp"

// Registers "/update-phone" and starts the listener thread; returns at once.
// The thread prints "Starting HTTP server on :5119" and, if serving fails, logs
// "HTTP server error: %v\n" once and ends.
void startHTTPServer();
