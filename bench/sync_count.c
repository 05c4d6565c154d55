// Counts a process's fdatasync(2) and fsync(2) calls for the relay benchmark: loaded
// with LD_PRELOAD, it keeps the count in a shared 8-byte file (KELVARA_BENCH_SYNC_COUNT)
// that the benchmark reads while the agent runs. Costs one atomic add per call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static _Atomic long* counter;

__attribute__((constructor)) static void open_counter(void) {
  const char* path = getenv("KELVARA_BENCH_SYNC_COUNT");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(long)) == 0) {
    void* p = mmap(NULL, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counter = p;
  }
  close(fd);
}

static void count(void) {
  if (counter) atomic_fetch_add(counter, 1);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  count();
  return real(fd);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  count();
  return real(fd);
}
