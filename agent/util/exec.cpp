/*
 * Runs one program to its end and reports failure to start, a bad exit and captured output in a
 * single result. The steps depend on their order: make the pipe, spawn, close the parent's write
 * end, drain the pipe, then reap the child. Failures up to the spawn return early, with no child
 * to wait for.
 */
#include "util/exec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/fd.hpp"

extern char** environ;

namespace {
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigdescr_np returns null for a signal it does not know; the number is shown then.
    const char* name = sigdescr_np(WTERMSIG(status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "unknown wait status " + std::to_string(status);
}
}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, bool captureOutput) {
  ProgramRun run;
  if (argv.empty()) {
    run.error = Error{"run: empty argument vector"};
    return run;
  }
  Fd readEnd, writeEnd;
  if (captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      run.error = systemError("pipe for", argv[0], errno);
      return run;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    // dup2 clears close-on-exec on the copies; both streams share one pipe so the
    // bytes keep the order in which the program wrote them.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child must not inherit our blocked SIGINT/SIGTERM mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals ignored in the parent stay ignored through exec, so these three go back to their
  // default action in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies; with this one still open, the read loop below would never see
  // end of file.
  writeEnd.reset();
  if (rc != 0) {
    // posix_spawnp returns the error number, so rc is used here and not errno.
    run.error = Error{"start " + argv[0] + ": " + std::strerror(rc)};
    return run;
  }

  // Draining comes before waitpid: a child that fills the pipe blocks until it is read, so waiting
  // first could hang both.
  if (captureOutput) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A failed read ends the capture like end of file; the output so far is kept.
        break;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = systemError("wait for", argv[0], errno);
      return run;
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.error = Error{describeStatus(status)};
  return run;
}
