#pragma once
// Supervision by the service manager: readiness, a watchdog that is fed only while the
// main thread keeps its word, and a one-line status for `systemctl status`.
//
// The main thread declares, before each step that may block, the latest time it will be
// back (BlockingStep). A small thread sends the manager's keep-alive every half watchdog
// interval while that time, plus one watchdog interval of margin, has not passed; once
// the main thread overruns it, the keep-alives stop and the manager ends the process.
// Without NOTIFY_SOCKET in the environment nothing is started and every call here
// returns at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

// Reads the service manager's variables (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) and,
// when there is a socket, starts the supervision thread. Call once from the main thread;
// the time until its first BlockingStep counts as work between steps.
void startSupervision();

// Start-up has reached the point where the service counts as running.
void notifyReady();

// Declares, on the main thread, that it will be back by `until` from the step that
// follows; when the step is over, the time spent between steps is bounded by the margin
// again. Steps may nest: an inner step never shortens an outer one. `what` names the
// step in the status line and the log when it overruns (a text that outlives the step).
class BlockingStep {
 public:
  BlockingStep(const char* what, Deadline until);
  BlockingStep(const char* what, Clock::duration within) : BlockingStep(what, Clock::now() + within) {}
  ~BlockingStep();
  BlockingStep(const BlockingStep&) = delete;
  BlockingStep& operator=(const BlockingStep&) = delete;

 private:
  std::int64_t savedDue_ = 0;
  const char* savedWhat_ = nullptr;
};

// Status events, from the main thread. The line is sent when it has changed, at most
// four times a second (a burst of alarms changes it thousands of times a second).
void reportProvisioning(int attempt, int attempts);
void reportDialling(const std::string& address, int attempt);
void reportConnected(const std::string& address);
void reportLinkDown(const std::string& reason);
void reportAlarmsWaiting(std::size_t count);
void reportDelivered();
void reportUploadError(const std::string& error);

// Events that only the status page shows; the line stays as it is. Texts from outside
// are kept cut to kStatusTextLimit bytes (at a character boundary), so a snapshot and
// a page made of one stay small whatever an error says.
inline constexpr std::size_t kStatusTextLimit = 300;
void reportProvisioningError(std::string_view error);
void reportProvisioned(std::string_view receiver);  // the registered receiver, host:port
void reportDialFailed(std::string_view error);      // one failed connection attempt
// The status line of the alarm reply just read ("200 OK"); the next reportDelivered
// takes it as the delivery's.
void reportReplyStatus(std::string_view status);
// Provisioning waits on a fault that no restart of the board cures (the lookup URL of
// config.yaml); empty when it no longer does. Shown on the status line too.
void reportProvisioningHeld(std::string_view why);
// What the configuration in force holds that the agent cannot work with, one line per
// finding; replaces the lines before. The first kConfigWarningsKept are kept, the rest counted.
inline constexpr std::size_t kConfigWarningsKept = 8;
void reportConfigWarnings(const std::vector<std::string>& lines);
// A write of an indicator line (269 or 270; others are not kept): the value written and
// the failure's text, empty when it was written.
void reportIndicator(int line, bool on, std::string_view error);

// What the status line is made of.
struct StatusFacts {
  enum class Phase { Starting, Provisioning, Dialling, Connected, LinkDown };
  Phase phase = Phase::Starting;
  int attempt = 0;
  int attempts = 0;       // provisioning only
  std::string receiver;   // host:port
  std::string linkError;  // LinkDown only
  std::size_t waiting = 0;
  enum class Upload { None, Delivered, Failed };
  Upload lastUpload = Upload::None;
  std::time_t lastUploadAt = 0;
  std::string uploadError;             // the last upload error, whatever came since
  std::optional<std::string> stuckIn;  // the step the main thread overran
  std::time_t stuckSince = 0;          // when it was due back

  // For the status page. Times are wall-clock seconds, 0 for never.
  std::string provisioningError;  // the last failed attempt's
  std::time_t provisioningErrorAt = 0;
  std::time_t provisionedAt = 0;
  std::string registeredReceiver;  // host:port, once provisioned
  std::time_t linkSince = 0;       // when the link last went up or down (down: or dialling began)
  std::string dialError;           // the last failed connection attempt since the link was last up
  std::time_t waitingSince = 0;    // when the oldest waiting alarm was queued (0: none waits)
  std::time_t deliveredAt = 0;
  std::string deliveredStatus;  // the reply's status line; empty when it did not arrive whole
  std::time_t uploadErrorAt = 0;
  struct Indicator {
    int value = -1;  // -1: not written yet
    std::time_t writtenAt = 0;
    std::string error;  // the last write's failure, empty when it was written
  };
  Indicator serverLine;                     // 269
  Indicator linkLine;                       // 270
  std::string provisioningHeld;             // why provisioning waits on config.yaml; empty: it does not
  std::vector<std::string> configWarnings;  // at most kConfigWarningsKept
  std::size_t configWarningsLeftOut = 0;
};

// The facts at one moment, copied under the lock the status events take (a copy of a
// few small texts: the main thread never waits on a reader for longer).
struct StatusSnapshot {
  StatusFacts facts;
  bool supervised = false;  // started by a service manager (NOTIFY_SOCKET)
  std::optional<std::chrono::microseconds> watchdog;
  std::time_t startedAt = 0;  // wall clock, when the process started
  Clock::duration uptime{};
  std::time_t now = 0;
};
StatusSnapshot statusSnapshot();

// One line as shownText (util/text.hpp) shows it (control characters and invalid bytes
// escaped, credentials masked, the texts from outside cut), times in local time as in the log's stamps, for example
// "Receiver link connected to 10.0.0.5:20000; alarms waiting: 0; last alarm delivered 2026/12/17 11:52:03".
std::string formatStatus(const StatusFacts& facts);

// For tests only: stops the supervision thread and forgets its state and every fact.
void stopSupervisionForTests();
// For tests only: keeps track of the main thread's steps without a service manager, so
// that currentStepForTests() can tell whether a call runs inside a declared step.
void watchStepsForTests();
// The step the main thread has declared and is in now; nullptr between steps.
const char* currentStepForTests();
