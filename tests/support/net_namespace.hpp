#pragma once
// A network namespace of a test's own inside the test namespace: a peer that is not
// on the board's network (or a router to one) can live there.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "util/exec.hpp"
#include "util/fd.hpp"

namespace testing_support {

// Held open by a child that waits for the end; commands run inside it through nsenter.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ready() const { return ready_; }
  std::string pid() const { return std::to_string(pid_); }
  ProgramRun run(std::vector<std::string> argv) const;
  // `argv` run inside the namespace later, as a step of runAll.
  std::function<ProgramRun()> step(std::vector<std::string> argv) const;
  // Runs `f` on a thread of its own inside the namespace, so sockets it opens belong
  // there; false if the thread could not enter it.
  bool inside(const std::function<void()>& f) const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// `argv` run later in the test's own namespace, as a step of runAll.
std::function<ProgramRun()> localStep(std::vector<std::string> argv);
// Runs each command; the first failure, named with its output, or empty.
std::string runAll(const std::vector<std::function<ProgramRun()>>& steps);

}  // namespace testing_support
