#include "supervision.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"
#include "util/notify.hpp"
#include "util/text.hpp"

namespace {
using namespace std::chrono_literals;

// A burst of alarms changes the count thousands of times a second; the manager (PID 1)
// needs only the latest line, and a quarter of a second late is still current for a person.
constexpr Clock::duration kStatusSpacing = 250ms;
constexpr const char* kBetweenSteps = "work between blocking steps";

// When the main thread will be back, and from what: written by the main thread alone,
// read by the supervision thread. A torn pair only mislabels a message.
std::atomic<bool> stepsWatched{false};
std::atomic<Clock::rep> dueBack{0};
std::atomic<const char*> dueWhat{kBetweenSteps};

// Alarms queued in the same second, oldest first: enough to tell since when the oldest
// waits without a time per alarm.
struct WaitingRun {
  std::time_t since;
  std::size_t count;
};
// A long outage with alarms every few seconds would make a run per second; past this
// the newest runs are merged, which can only make a later oldest look older than it is.
constexpr std::size_t kMaxWaitingRuns = 64;

// The facts, kept whether or not a service manager listens: the status page reads them.
// stateMu is held only to change or copy them, never across I/O.
std::mutex stateMu;
StatusFacts state;                                         // under stateMu
std::deque<WaitingRun> waitingRuns;                        // under stateMu
std::string pendingReplyStatus;                            // under stateMu: of the reply being read
bool supervisedByManager = false;                          // under stateMu
std::optional<std::chrono::microseconds> watchdogSetting;  // under stateMu

const Clock::time_point processStart = Clock::now();
const std::time_t processStartWall = std::time(nullptr);

struct Supervisor {
  NotifyTarget target;
  std::optional<std::chrono::microseconds> watchdog;
  std::condition_variable wake;
  bool changed = false;   // under stateMu: facts changed since the line was last made
  bool stopping = false;  // under stateMu
  std::thread thread;
};
// Set before the thread starts and cleared after it ends; used by the main thread and,
// to mark a change, by whichever thread reports one under stateMu.
Supervisor* supervisor = nullptr;

// An outside text in the line: enough to recognise it, not a page.
std::string piece(std::string_view text) { return cutText(text, kOutsideTextLimit); }

void markChanged(Supervisor& s) {
  // The thread is already due to send when the flag is set: one wake-up per line, not per event.
  if (!s.changed) {
    s.changed = true;
    s.wake.notify_one();
  }
}

// `change` returns whether the status line may have changed.
template <class Change>
void update(Change change) {
  std::lock_guard lock(stateMu);
  if (change(state) && supervisor) markChanged(*supervisor);
}

// Cut to kStatusTextLimit bytes, never inside a UTF-8 sequence, the cut shown.
std::string keptText(std::string_view text) { return cutText(text, kStatusTextLimit); }

bool linkIsUp(const StatusFacts& f) { return f.phase == StatusFacts::Phase::Connected; }

// A down link counts from when it went down, or from when dialling first began.
void noteLinkDown(StatusFacts& f) {
  if (linkIsUp(f) || f.phase == StatusFacts::Phase::Starting || f.phase == StatusFacts::Phase::Provisioning) {
    f.linkSince = std::time(nullptr);
  }
}

void noteWaiting(StatusFacts& f, std::size_t count) {
  const std::time_t now = std::time(nullptr);
  if (count > f.waiting) {
    const std::size_t more = count - f.waiting;
    if (!waitingRuns.empty() && (waitingRuns.back().since == now || waitingRuns.size() >= kMaxWaitingRuns)) {
      waitingRuns.back().count += more;
    } else {
      waitingRuns.push_back({now, more});
    }
  } else {
    // Alarms leave the queue oldest first.
    std::size_t fewer = f.waiting - count;
    while (fewer > 0 && !waitingRuns.empty()) {
      const std::size_t taken = std::min(fewer, waitingRuns.front().count);
      waitingRuns.front().count -= taken;
      fewer -= taken;
      if (waitingRuns.front().count == 0) waitingRuns.pop_front();
    }
  }
  if (count == 0) waitingRuns.clear();
  f.waiting = count;
  f.waitingSince = waitingRuns.empty() ? 0 : waitingRuns.front().since;
}

std::time_t wallTimeOf(Deadline when) {
  const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - when);
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
}

