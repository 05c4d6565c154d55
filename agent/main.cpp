// Program entry and supervision: start-up, provisioning, the relay loop, signals
// and the board restart.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/reboot.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "device.hpp"
#include "gpio.hpp"
#include "http_server.hpp"
#include "logging.hpp"
#include "network.hpp"
#include "provisioning.hpp"
#include "queue_tool.hpp"
#include "supervision.hpp"
#include "util/console.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace {
constexpr int kProvisioningAttempts = 5;
constexpr int kProvisioningPauseSeconds = 60;
constexpr const char* kReceiverPort = ":20000";
// A failed attempt is logged with what the server or `ip` said cut to this: a board that
// restarts every few minutes for a bad registration logs this much a boot, not more.
constexpr std::size_t kRegistrationErrorLimit = 400;
const std::string kBannerRule(38, '-');
// A stop ends within this, whatever the flash or the indicator lines do (the unit's
// TimeoutStopSec leaves room for the shells that turn the lines off). The indicators,
// on sysfs, go off first, after waiting at most kStopIndicatorWait for a write of theirs
// in progress; the queue's part, waiting for the relay's operation and writing and
// syncing the marks held back, gets what is left but for kStopLastLines, in which the
// log lines of the stop may still reach the file.
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kStopIndicatorWait = std::chrono::seconds(1);
constexpr auto kStopLastLines = std::chrono::milliseconds(250);

[[noreturn]] void rebootSystem() {
  logInfo("Rebooting system...");
  // Writing back what the queue and the log hold can take a while on slow flash.
  BlockingStep syncing("board restart", std::chrono::minutes(2));
  ::sync();
  if (::syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, nullptr) != 0) {
    logError(fmt::format("failed to reboot: {}", systemError("reboot", "", errno).message));
  }
  ::_exit(0);
}

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask of the
// main thread, which blocks them before starting any) and taken by one waiter.
void setupSignalHandler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const Deadline stopBy = Clock::now() + kStopBound;
    // Nothing on the flash may hold the stop: its lines reach the file from a thread of
    // their own, the marks' write and sync from another (settleAlarmQueueForStop), and
    // at the deadline the process ends under whichever of them is stuck.
    logErrorAside("\nReceived interrupt signal. Cleaning up...");
    resetAllGPIOForStop(kStopIndicatorWait);
    // The delivered marks held back go to flash, or a restart posts again every alarm
    // answered since the last frame was queued. Held until the end, the queue's lock
    // keeps the relay from changing the queue behind our back.
    const auto queueHeld = settleAlarmQueueForStop(
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - kStopLastLines - Clock::now())));
    (void)waitForLogAside(stopBy);
    // Other threads may be mid-request; end now without running destructors under them.
    ::_exit(0);
  }).detach();
}

// The configuration's findings go to the log and the status page; the same ones are not
// logged again when the file is read again unchanged.
void reportConfigFindings(const std::vector<ConfigFinding>& findings, std::vector<std::string>& shown) {
  std::vector<std::string> lines;
  lines.reserve(findings.size());
  for (const ConfigFinding& f : findings) lines.push_back(formatFinding(kConfigFile, f));
  if (lines == shown) return;
  for (const std::string& line : lines) logError(line);
  reportConfigWarnings(lines);
  shown = std::move(lines);
}

// Fetches the registration and applies it; restarts the board after five failures in a
// row that a restart may cure. A lookup URL that cannot be used is not one of them.
void provision(std::vector<std::string>& shownFindings) {
  ProvisioningTally tally{.attempts = kProvisioningAttempts};
  std::string held;  // the configuration fault provisioning waits on, as last said
  for (;;) {
    reportProvisioning(tally.curableFailures + 1, kProvisioningAttempts);
    BlockingStep lookup("registration lookup", kHttpRequestTimeout);
    Result<DeviceInfo> info = getDeviceInfo(readSetting(&Config::CallNo));
    std::optional<std::string> configFault;
    if (!info) {
      logError(
          fmt::format("Error getting device info: {}\n", shownText(info.error().message, kRegistrationErrorLimit)));
      if (auto note = takeUnsetClockNote()) logError(*note);
      reportProvisioningError(info.error().message);
      configFault = lookupUrlProblem(readSetting(&Config::RestAPIGetDevice));
    } else {
      setServerGPIO();
      if (MaybeError err = setNetworkConfig(*info)) {
        logError(fmt::format("Error setting network config: {}\n", shownText(err->message, kRegistrationErrorLimit)));
        reportProvisioningError(err->message);
      } else {
        std::unique_lock lock(configMutex);
        config.ServerAddress = info->RecIP + kReceiverPort;
        reportProvisioned(config.ServerAddress);
        return;
      }
    }
    if (configFault && *configFault != held) {
      logError(
          fmt::format("The registration lookup cannot be made: {}. A restart of the board would not cure this, "
                      "so there is none: fix rest_api_get_device in {}, which is read again before each "
                      "attempt, every {} s",
                      *configFault, kConfigFile, kProvisioningPauseSeconds));
    }
    held = configFault.value_or("");
    reportProvisioningHeld(held);
    const AfterFailure next = afterFailedAttempt(tally, configFault.has_value());
    if (next == AfterFailure::RestartBoard) rebootSystem();
    {
      BlockingStep pause("provisioning pause", std::chrono::seconds(kProvisioningPauseSeconds));
      pauseSeconds(kProvisioningPauseSeconds);
    }
    if (next == AfterFailure::RereadAndRetry) {
      BlockingStep reading("configuration reading", std::chrono::seconds(10));
      ConfigReading reread = reloadConfigIfSound();
      reportConfigFindings(reread.findings, shownFindings);
    }
  }
}

