/*
 * Keeps a second network namespace alive through a forked child that only pauses, and reaches it
 * by the child's /proc entry. Commands enter with nsenter, functions on a thread that calls setns.
 * Steps put commands off until runAll runs them in order and stops at the first failure.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace testing_support {

NetNamespace::NetNamespace() {
  pid_ = ::fork();
  if (pid_ == 0) {
    // _exit skips the exit handlers and buffered output copied from the parent.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net");
  // The child unshares in its own time; its namespace link differs from ours once it has. If
  // unshare fails, that never happens and ready_ ends up false.
  ready_ = pid_ > 0 && waitUntil([&] {
             std::error_code ec;
             auto theirs = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid_), ec);
             return !ec && theirs != mine;
           });
}

NetNamespace::~NetNamespace() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

ProgramRun NetNamespace::run(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + pid() + "/ns/net"});
  return runProgram(argv, true);
}

bool NetNamespace::inside(const std::function<void()>& f) const {
  bool entered = false;
  // setns moves only the calling thread, so a throwaway thread leaves the caller where it was.
  // Joining it keeps the captured references valid.
  std::thread([&] {
    Fd ns(::open(fmt::format("/proc/{}/ns/net", pid_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    f();
  }).join();
  return entered;
}

std::function<ProgramRun()> NetNamespace::step(std::vector<std::string> argv) const {
  // Captures this, so the namespace object must outlive the returned step.
  return [this, argv = std::move(argv)] { return run(argv); };
}

std::function<ProgramRun()> localStep(std::vector<std::string> argv) {
  return [argv = std::move(argv)] { return runProgram(argv, true); };
}

std::string runAll(const std::vector<std::function<ProgramRun()>>& steps) {
  for (const auto& step : steps) {
    ProgramRun r = step();
    if (r.error) return r.error->message + ": " + r.output;
  }
  return {};
}

}  // namespace testing_support
