#pragma once
// The TCP link to the alarm receiver and its frame loop.
#include <memory>

#include "queue.hpp"
#include "queue_files.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

// Reads back the alarms an earlier run left queued in the working directory (logging
// their number) and queues every frame from now on.
void openAlarmQueue(std::unique_ptr<QueueFiles> files = workingDirQueueFiles(), QueueLimits limits = {});

// For tests only: back to relaying without a queue.
void closeAlarmQueueForTests();

// Connects (a series of attempts) and runs the link, then posts what the link left
// queued; returns only with an error.
Error runClient();

// Reads and relays frames until something fails; always returns an error.
Error handleConnection(Fd& conn);
