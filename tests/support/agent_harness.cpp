/*
 * Starts the kelvara binary with fork and execve, giving it a built environment and one pipe for
 * both its standard output and error, then lets a test watch, signal and reap it. A reader thread
 * drains the pipe into console_ under mu_, and console() and waitForConsole() work on copies of
 * that text. exited_ records that the child has been reaped: waitExit() sets it, and the
 * destructor consults it before it kills and waits. The agent's config.yaml comes from
 * writeAgentConfig(), which a test calls before it constructs AgentProcess on the same directory.
 */
#include "support/agent_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace testing_support {
namespace fs = std::filesystem;

AgentProcess::AgentProcess(const fs::path& workDir, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args) {
  if (!insideTestNamespace()) {
    throw std::runtime_error("refusing to start kelvara outside the test namespace (use scripts/in-test-namespace)");
  }
  // Close-on-exec leaves the agent only the copies that dup2 puts on descriptors 1 and 2. A stray
  // write end in another child would keep the reader from seeing end-of-file.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  struct stat pipeStat {};
  ::fstat(fds[1], &pipeStat);
  // Made before fork: the child of a threaded process may only exec.
  std::vector<std::string> vars;
  vars.reserve(env.size() + 64);
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    // A name that `env` sets is dropped here and added below, so the caller's value does not
    // compete with an inherited one.
    if (name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_") || name == "JOURNAL_STREAM" ||
        env.contains(std::string(name)))
      continue;
    vars.emplace_back(var);
  }
  for (const auto& [name, value] : env) {
    // JOURNAL_STREAM has the form device:inode. The numbers come from the pipe that becomes the
    // agent's descriptor 1, so device 14 and inode 5021 give "14:5021".
    const std::string v =
        value == kJournalIsStdout ? std::to_string(pipeStat.st_dev) + ":" + std::to_string(pipeStat.st_ino) : value;
    vars.push_back(std::string(name).append("=").append(v));
  }
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  // These pointers lead into the strings of `vars`, which must not grow or change between here and
  // execve.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {"kelvara"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, STDIN_FILENO);
    // _exit leaves alone the exit handlers and stdio buffers that fork copied from the test. The
    // parent learns of the failure from waitExit(), as exit code 127.
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset before the
    // agent starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(KELVARA_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  outFd_ = fds[0];
  // Reads all the time, because the agent would block in write once the pipe was full.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      console_.append(buf, static_cast<size_t>(n));
    }
  });
}

AgentProcess::~AgentProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  // Joined before outFd_ is closed, since the thread reads from it. After a successful waitExit()
  // it has been joined already, hence the test.
  if (reader_.joinable()) reader_.join();
  ::close(outFd_);
}

std::string AgentProcess::console() const {
  std::lock_guard lock(mu_);
  return console_;
}

bool AgentProcess::waitForConsole(const std::string& text, std::chrono::milliseconds timeout, int times) const {
  // Text printed before this call counts too.
  return waitUntil([&] { return countOf(console(), text) >= times; }, timeout);
}

void AgentProcess::signal(int sig) const { ::kill(pid_, sig); }

int AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  bool done = waitUntil(
      [&] {
        // WNOHANG gives 0 while the agent runs and its pid once, on reaping. The pid may then be
        // reused, so exited_ stops later calls from waiting for it again.
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return -1;
  exited_ = true;
  // The pipe reaches end-of-file once the process is gone: take its last words.
  reader_.join();
  return status_;
}

long AgentProcess::cpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command stands in parentheses and may itself hold blanks or ')', so counting starts after
  // the last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void writeAgentConfig(const fs::path& dir, const AgentConfig& cfg) {
  // Escapes the quote and the backslash for a double-quoted YAML string: a"b becomes "a\"b".
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::ostringstream y;
  y << "call_no: " << quote(cfg.callNo) << "\n"
    << "server_address: " << quote(cfg.serverAddress) << "\n"
    << "max_retries: " << cfg.maxRetries << "\n"
    << "reconnect_interval: " << cfg.reconnectInterval << "\n"
    << "read_timeout: " << cfg.readTimeout << "\n"
    << "rest_api_endpoint: " << quote(cfg.restApiEndpoint) << "\n"
    << "rest_api_get_device: " << quote(cfg.restApiGetDevice) << "\n";
  writeFile(dir / "config.yaml", y.str());
}

}  // namespace testing_support