void supervise(Supervisor& s) {
  std::optional<Clock::duration> interval;
  Clock::duration margin{};
  if (s.watchdog) {
    // Half the interval, as the manager advises: one late or lost keep-alive is not fatal.
    interval = std::chrono::duration_cast<Clock::duration>(*s.watchdog) / 2;
    margin = std::chrono::duration_cast<Clock::duration>(*s.watchdog);
  }
  Deadline nextKeepAlive = Clock::now();
  Deadline nextStatus = Clock::now();
  std::string lastLine;
  std::unique_lock lock(stateMu);
  while (!s.stopping) {
    const Deadline now = Clock::now();
    std::vector<std::string> messages;
    std::string logLine;
    bool logAsError = true;
    if (interval && now >= nextKeepAlive) {
      const Deadline due{Clock::duration(dueBack.load(std::memory_order_acquire))};
      const bool late = now > due + margin;
      if (late != state.stuckIn.has_value()) {
        if (late) {
          const char* what = dueWhat.load(std::memory_order_relaxed);
          state.stuckIn = what;
          state.stuckSince = wallTimeOf(due);
          logLine = fmt::format("Watchdog: the main thread is not back from {} (due {}); keep-alives stopped", what,
                                localStamp(state.stuckSince));
        } else {
          state.stuckIn.reset();
          logLine = "Watchdog: the main thread is back; keep-alives resumed";
          logAsError = false;
        }
        s.changed = true;
      }
      if (!late) messages.emplace_back("WATCHDOG=1");
      nextKeepAlive = now + *interval;
    }
    if (s.changed && now >= nextStatus) {
      s.changed = false;
      std::string line = formatStatus(state);
      if (line != lastLine) {
        messages.push_back("STATUS=" + line);
        lastLine = std::move(line);
        nextStatus = now + kStatusSpacing;
      }
    }
    if (!messages.empty() || !logLine.empty()) {
      lock.unlock();
      // A message the manager did not take is not retried: the next keep-alive is due
      // within half an interval, and the next change sends the whole line again.
      for (const std::string& m : messages) sendNotification(s.target, m);
      // Last: if the log itself is what hangs, this thread waits here, which is harmless.
      if (!logLine.empty()) (logAsError ? logError : logInfo)(logLine);
      lock.lock();
      continue;
    }
    if (interval && s.changed) {
      s.wake.wait_until(lock, std::min(nextKeepAlive, nextStatus));
    } else if (interval) {
      s.wake.wait_until(lock, nextKeepAlive);
    } else if (s.changed) {
      s.wake.wait_until(lock, nextStatus);
    } else {
      s.wake.wait(lock);
    }
  }
}
}  // namespace

void startSupervision() {
  if (supervisor) return;
  // The service manager's variables, not settings of the agent: they say whether and how
  // it is supervised, and are absent in a hand run.
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  Result<std::optional<NotifyTarget>> opened = openNotifyTarget(socketName ? socketName : "");
  if (!opened) {
    logError(fmt::format("Service manager notification disabled: {}", opened.error().message));
    return;
  }
  std::optional<NotifyTarget>& target = *opened;
  if (!target.has_value()) return;
  auto* s = new Supervisor;
  s->target = std::move(*target);
  s->watchdog =
      watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
  dueWhat.store(kBetweenSteps, std::memory_order_relaxed);
  dueBack.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  stepsWatched.store(true, std::memory_order_relaxed);
  std::lock_guard lock(stateMu);
  supervisedByManager = true;
  watchdogSetting = s->watchdog;
  supervisor = s;
  s->thread = std::thread(supervise, std::ref(*s));
}

void notifyReady() {
  if (!supervisor) return;
  if (MaybeError err = sendNotification(supervisor->target, "READY=1")) {
    logError(fmt::format("Service manager notification failed: {}", err->message));
  }
}

