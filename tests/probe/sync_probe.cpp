// Loaded into the agent with LD_PRELOAD by end-to-end tests: every fdatasync(2) and
// fsync(2) appends "<file name> <size>\n" (the file's size at that moment) to the file
// named by KELVARA_SYNC_PROBE_LOG, in one write, so a test sees which queue files had
// reached the medium, and how far, at any point of a run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void note(int fd) {
  const char* log = std::getenv("KELVARA_SYNC_PROBE_LOG");
  if (!log) return;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  struct stat st {};
  if (n <= 0 || ::fstat(fd, &st) != 0) return;
  path[n] = '\0';
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  char line[4200];
  const int len = std::snprintf(line, sizeof line, "%s %lld\n", name, static_cast<long long>(st.st_size));
  const int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (::write(out, line, static_cast<std::size_t>(len)) < 0) {
    // Nothing to do: the test then sees the flush as missing.
  }
  ::close(out);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  note(fd);
  return next(fd);
}

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  note(fd);
  return next(fd);
}
