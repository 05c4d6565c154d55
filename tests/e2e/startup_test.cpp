// Start-up, shutdown on a signal and idle behaviour of the real binary.
#include <sys/wait.h>
#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.hpp"
#include "util/exec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kBanner =
    "--------------------------------------\n Kelvara System : Version 2.0.0\n--------------------------------------\n";

class Startup : public AgentWorld {};

TEST_F(Startup, ALogThatCannotBeOpenedEndsWithStatus1BeforeAnythingElse) {
  std::filesystem::create_directory(dir.path() / "kelvara.log");
  AgentProcess& a = startAgent();
  int status = a.waitExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(a.console(), "Failed to initialize logger: failed to open log file: open kelvara.log: Is a directory\n");
}

TEST_F(Startup, ASecondAgentInTheSameDirectoryEndsWithStatus1AndTouchesNothing) {
  startReceiver([](ReceiverConnection&) {});
  AgentProcess& first = startAgent();
  ASSERT_TRUE(first.waitForConsole("Connected to server\n", 20s)) << first.console();
  const std::string log = logText();
  const std::string config = readFile(dir.path() / "config.yaml");
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());

  AgentProcess second(dir.path());
  const int status = second.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second.console(), "Error: the working directory is in use by another agent\n");
  EXPECT_EQ(logText(), log);
  EXPECT_EQ(readFile(dir.path() / "config.yaml"), config);
  std::set<std::string> after;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) after.insert(e.path().filename());
  EXPECT_EQ(after, names);
  // The first one still runs and owns the directory; once it is gone, it is free again.
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  first.signal(SIGKILL);
  first.waitExit();
  AgentProcess third(dir.path());
  EXPECT_TRUE(third.waitForConsole("Connected to server\n", 20s)) << third.console();
}

TEST_F(Startup, ConfigurationErrorsEndWithStatus1AfterTheBanner) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no config.yaml at all
    const char* error;
    std::vector<std::string> findings;  // the lines that follow the error and name the keys
  };
  const std::string numbersAndLookup =
      "max_retries: 3\nreconnect_interval: 5\nread_timeout: 60\nrest_api_get_device: http://x/d\n";
  const std::string typo = "cal_no: '010'\nserver_address: a:1\nrest_api_endpoint: http://x/\n" + numbersAndLookup;
  const std::string unclosed = "call_no: [010\nserver_address: a:1\nrest_api_endpoint: http://x/\n";
  const std::string kNoRetries =
      std::string("config.yaml: `max_retries`: missing, so 0: ") +
      "one connection attempt per series is made, not more; give the number of attempts, e.g. 3";
  const std::string kNoInterval =
      std::string("config.yaml: `reconnect_interval`: missing, so 0: ") +
      "connection attempts and links would follow each other with no pause; give seconds, e.g. 5";
  const std::string kNoTimeout =
      std::string("config.yaml: `read_timeout`: missing, so 0: ") +
      "every link to the receiver would end at once; give the seconds to wait for a frame, e.g. 60";
  const std::string kNoLookup = std::string("config.yaml: `rest_api_get_device`: missing: ") +
                                "the board cannot fetch its registration, so no alarm is relayed";
  for (const Case& tc :
       {Case{"missing file", nullptr, "open config.yaml: No such file or directory", {}},
        Case{"empty file",
             "",
             "missing required configuration",
             {"config.yaml: the file holds no settings", "config.yaml: `call_no`: missing; it is required",
              "config.yaml: `server_address`: missing; it is required",
              "config.yaml: `rest_api_endpoint`: missing; it is required", kNoRetries, kNoInterval, kNoTimeout,
              kNoLookup}},
        Case{"call_no without value",
             "call_no:\nserver_address: a:1\nrest_api_endpoint: http://x/\nmax_retries: 3\nreconnect_interval: 5\n"
             "read_timeout: 60\nrest_api_get_device: http://x/d\n",
             "missing required configuration",
             {"config.yaml:1: `call_no`: empty; it is required"}},
        Case{"a typo in a required key",
             typo.c_str(),
             "missing required configuration",
             {"config.yaml:1: `cal_no`: unknown key; did you mean `call_no`?",
              "config.yaml: `call_no`: missing; it is required"}},
        Case{"an unclosed bracket",
             unclosed.c_str(),
             "yaml-cpp: error at line 2, column 15: end of sequence flow not found",
             {"config.yaml:1: `call_no`: the value's opening [ is not closed on its line",
              "config.yaml:2: end of sequence flow not found"}}}) {
    SCOPED_TRACE(tc.name);
    ScopedWorkDir work;
    if (tc.yaml) writeFile(work.path() / "config.yaml", tc.yaml);
    AgentProcess a(work.path());
    int status = a.waitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string following;
    for (const std::string& line : tc.findings) following += "ERROR: " + line + "\n";
    EXPECT_EQ(a.console(), kBanner + "ERROR: Error loading config: " + tc.error + "\n\n" + following);
    std::string log = readFile(work.path() / "kelvara.log");
    EXPECT_NE(log.find(" ERROR: Error loading config: " + std::string(tc.error) + "\n"), std::string::npos) << log;
    for (const std::string& line : tc.findings) EXPECT_NE(log.find(" ERROR: " + line + "\n"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, " INFO: "), 3);
  }
}