BlockingStep::BlockingStep(const char* what, Deadline until) {
  if (!stepsWatched.load(std::memory_order_relaxed)) return;
  savedDue_ = dueBack.load(std::memory_order_relaxed);
  savedWhat_ = dueWhat.load(std::memory_order_relaxed);
  // A pause of zero or less seconds returns at once: it has not overrun anything.
  until = std::max(until, Clock::now());
  dueWhat.store(what, std::memory_order_relaxed);
  dueBack.store(until.time_since_epoch().count(), std::memory_order_release);
}

BlockingStep::~BlockingStep() {
  if (!savedWhat_) return;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (savedDue_ > now) {
    dueWhat.store(savedWhat_, std::memory_order_relaxed);
    dueBack.store(savedDue_, std::memory_order_release);
  } else {
    dueWhat.store(kBetweenSteps, std::memory_order_relaxed);
    dueBack.store(now, std::memory_order_release);
  }
}

void reportProvisioning(int attempt, int attempts) {
  update([&](StatusFacts& f) {
    if (f.phase == StatusFacts::Phase::Provisioning && f.attempt == attempt && f.attempts == attempts) return false;
    f.phase = StatusFacts::Phase::Provisioning;
    f.attempt = attempt;
    f.attempts = attempts;
    return true;
  });
}

void reportDialling(const std::string& address, int attempt) {
  update([&](StatusFacts& f) {
    noteLinkDown(f);
    std::string kept = keptText(address);
    if (f.phase == StatusFacts::Phase::Dialling && f.attempt == attempt && f.receiver == kept) return false;
    f.phase = StatusFacts::Phase::Dialling;
    f.attempt = attempt;
    f.receiver = std::move(kept);
    return true;
  });
}

void reportConnected(const std::string& address) {
  update([&](StatusFacts& f) {
    if (!linkIsUp(f)) {
      f.linkSince = std::time(nullptr);
      f.dialError.clear();
    }
    std::string kept = keptText(address);
    if (f.phase == StatusFacts::Phase::Connected && f.receiver == kept) return false;
    f.phase = StatusFacts::Phase::Connected;
    f.receiver = std::move(kept);
    return true;
  });
}

void reportLinkDown(const std::string& reason) {
  update([&](StatusFacts& f) {
    noteLinkDown(f);
    std::string kept = keptText(reason);
    if (f.phase == StatusFacts::Phase::LinkDown && f.linkError == kept) return false;
    f.phase = StatusFacts::Phase::LinkDown;
    f.linkError = std::move(kept);
    return true;
  });
}

void reportAlarmsWaiting(std::size_t count) {
  update([&](StatusFacts& f) {
    if (f.waiting == count) return false;
    noteWaiting(f, count);
    return true;
  });
}

void reportDelivered() {
  update([&](StatusFacts& f) {
    const std::time_t now = std::time(nullptr);
    f.deliveredAt = now;
    f.deliveredStatus = std::exchange(pendingReplyStatus, std::string());
    if (f.lastUpload == StatusFacts::Upload::Delivered && f.lastUploadAt == now) return false;
    f.lastUpload = StatusFacts::Upload::Delivered;
    f.lastUploadAt = now;
    return true;
  });
}

void reportUploadError(const std::string& error) {
  update([&](StatusFacts& f) {
    f.lastUpload = StatusFacts::Upload::Failed;
    f.lastUploadAt = std::time(nullptr);
    f.uploadErrorAt = f.lastUploadAt;
    f.uploadError = keptText(error);
    pendingReplyStatus.clear();
    return true;
  });
}

void reportProvisioningError(std::string_view error) {
  update([&](StatusFacts& f) {
    f.provisioningError = keptText(error);
    f.provisioningErrorAt = std::time(nullptr);
    return false;
  });
}

void reportProvisioningHeld(std::string_view why) {
  update([&](StatusFacts& f) {
    std::string kept = keptText(why);
    if (f.provisioningHeld == kept) return false;
    f.provisioningHeld = std::move(kept);
    return true;
  });
}

void reportConfigWarnings(const std::vector<std::string>& lines) {
  update([&](StatusFacts& f) {
    const std::size_t kept = std::min(lines.size(), kConfigWarningsKept);
    std::vector<std::string> next;
    next.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) next.push_back(keptText(lines[i]));
    const bool changed = f.configWarnings.size() + f.configWarningsLeftOut != lines.size();
    f.configWarnings = std::move(next);
    f.configWarningsLeftOut = lines.size() - kept;
    return changed;
  });
}

