// The lock on the working directory, whatever stands in the place of kelvara.lock.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <functional>
#include <thread>

#include "e2e/e2e_fixture.hpp"
#include "util/fd.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DirectoryLock : public AgentWorld {
 protected:
  // The agent as a root that may not override file permissions, so that a file or
  // directory without write permission is one it may not write. The capability is
  // dropped on a thread of its own, which alone forks the agent.
  std::unique_ptr<AgentProcess> startWithoutOverride() {
    writeAgentConfig(dir.path(), cfg);
    std::unique_ptr<AgentProcess> started;
    std::thread([&] {
      if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
          ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
        return;
      }
      started = std::make_unique<AgentProcess>(dir.path());
    }).join();
    return started;
  }

  // Whether someone holds the lock: another open of the file cannot take it.
  bool lockHeld() const {
    Fd fd(::open((dir.path() / "kelvara.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
};

TEST_F(DirectoryLock, ALockFileTheAgentMayNotWriteIsStillTaken) {
  startReceiver([](ReceiverConnection&) {});
  const fs::path lock = dir.path() / "kelvara.lock";
  // A FIFO opened for reading alone would wait for a writer, and the start with it.
  for (const char* kind : {"file", "FIFO"}) {
    SCOPED_TRACE(kind);
    fs::remove(lock);
    fs::remove(dir.path() / "kelvara.log");
    if (kind == std::string("file")) {
      writeFile(lock, "");
    } else {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    }
    fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto first = startWithoutOverride();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForConsole("Connected to server\n", 20s)) << first->console();
    EXPECT_TRUE(lockHeld());
    EXPECT_EQ(logText().find("Error locking"), std::string::npos) << logText();

    AgentProcess second(dir.path());
    const int status = second.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.console(), "Error: the working directory is in use by another agent\n");
    first->signal(SIGKILL);
    first->waitExit();
  }
}

TEST_F(DirectoryLock, ALockThatCannotBeTakenEndsTheStartWithStatus1AndTouchesNothing) {
  const std::string symlinkError =
      "Error: the working directory could not be locked: kelvara.lock is a symbolic link, which the agent does not "
      "follow; remove it\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> make;
    std::string console;
  };
  ScopedWorkDir elsewhere;
  const fs::path target = elsewhere.path() / "target";
  const std::vector<Case> cases = {
      {"a link to a file",
       [&](const fs::path& lock) {
         writeFile(target, "");
         fs::create_symlink(target, lock);
       },
       symlinkError},
      {"a link to nowhere", [&](const fs::path& lock) { fs::create_symlink(elsewhere.path() / "none", lock); },
       symlinkError},
      {"a directory", [](const fs::path& lock) { fs::create_directory(lock); },
       "Error: the working directory could not be locked: open kelvara.lock: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir work;
    writeAgentConfig(work.path(), cfg);
    c.make(work.path() / "kelvara.lock");
    AgentProcess a(work.path());
    const int status = a.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(a.console(), c.console);
    EXPECT_FALSE(fs::exists(work.path() / "kelvara.log"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "none"));
  }
  EXPECT_EQ(readFile(target), "");
}

// A directory that cannot hold the lock file at all (read-only, no file there) still
// runs the agent, which says so in its log.
TEST_F(DirectoryLock, ADirectoryWithoutRoomForTheFileRunsWithoutTheLock) {
  writeFile(dir.path() / "kelvara.log", "");
  writeAgentConfig(dir.path(), cfg);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  startReceiver([](ReceiverConnection&) {});
  auto a = startWithoutOverride();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->waitForConsole("Connected to server\n", 20s)) << a->console();
  EXPECT_NE(logText().find(" ERROR: Error locking the working directory: open kelvara.lock: Permission denied"),
            std::string::npos)
      << logText();
  EXPECT_FALSE(fs::exists(dir.path() / "kelvara.lock"));
  a.reset();
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace
