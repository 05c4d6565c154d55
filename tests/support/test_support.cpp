/*
 * Gives tests scoped changes to process-wide state (working directory, standard output, a
 * read-only mount) along with small file, polling and text helpers. Each scoped object makes its
 * change in the constructor and undoes it in the destructor, so nested ones must end in reverse
 * order. The GPIO helpers work on real /sys paths, and creating those files is therefore tied to
 * the namespace check.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

ScopedWorkDir::ScopedWorkDir() : previous_(fs::current_path()) {
  std::string pattern = (fs::temp_directory_path() / "kelvara-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::current_path(dir_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  // Leaves the directory before deleting it, and gives the owner full access again in case a test
  // took it away. Errors go to ec because a destructor must not throw.
  fs::current_path(previous_, ec);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // One last look at the deadline, in case the condition came true since the loop's own test.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool insideTestNamespace() {
  // The initial user namespace maps the whole id range; ours maps root alone.
  std::string map = readFile("/proc/self/uid_map");
  // Both must hold: the variable alone could also be set in an ordinary shell.
  return std::getenv("KELVARA_TEST_NAMESPACE") != nullptr && map.find("4294967295") == std::string::npos;
}

StdoutCapture::StdoutCapture() {
  std::string pattern = (fs::temp_directory_path() / "kelvara-stdout-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = pattern;
  // Keeps the real output alive for the destructor. The swap is made on the descriptor itself, so
  // output of child processes is caught as well.
  savedFd_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  ::dup2(savedFd_, STDOUT_FILENO);
  ::close(savedFd_);
  std::error_code ec;
  fs::remove(file_, ec);
}

// Text still in a stdio or iostream buffer is not in the file yet; flush before calling this.
std::string StdoutCapture::text() const { return readFile(file_); }

// Failures are recorded in failure_ instead of thrown. Read-only takes two mounts, because Linux
// ignores the read-only flag on the call that creates a bind mount; a remount has to set it.
ScopedReadOnlyMount::ScopedReadOnlyMount(const fs::path& dir) : dir_(dir) {
  auto failed = [&](const char* step) { failure_ = std::string(step) + ": " + std::strerror(errno); };
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    failed("statvfs");
    return;
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failed("bind mount");
    return;
  }
  // Set before the remount, so the destructor detaches the bind mount even if the remount fails.
  mounted_ = true;
  // Flags locked on the parent mount must be repeated or the remount is refused.
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  readOnly_ = ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
  if (!readOnly_) failed("read-only remount");
  // The working directory still names the writable mount underneath.
  entered_ = ::chdir(dir.c_str()) == 0;
  // Keeps an earlier remount error, which is the first cause, over this one.
  if (!entered_ && failure_.empty()) failed("chdir");
}

ScopedReadOnlyMount::~ScopedReadOnlyMount() {
  if (!mounted_) return;
  // Steps off the mount first; once it is detached, the same path leads to the directory
  // underneath.
  [[maybe_unused]] int rc = ::chdir("/");
  ::umount2(dir_.c_str(), MNT_DETACH);
  EXPECT_EQ(::chdir(dir_.c_str()), 0);  // back onto the writable directory
}

void createGpioFiles() {
  // Without this check, a run outside the namespace would write to the machine's own GPIO paths.
  if (!insideTestNamespace()) throw std::runtime_error("GPIO files are only made inside the test namespace");
  for (int line : {269, 270}) {
    fs::path dir = "/sys/class/gpio/gpio" + std::to_string(line);
    fs::create_directories(dir);
    writeFile(dir / "value", "");
  }
}

std::string gpioValue(int line) { return readFile("/sys/class/gpio/gpio" + std::to_string(line) + "/value"); }

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa", not three times.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// Reduces text to its shape: "12:05" becomes "99:99".
std::string digitsMasked(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return text;
}

// Checks shape, not value, and ignores what follows the stamp. Digits arrive here as 9, so
// kStampShape has to spell its digits that way.
bool hasStamp(std::string_view line) {
  return line.size() >= kStampLength && digitsMasked(std::string(line.substr(0, kStampLength))) == kStampShape;
}

}  // namespace testing_support