void reportProvisioned(std::string_view receiver) {
  update([&](StatusFacts& f) {
    f.provisionedAt = std::time(nullptr);
    f.registeredReceiver = keptText(receiver);
    f.provisioningHeld.clear();
    return false;
  });
}

void reportDialFailed(std::string_view error) {
  update([&](StatusFacts& f) {
    f.dialError = keptText(error);
    return false;
  });
}

void reportReplyStatus(std::string_view status) {
  update([&](StatusFacts&) {
    pendingReplyStatus = keptText(status);
    return false;
  });
}

void reportIndicator(int line, bool on, std::string_view error) {
  update([&](StatusFacts& f) {
    StatusFacts::Indicator* indicator = line == 269 ? &f.serverLine : line == 270 ? &f.linkLine : nullptr;
    if (indicator) *indicator = {.value = on ? 1 : 0, .writtenAt = std::time(nullptr), .error = keptText(error)};
    return false;
  });
}

StatusSnapshot statusSnapshot() {
  StatusSnapshot snap;
  {
    std::lock_guard lock(stateMu);
    snap.facts = state;
    snap.supervised = supervisedByManager;
    snap.watchdog = watchdogSetting;
  }
  snap.startedAt = processStartWall;
  snap.uptime = Clock::now() - processStart;
  snap.now = std::time(nullptr);
  return snap;
}

std::string formatStatus(const StatusFacts& f) {
  std::string line;
  if (f.stuckIn) line = fmt::format("Stuck: {} not back since {}; ", *f.stuckIn, localStamp(f.stuckSince));
  switch (f.phase) {
    case StatusFacts::Phase::Starting: line += "Starting"; break;
    case StatusFacts::Phase::Provisioning:
      if (!f.provisioningHeld.empty()) {
        line += fmt::format("Provisioning held: {}; fix config.yaml, it is read again before each attempt",
                            piece(f.provisioningHeld));
      } else {
        line += fmt::format("Provisioning, attempt {} of {}", f.attempt, f.attempts);
      }
      break;
    case StatusFacts::Phase::Dialling:
      line += fmt::format("Receiver link dialling {}, attempt {}", piece(f.receiver), f.attempt);
      break;
    case StatusFacts::Phase::Connected: line += fmt::format("Receiver link connected to {}", piece(f.receiver)); break;
    case StatusFacts::Phase::LinkDown: line += fmt::format("Receiver link down: {}", piece(f.linkError)); break;
  }
  if (f.phase != StatusFacts::Phase::Starting && f.phase != StatusFacts::Phase::Provisioning) {
    line += fmt::format("; alarms waiting: {}", f.waiting);
  }
  if (const std::size_t warnings = f.configWarnings.size() + f.configWarningsLeftOut; warnings > 0) {
    line += fmt::format("; config.yaml: {} warning{}", warnings, warnings == 1 ? "" : "s");
  }
  if (f.lastUpload == StatusFacts::Upload::Delivered) {
    line += fmt::format("; last alarm delivered {}", localStamp(f.lastUploadAt));
  } else if (f.lastUpload == StatusFacts::Upload::Failed) {
    line += fmt::format("; last upload error {}: {}", localStamp(f.lastUploadAt), piece(f.uploadError));
  }
  // The manager drops a status that is not valid UTF-8, and a line break would end it.
  return shownText(line);
}

void watchStepsForTests() { stepsWatched.store(true, std::memory_order_relaxed); }

const char* currentStepForTests() {
  const char* what = dueWhat.load(std::memory_order_relaxed);
  return what == kBetweenSteps ? nullptr : what;
}

void stopSupervisionForTests() {
  stepsWatched.store(false, std::memory_order_relaxed);
  if (supervisor) {
    {
      std::lock_guard lock(stateMu);
      supervisor->stopping = true;
    }
    supervisor->wake.notify_one();
    supervisor->thread.join();
  }
  std::lock_guard lock(stateMu);
  delete supervisor;
  supervisor = nullptr;
  state = StatusFacts{};
  waitingRuns.clear();
  pendingReplyStatus.clear();
  supervisedByManager = false;
  watchdogSetting.reset();
}