TEST_F(Startup, WarningsAreNamedOnTheConsoleInTheLogAndOnTheStatusPageAndTheAgentGoesOn) {
  startReceiver([](ReceiverConnection& c) { c.send(exampleFrame()); });
  writeAgentConfig(dir.path(), cfg);
  writeFile(dir.path() / "config.yaml", readFile(dir.path() / "config.yaml") + "read_timout: 60\n");
  agent = std::make_unique<AgentProcess>(dir.path());
  ASSERT_TRUE(agent->waitForConsole("Connected to server\n", 20s)) << agent->console();
  ASSERT_TRUE(waitUntil([&] { return alarmPosts().size() == 1; }, 10s));
  const std::string warning = "config.yaml:8: `read_timout`: unknown key; did you mean `read_timeout`?";
  const std::string out = agent->console();
  // After the print of the settings, before the work.
  const std::size_t print = out.find("{010-1234-5678 ");
  EXPECT_NE(print, std::string::npos);
  EXPECT_GT(out.find("ERROR: " + warning + "\n"), print) << out;
  EXPECT_LT(out.find("ERROR: " + warning + "\n"), out.find("Getting device info...")) << out;
  EXPECT_EQ(countOf(logText(), " ERROR: " + warning + "\n"), 1);
  const std::string json =
      runProgram({"curl", "-s", "--max-time", "10", "http://127.0.0.1:5119/status.json"}, true).output;
  EXPECT_NE(json.find("\"config_warnings\":{\"lines\":[\"config.yaml:8: `read_timout`: unknown key; did you mean "
                      "`read_timeout`?\"],\"more\":0}"),
            std::string::npos)
      << json;
}

TEST_F(Startup, PrintsTheConfigurationThenStartsTheEndpointAndProvisions) {
  cfg.restApiGetDevice = "";  // the print of an empty last field ends in " }"
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Getting device info...\n"));
  std::string out = a.console();
  EXPECT_EQ(out.rfind(kBanner + "{010-1234-5678 127.0.0.1:20000 3 1 30 " + server.url("/alarm") + " }\n", 0), 0u)
      << out;
  EXPECT_TRUE(a.waitForConsole("Starting HTTP server on :5119\n"));
}

TEST_F(Startup, RemovesLeftoverSaveFilesBeforeLoadingAndNothingElse) {
  namespace fs = std::filesystem;
  // What saves cut short leave: whole copies and empty files. Their names are the
  // writer's own; the others only look alike.
  const std::vector<std::string> leftovers = {"config.yaml.tmp-Ab12Cd", "config.yaml.tmp-000000"};
  const std::vector<std::string> others = {"config.yaml.tmp-Ab12C", "config.yaml.tmp-Ab12Cde", "config.yaml.bak",
                                           "kelvara.yaml.tmp-Ab12Cd", "notes.txt"};
  for (const auto& name : leftovers) writeFile(dir.path() / name, name.ends_with("0") ? "" : "call_no: [\n");
  for (const auto& name : others) writeFile(dir.path() / name, "keep\n");
  fs::create_directory(dir.path() / "config.yaml.tmp-dir000");

  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Getting device info...\n")) << a.console();
  const std::string out = a.console();
  const std::string removed = "Removed 2 leftover temporary configuration file(s)\n";
  EXPECT_EQ(out.rfind(kBanner + removed + "{010-1234-5678 ", 0), 0u) << out;
  EXPECT_NE(logText().find(" INFO: " + removed), std::string::npos);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : others) EXPECT_EQ(readFile(dir.path() / name), "keep\n") << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "config.yaml.tmp-dir000"));
}

