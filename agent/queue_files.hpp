#pragma once
// The real file layer of the alarm queue: segment files in the working directory, or
// in any directory for reading only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue.hpp"

// The queue's files in the working directory. Never follows a symbolic link and never
// opens anything but a regular file (a FIFO named like a segment must not block the
// agent). sync(name) flushes that file whichever descriptor wrote it.
std::unique_ptr<QueueFiles> workingDirQueueFiles();

// The queue's files in `dir`, for reading only (the queue tool): nothing is opened for
// writing, and every write, cut, sync and removal is refused with an error. Fails when
// the directory cannot be opened.
Result<std::unique_ptr<QueueFiles>> readOnlyQueueFiles(const std::string& dir);
