// Loaded into the agent with LD_PRELOAD by end-to-end tests: a frozen flash without a
// device. While the file named by KELVARA_FREEZE_FLAG exists, every write(2), fsync(2)
// and fdatasync(2) on a file or directory under KELVARA_FREEZE_DIR (the working
// directory: log, queue, config) blocks until the flag is gone, before it reaches the
// kernel, as a call stuck on a stalled medium would. Pipes, sockets and the indicators'
// value files (elsewhere) pass.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
bool onFrozenFlash(int fd) {
  const char* flag = std::getenv("KELVARA_FREEZE_FLAG");
  const char* dir = std::getenv("KELVARA_FREEZE_DIR");
  if (!flag || !dir || ::access(flag, F_OK) != 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

void waitForThaw(int fd) {
  if (!onFrozenFlash(fd)) return;
  const char* flag = std::getenv("KELVARA_FREEZE_FLAG");
  const timespec pause{0, 10'000'000};
  while (::access(flag, F_OK) == 0) ::nanosleep(&pause, nullptr);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  waitForThaw(fd);
  return next(fd, buf, count);
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  waitForThaw(fd);
  return next(fd);
}

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  waitForThaw(fd);
  return next(fd);
}