TEST_F(Startup, SigtermDuringTheProvisioningPauseEndsAtOnceWithStatus0) {
  registration = "not json";
  writeFile("/sys/class/gpio/gpio269/value", "1\n");
  writeFile("/sys/class/gpio/gpio270/value", "1\n");
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Error getting device info: "));
  std::this_thread::sleep_for(300ms);  // well inside the 60-second pause
  a.signal(SIGTERM);
  int status = a.waitExit(5s);
  ASSERT_TRUE(WIFEXITED(status)) << a.console();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = a.console();
  EXPECT_NE(out.find("ERROR: \nReceived interrupt signal. Cleaning up...\nResetting all GPIOs...\n"), std::string::npos)
      << out;
  EXPECT_EQ(gpioValue(269), "0\n");
  EXPECT_EQ(gpioValue(270), "0\n");
  EXPECT_NE(logText().find(" ERROR: \nReceived interrupt signal. Cleaning up...\n"), std::string::npos);
}

TEST_F(Startup, SigintWhileWaitingForAFrameEndsAtOnceAndAnIdleAgentUsesNoCpu) {
  startReceiver([](ReceiverConnection&) {});
  cfg.readTimeout = 600;
  AgentProcess& a = startAgent();
  ASSERT_TRUE(a.waitForConsole("Connected to server\n", 15s)) << a.console();
  // The link turns its indicator on right after that line, through a shell of its own.
  EXPECT_TRUE(waitUntil([] { return gpioValue(270) == "1\n"; })) << gpioValue(270);
  long before = a.cpuTicks();
  std::this_thread::sleep_for(3s);
  long used = a.cpuTicks() - before;
  EXPECT_LE(used, 3) << "clock ticks used in 3 idle seconds";  // a busy loop would use ~300
  a.signal(SIGINT);
  int status = a.waitExit(5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(gpioValue(270), "0\n");
}

// The flash freezes (tests/probe/flash_freeze.cpp holds every write and sync under the
// working directory) and then a stop comes: the indicators, on sysfs, go off at once,
// and the process ends within its bound of 5 s whatever it left stuck on the flash: the
// stop's log line, the marks' write and sync, the relay inside a queue write.
class StopOnAFrozenFlash : public AgentWorld {
 protected:
  void TearDown() override {
    done = true;
    receiver.reset();
  }

  enum class MoreFrames { None, BeforeTheStop, DuringTheStop, DuringTheStopThenThaw };

  // Three frames are posted, the flash freezes, and the receiver sends three more when
  // `more` says (the last: and the flash comes back soon after, a slow one rather than
  // a frozen one). `stopLines`: what the stop then says.
  void stopWhileFrozen(MoreFrames more, const std::vector<std::string>& stopLines) {
    const std::filesystem::path flag = dir.path().parent_path() / (dir.path().filename().string() + ".frozen");
    struct Thaw {
      std::filesystem::path flag;
      ~Thaw() { std::filesystem::remove(flag); }
    } thaw{flag};
    startReceiver([this](ReceiverConnection& c) {
      for (int n = 0; n < 3; ++n) c.send(exampleFrame());
      if (!waitUntil([this] { return sendMore || done; }, 30s) || !sendMore) return;
      const Bytes one = exampleFrame();
      Bytes three;
      for (int n = 0; n < 3; ++n) three.insert(three.end(), one.begin(), one.end());
      c.send(three);
    });
    const char* asan = std::getenv("ASAN_OPTIONS");
    AgentProcess& a = startAgent({
        {"LD_PRELOAD", KELVARA_FLASH_FREEZE},
        {"KELVARA_FREEZE_FLAG", flag.string()},
        {"KELVARA_FREEZE_DIR", std::filesystem::canonical(dir.path()).string()},
        // A sanitizer build wants its runtime first among the preloaded libraries.
        {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"},
    });
    ASSERT_TRUE(a.waitForConsole("Response Body: ok\n", 20s, 3)) << a.console();
    ASSERT_TRUE(waitUntil([] { return gpioValue(269) == "1\n" && gpioValue(270) == "1\n"; }));
    // Answered: the relay writes their delivered marks, unsynced, before it waits.
    std::this_thread::sleep_for(300ms);
    writeFile(flag, "");
    if (more == MoreFrames::BeforeTheStop) {
      sendMore = true;
      std::this_thread::sleep_for(500ms);
    }
    const std::size_t logBefore = logText().size();
    const auto start = std::chrono::steady_clock::now();
    a.signal(SIGTERM);
    EXPECT_TRUE(waitUntil([] { return gpioValue(269) == "0\n" && gpioValue(270) == "0\n"; }, 2s))
        << gpioValue(269) << gpioValue(270) << a.console();
    const double resetSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (more == MoreFrames::DuringTheStop || more == MoreFrames::DuringTheStopThenThaw) {
      // By now the stop holds the queue, its marks' sync stuck on the flash.
      std::this_thread::sleep_for(300ms);
      sendMore = true;
    }
    if (more == MoreFrames::DuringTheStopThenThaw) {
      std::this_thread::sleep_for(300ms);
      std::filesystem::remove(flag);
    }
    const int status = a.waitExit(10s);
    const double endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << a.console();
    EXPECT_LT(resetSeconds, 2.0);
    EXPECT_LT(endSeconds, 6.0);  // the bound, and room for a loaded machine
    const std::string out = a.console();
    EXPECT_NE(out.find("ERROR: \nReceived interrupt signal. Cleaning up...\nResetting all GPIOs...\n"),
              std::string::npos)
        << out;
    for (const std::string& line : stopLines) EXPECT_EQ(countOf(out, "ERROR: " + line + "\n"), 1) << out;
    EXPECT_EQ(countOf(out, "ERROR: "), stopLines.size() + 1) << out;
    // The flash was frozen indeed: nothing of the stop reached the log.
    if (more != MoreFrames::DuringTheStopThenThaw) {
      EXPECT_EQ(logText().size(), logBefore);
    }
  }

  std::atomic<bool> sendMore{false};
  std::atomic<bool> done{false};
};

const std::string kMarksNotOnFlash =
    "Alarm queue: the delivered marks are not on flash by the end of the stop; alarms delivered since the last "
    "frame was queued may be posted again";

TEST_F(StopOnAFrozenFlash, WithTheRelayWaitingForAFrame) { stopWhileFrozen(MoreFrames::None, {kMarksNotOnFlash}); }

TEST_F(StopOnAFrozenFlash, WithTheRelayStuckInAQueueWrite) {
  stopWhileFrozen(MoreFrames::BeforeTheStop,
                  {"Alarm queue: still busy at the stop; alarms delivered since its last write may be posted again"});
}

// Frames that arrive once the stop holds the queue are queued by the stop after its
// marks. On a flash that stays frozen they cannot be: they go with the process, but not
// without a word.
TEST_F(StopOnAFrozenFlash, FramesReadDuringTheStopAreCountedAsLostWhenTheFlashStaysFrozen) {
  stopWhileFrozen(MoreFrames::DuringTheStop,
                  {kMarksNotOnFlash, "Receiver link: 3 frames read during the stop, lost with it"});
}

TEST_F(StopOnAFrozenFlash, FramesReadDuringAStopOnASlowFlashAreKept) {
  stopWhileFrozen(MoreFrames::DuringTheStopThenThaw, {});
  if (HasFatalFailure()) return;
  // The next start posts them; its receiver link sends three frames of its own.
  sendMore = false;
  AgentProcess& b = startAgent();
  EXPECT_TRUE(b.waitForConsole("Resending 3 saved alarms\n", 20s)) << b.console();
  EXPECT_TRUE(waitUntil([&] { return alarmPosts().size() == 9; }, 20s)) << alarmPosts().size() << b.console();
}

}  // namespace
