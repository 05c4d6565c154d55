// The cost of the queue's start-up recovery over a huge sparse file named like a segment:
// one real frame record, then a hole up to SIZE bytes. Run it where a file of that
// size may be made (a sparse file takes no room):
//   bench_queue_recovery DIR [SIZE_MIB]     (default 1024)
// Prints the milliseconds recover() took and what it found.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "queue.hpp"
#include "queue_files.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_queue_recovery DIR [SIZE_MIB]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long long mib = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 1024;
  if (mib <= 0) {
    std::fprintf(stderr, "bench_queue_recovery: SIZE_MIB must be a positive number\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  if (::chdir(dir.c_str()) != 0) return 1;
  std::vector<std::uint8_t> frame(64, 0x20);
  frame[0] = 64;
  std::vector<std::uint8_t> bytes;
  encodeQueueRecord(bytes, kQueueFrameRecord, 1, frame);
  const int fd = ::open("kelvara.queue.0000000001", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::ftruncate(fd, static_cast<off_t>(mib) * 1024 * 1024) != 0) {
    return 1;
  }
  ::close(fd);
  AlarmQueue queue(workingDirQueueFiles());
  const auto start = std::chrono::steady_clock::now();
  const std::size_t pending = queue.recover();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("recover() over a %lld MiB sparse segment: %.1f ms, %zu alarm(s) waiting\n", mib, ms, pending);
  ::unlink("kelvara.queue.0000000001");
  return 0;
}
