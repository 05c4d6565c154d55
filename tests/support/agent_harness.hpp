#pragma once
// Runs the real kelvara binary for end-to-end tests. It refuses to start it anywhere
// but inside the throw-away test namespace: the agent reboots the machine after
// failed provisioning and reconfigures eth0.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline constexpr const char* kJournalIsStdout = "<the agent's standard output>";

class AgentProcess {
 public:
  // Starts the agent with `workDir` as its working directory; console (stdout and
  // stderr) is captured. The service manager's variables (NOTIFY_SOCKET, WATCHDOG_*)
  // are left out of the environment unless `env` gives them, as in a hand run, and so is
  // JOURNAL_STREAM; kJournalIsStdout as its value names the agent's standard output, as
  // systemd does when the journal takes it. `args` follow the program's name.
  explicit AgentProcess(const std::filesystem::path& workDir, const std::map<std::string, std::string>& env = {},
                        const std::vector<std::string>& args = {});
  ~AgentProcess();  // SIGKILLs the agent if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string console() const;
  // Waits until the console holds `text` `times` times.
  bool waitForConsole(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      int times = 1) const;
  void signal(int sig) const;
  // Waits for the process to end; returns its wait status, or -1 on timeout.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // CPU time (user + system) the agent has used so far, in clock ticks.
  long cpuTicks() const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string console_;
  bool exited_ = false;
  int status_ = 0;
};

// The working directory of one agent run: config.yaml and the log files live here.
struct AgentConfig {
  std::string callNo = "010-1234-5678";
  std::string serverAddress = "127.0.0.1:20000";
  int maxRetries = 3;
  int reconnectInterval = 1;
  int readTimeout = 30;
  std::string restApiEndpoint;
  std::string restApiGetDevice;
};
void writeAgentConfig(const std::filesystem::path& dir, const AgentConfig& cfg);

}  // namespace testing_support
