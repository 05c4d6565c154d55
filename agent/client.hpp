#pragma once
// The TCP link to the alarm receiver and its frame loop.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log_entry.hpp"
#include "queue.hpp"
#include "queue_files.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"
#include "util/tcp.hpp"

// Everything the relay loop waits for or asks of the world outside: the receiver, the
// management server, the clock and the link indicator. The agent runs on the real
// calls; a simulation puts its own receiver, server and clock here and drives the very
// same loop, step by step, deterministically.
struct RelayIo {
  std::function<Result<Fd>(const std::string& address)> connect;
  // Reads at most `max` bytes (at least 1): no more than the queue can keep.
  std::function<Result<std::size_t>(StreamReader& reader, Deadline deadline, std::size_t max)> readMore;
  // While it waits on the server it serves `watch` (if any): the receiver's socket, read
  // on meanwhile, and the stop's wake-up.
  std::function<MaybeError(const FormData& form, HttpWatch* watch)> upload;
  std::function<Deadline()> now;
  std::function<void(Deadline until)> sleepUntil;
  std::function<void(bool on)> linkIndicator;
};

// The calls of the agent itself: tcpConnect (with a small receive buffer), readMore
// (woken by a stop), sendToRESTAPIForm, the steady clock, a sleep, and the receiver
// link indicator line.
RelayIo realRelayIo();

// For tests only: the loop uses `io` from now on (realRelayIo() puts things back).
void setRelayIoForTests(RelayIo io);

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

// For the stop (SIGINT, SIGTERM), from any thread: waits for the relay to leave the
// queue alone (it never keeps it while it waits on the receiver, the server or a pause),
// then puts the delivered marks held back on the medium, so that after a restart only
// the post in flight is repeated, and after them the frames a read of the relay brought
// meanwhile; all of it within `within`, whatever the flash does (a write still running
// then is left to the process's end, logged, and so are frames it could not queue). The returned hold
// keeps the relay off the queue until the process ends; it holds nothing if the wait ran
// out (logged).
struct StopHold {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<std::atomic<bool>> written;  // the marks' write has returned
  StopHold() = default;
  StopHold(StopHold&&) = default;
  StopHold& operator=(StopHold&&) = delete;
  // Only where the process goes on (tests): lets the relay in once the write left behind
  // has returned, never under it.
  ~StopHold();
  explicit operator bool() const { return lock.owns_lock(); }
};
StopHold settleAlarmQueueForStop(std::chrono::milliseconds within);