[[noreturn]] void relayForever() {
  for (;;) {
    Error err = runClient();
    consoleWrite(fmt::format("Error: {}\n", err.message), ConsolePriority::Warning);
    reportLinkDown(err.message);
    const std::int32_t pause = readSetting(&Config::ReconnectInterval);
    BlockingStep pausing("reconnect pause", std::chrono::seconds(pause));
    pauseSeconds(pause);
  }
}

struct DirectoryLock {
  bool inUse = false;    // another agent holds it
  MaybeError error{};    // it could not be taken: the start ends
  MaybeError missing{};  // the directory cannot hold the lock file at all: logged, the agent runs on
};

// One agent per working directory: two would append to the same queue files and
// rotate the same log. The lock lasts as long as the process (the descriptor is never
// closed) and goes with it, however it ends. A lock file that exists is always used:
// flock needs no write access, so one the agent may not write is opened read-only.
// Only when the directory cannot hold the file (read-only or full, and no file there) does
// the agent run without a lock, as it would on a board with nowhere to put one.
DirectoryLock lockWorkingDirectory() {
  constexpr const char* kName = "kelvara.lock";
  // O_NONBLOCK: a FIFO in the file's place must not hold up the start.
  int fd = ::open(kName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // Only the file's creation can fail for want of room.
  if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) return {.missing = systemError("open", kName, errno)};
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    const int writeErr = errno;
    fd = ::open(kName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return {.missing = systemError("open", kName, writeErr)};
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      return {.error = Error{fmt::format("{} is a symbolic link, which the agent does not follow; remove it", kName)}};
    }
    return {.error = systemError("open", kName, errno)};
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {.inUse = true};
    return {.error = systemError("lock", kName, err)};
  }
  return {};
}

int run() {
  // Before anything of the directory's is touched: the agent holding it owns them.
  const DirectoryLock lock = lockWorkingDirectory();
  if (lock.inUse) {
    consoleWrite("Error: the working directory is in use by another agent\n");
    return 1;
  }
  if (lock.error) {
    consoleWrite(fmt::format("Error: the working directory could not be locked: {}\n", lock.error->message));
    return 1;
  }
  if (MaybeError err = initLogger("kelvara.log")) {
    consoleWrite(fmt::format("Failed to initialize logger: {}\n", err->message));
    return 1;
  }
  logInfo(kBannerRule);
  logInfo(fmt::format(" Kelvara System : Version {}", kKelvaraVersion));
  logInfo(kBannerRule);
  // A directory that cannot hold the lock file (read-only) still runs the agent.
  if (lock.missing) logError(fmt::format("Error locking the working directory: {}\n", lock.missing->message));

  // Temporary files of saves cut short by a crash or a power cut; a save that is
  // running cannot exist yet.
  LeftoverRemoval leftovers = removeConfigLeftovers();
  if (leftovers.removed > 0) {
    logInfo(fmt::format("Removed {} leftover temporary configuration file(s)", leftovers.removed));
  }
  if (leftovers.error) {
    logError(fmt::format("Error removing leftover temporary configuration files: {}\n", leftovers.error->message));
  }

  std::vector<ConfigFinding> findings;
  if (MaybeError err = loadConfig(&findings)) {
    logError(fmt::format("Error loading config: {}\n", err->message));
    // Which keys: the error alone does not say (a file that cannot be read says it all).
    for (const ConfigFinding& f : findings) {
      if (!f.key.empty() || f.line != 0 || f.message != err->message) logError(formatFinding(kConfigFile, f));
    }
    return 1;
  }
  // No other thread exists yet, so the record can be read without the lock. The two
  // server URLs are shown, as everywhere, without their secrets.
  Config shown = config;
  shown.RestAPIEndpoint = maskUrl(shown.RestAPIEndpoint);
  shown.RestAPIGetDevice = maskUrl(shown.RestAPIGetDevice);
  consoleWrite(formatConfig(shown) + "\n");
  // What the agent starts with but cannot work with: named, and it goes on, so that the
  // status page shows it on site (an unknown key is allowed by the file format).
  std::vector<std::string> shownFindings;
  reportConfigFindings(findings, shownFindings);

  // The orderly ends exit at once; an exception turns the indicators off on its way out.
  try {
    setupSignalHandler();
    // After the signal handling, so that its thread too leaves SIGINT and SIGTERM to the waiter.
    startSupervision();
    startHTTPServer();
    // Ready before provisioning: see kelvara(8), SERVICE.
    notifyReady();
    provision(shownFindings);
    openAlarmQueue();
    relayForever();
  } catch (...) {
    resetAllGPIO();
    throw;
  }
}
}  // namespace

int main(int argc, char** argv) {
  // Started as kelvara-queue (a link to this program) or as `kelvara queue`: the field tool.
  if (auto toolArgs = queueToolInvocation(argc, argv)) return queueToolProgram(*toolArgs);
  // The options answer questions and leave the board and the directory alone.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Command command = parseCommandLine(args);
  if (command.kind != Command::Kind::Run) return runCommand(command);
  // A peer that closes a socket must never kill the agent; programs we start get
  // the default action back.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    consoleWrite(fmt::format("fatal error: {}\n", e.what()));
  } catch (...) {
    consoleWrite("fatal error: unknown exception\n");
  }
  return 2;
}
