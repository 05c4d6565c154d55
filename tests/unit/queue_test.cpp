// The alarm queue over an in-memory file layer that can fail like a full disk and
// lose power like a board: what was synced survives, the rest only as some prefix.
#include "queue.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "queue_files.hpp"
#include "support/memory_queue_files.hpp"
#include "util/file.hpp"

#include "support/test_support.hpp"

using testing_support::countOf;
using testing_support::readFile;
using testing_support::ScopedWorkDir;
using testing_support::StdoutCapture;
using testing_support::writeFile;

// Which files reached the medium, seen at the descriptor: every fdatasync and fsync of
// this program (the real file layer is linked in, so these definitions take its
// calls) records the file's name and its size at that moment.
namespace {
std::mutex flushMutex;
std::map<std::string, std::uint64_t> flushedSizes;
std::map<std::string, std::set<std::string>> dirFlushedWith;  // directory path → entries it held then

void noteFlush(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  struct stat st {};
  if (n <= 0 || ::fstat(fd, &st) != 0) return;
  const std::string full(path, static_cast<std::size_t>(n));
  if (S_ISDIR(st.st_mode)) {
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(full)) entries.insert(e.path().filename());
    std::lock_guard lock(flushMutex);
    dirFlushedWith[full] = std::move(entries);
    return;
  }
  const std::string name = std::filesystem::path(full).filename();
  std::lock_guard lock(flushMutex);
  flushedSizes[name] = static_cast<std::uint64_t>(st.st_size);
}

// What a power cut keeps of a file of the working directory (0 if never flushed).
std::uint64_t flushedSize(const std::string& name) {
  std::lock_guard lock(flushMutex);
  auto it = flushedSizes.find(name);
  return it == flushedSizes.end() ? 0 : it->second;
}
// Whether a power cut keeps the name of a file of the working directory: a flush of the
// directory came after the file was made.
bool nameFlushed(const std::string& name) {
  std::lock_guard lock(flushMutex);
  auto it = dirFlushedWith.find(std::filesystem::current_path());
  return it != dirFlushedWith.end() && it->second.count(name) > 0;
}
void forgetFlushes() {
  std::lock_guard lock(flushMutex);
  flushedSizes.clear();
  dirFlushedWith.clear();
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  noteFlush(fd);
  return real(fd);
}

// A directory listing that fails part way, when a test asks for it.
namespace {
std::atomic<bool> readdirFails{false};
}

extern "C" dirent* readdir(DIR* dir) {
  static auto real = reinterpret_cast<dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  if (readdirFails) {
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  noteFlush(fd);
  return real(fd);
}

namespace {
using testing_support::Disk;
using testing_support::MemoryFiles;
using Bytes = std::vector<std::uint8_t>;

// A frame whose bytes tell it apart: length byte, then its number.
Bytes frame(int n, std::size_t size = 64) {
  Bytes f(size, 0);
  f[0] = static_cast<std::uint8_t>(size);
  for (std::size_t i = 1; i < size; ++i) f[i] = static_cast<std::uint8_t>(n >> (8 * ((i - 1) % 4)));
  return f;
}

std::vector<Bytes> drain(AlarmQueue& q) {
  std::vector<Bytes> out;
  while (auto f = q.front()) {
    out.push_back(*f);
    q.pop();
  }
  return out;
}

std::size_t totalBytes(const Disk& disk) {
  std::size_t n = 0;
  for (auto& [name, f] : disk.files) n += f.content.size();
  return n;
}

TEST(AlarmQueue, DeliversInOrderAcrossRestartsAndShrinksWhenDelivered) {
  auto disk = std::make_shared<Disk>();
  const QueueLimits small{.segmentBytes = 1024, .maxSegments = 100};
  {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
    EXPECT_EQ(q.recover(), 0u);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(q.append(frame(i, static_cast<std::size_t>(1 + i * 6))));
    q.sync();
    for (int i = 0; i < 15; ++i) {
      ASSERT_EQ(q.front(), frame(i, static_cast<std::size_t>(1 + i * 6)));
      q.pop();
    }
    EXPECT_EQ(q.pending(), 25u);
    q.writeMarks();
  }
  AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
  ASSERT_EQ(q.recover(), 25u);
  for (int i = 40; i < 50; ++i) ASSERT_TRUE(q.append(frame(i, 255)));
  std::vector<Bytes> got = drain(q);
  q.writeMarks();  // as the link does before it waits
  ASSERT_EQ(got.size(), 35u);
  for (int i = 15; i < 40; ++i) EXPECT_EQ(got[i - 15], frame(i, static_cast<std::size_t>(1 + i * 6))) << i;
  for (int i = 40; i < 50; ++i) EXPECT_EQ(got[i - 15], frame(i, 255)) << i;
  // Everything delivered: only the newest segment is left, within its size.
  EXPECT_EQ(disk->files.size(), 1u);
  EXPECT_LE(totalBytes(*disk), small.segmentBytes);

  // A third run finds nothing to send again.
  AlarmQueue again(std::make_unique<MemoryFiles>(disk), small);
  EXPECT_EQ(again.recover(), 0u);
  EXPECT_FALSE(again.front());
}

TEST(AlarmQueue, OneSyncCoversEveryFrameAppendedSinceTheLast) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  for (int i = 0; i < 64; ++i) q.append(frame(i));
  q.sync();
  EXPECT_EQ(q.syncCount(), 2u);  // the new file's directory entry and its data
  q.sync();
  EXPECT_EQ(q.syncCount(), 2u);  // nothing new, nothing to flush
  q.front();
  q.pop();
  q.append(frame(64));
  q.sync();
  EXPECT_EQ(q.syncCount(), 3u);
  EXPECT_EQ(disk->files.begin()->second.durableSize, disk->files.begin()->second.content.size());
}

TEST(AlarmQueue, AFullQueueTakesNoMoreUntilSomethingIsDelivered) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk), {.segmentBytes = 600, .maxSegments = 3});
  q.recover();
  int appended = 0;
  while (q.hasRoom()) ASSERT_TRUE(q.append(frame(appended++, 255)));
  EXPECT_EQ(appended, 6);  // two of the largest records per 600-byte segment
  q.front();
  q.pop();
  EXPECT_FALSE(q.hasRoom());  // the oldest segment still holds an alarm
  q.front();
  q.pop();
  EXPECT_TRUE(q.hasRoom());
  EXPECT_EQ(drain(q).size(), 4u);
}

// Damage to a file left by an earlier run: intact records still come back, the
// skipped bytes are logged, nothing made up is delivered.
TEST(AlarmQueue, DamagedFilesAreSkippedOverAndTheIntactAlarmsKept) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::vector<int> delivered;  // frame numbers that must come back
    bool logged;
  };
  const std::size_t rec = kQueueRecordHeader + 8 + 64;  // one 64-byte frame's record
  const std::vector<Case> cases = {
      {"intact", [](Bytes&) {}, {0, 1, 2, 3}, false},
      {"torn tail", [&](Bytes& b) { b.resize(b.size() - rec / 2); }, {0, 1, 2}, true},
      {"flipped byte mid-record", [&](Bytes& b) { b[rec + 30] ^= 0x40; }, {0, 2, 3}, true},
      {"flipped length", [&](Bytes& b) { b[rec + 4] ^= 0x01; }, {0, 2, 3}, true},
      {"zero-filled tail",
       [&](Bytes& b) { std::fill(b.end() - static_cast<long>(rec + 10), b.end(), 0); },
       {0, 1},
       true},
      {"zeros appended", [](Bytes& b) { b.resize(b.size() + 4096, 0); }, {0, 1, 2, 3}, true},
      {"unknown version",
       [&](Bytes& b) {
         Bytes later;
         encodeQueueRecord(later, 0x11, 2, frame(99));
         b.insert(b.begin() + static_cast<long>(rec), later.begin(), later.end());
       },
       {0, 1, 2, 3},
       true},
      {"garbage head",
       [](Bytes& b) {
         b.insert(b.begin(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
       },
       {0, 1, 2, 3},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<Disk>();
    {
      AlarmQueue q(std::make_unique<MemoryFiles>(disk));
      q.recover();
      for (int i = 0; i < 4; ++i) q.append(frame(i));
    }
    ASSERT_EQ(disk->files.size(), 1u);
    c.damage(disk->files.begin()->second.content);
    StdoutCapture out;
    AlarmQueue q(std::make_unique<MemoryFiles>(disk));
    EXPECT_EQ(q.recover(), c.delivered.size());
    std::vector<Bytes> want;
    for (int n : c.delivered) want.push_back(frame(n));
    EXPECT_EQ(drain(q), want);
    EXPECT_EQ(countOf(out.text(), "Alarm queue: skipped "), c.logged ? 1 : 0) << out.text();
    EXPECT_EQ(countOf(out.text(), " unreadable bytes in kelvara.queue.0000000001"), c.logged ? 1 : 0);
  }
}

TEST(AlarmQueue, AFailingDiskIsLoggedOncePerKindAndUsedAgainWhenItWorks) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  ASSERT_TRUE(q.append(frame(0)));
  std::string failing;
  std::string failingOp = "write";
  disk->failWith = [&](const std::string& op) -> MaybeError {
    if (op == failingOp && !failing.empty()) return Error{failing};
    return std::nullopt;
  };
  StdoutCapture out;
  failing = "No space left on device";
  EXPECT_FALSE(q.append(frame(1)));
  EXPECT_FALSE(q.append(frame(2)));
  failing = "Read-only file system";
  EXPECT_FALSE(q.append(frame(3)));
  EXPECT_FALSE(q.append(frame(4)));
  failing.clear();
  ASSERT_TRUE(q.append(frame(5)));
  // A medium that takes writes but fails every sync: one line, not one per alarm.
  failingOp = "sync";
  failing = "Input/output error";
  for (int i = 6; i < 9; ++i) {
    ASSERT_TRUE(q.append(frame(i)));
    q.sync();
  }
  std::string text = out.text();
  EXPECT_EQ(countOf(text, "No space left on device"), 1) << text;
  EXPECT_EQ(countOf(text, "Read-only file system"), 1) << text;
  EXPECT_EQ(countOf(text, "Input/output error"), 1) << text;
  EXPECT_EQ(countOf(text, "Alarm queue: writing works again"), 1) << text;
  EXPECT_EQ(drain(q), (std::vector<Bytes>{frame(0), frame(5), frame(6), frame(7), frame(8)}));
}

// Power is cut after every mutating file operation of a short scenario, many times
// with different surviving prefixes: recovery gives back every synced alarm not yet
// delivered, in order, possibly with later or already delivered ones, never a
// corrupted one.
TEST(AlarmQueue, APowerCutAtAnyPointLosesNoSyncedAlarm) {
  const QueueLimits small{.segmentBytes = 400, .maxSegments = 100};
  auto scenario = [&](std::shared_ptr<Disk> disk, std::function<void(const std::vector<int>& mustSurvive)> onOp) {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
    q.recover();
    int next = 0;
    std::vector<int> synced;  // synced and not yet delivered
    std::vector<int> appended;
    disk->afterOp = [&] { onOp(synced); };
    auto add = [&](int n) {
      for (int i = 0; i < n; ++i, ++next) {
        q.append(frame(next, static_cast<std::size_t>(20 + next * 7 % 200)));
        appended.push_back(next);
      }
    };
    auto syncNow = [&] {
      q.sync();
      synced = appended;
    };
    auto deliver = [&](int n) {
      for (int i = 0; i < n && q.front(); ++i) {
        // Posted: from now on it may or may not come back.
        std::erase(synced, appended.front());
        appended.erase(appended.begin());
        q.pop();
      }
    };
    add(3), syncNow(), deliver(1), add(4), syncNow(), deliver(5), add(6), syncNow(), deliver(2), add(2), deliver(1);
    syncNow(), deliver(20);
    disk->afterOp = nullptr;
  };

  int cuts = 0;
  std::mt19937 rng(11);
  auto run = [&](const std::vector<int>& mustSurvive, const Disk& now) {
    for (int trial = 0; trial < 12; ++trial, ++cuts) {
      auto image = std::make_shared<Disk>(now.powerCut(rng));
      AlarmQueue q(std::make_unique<MemoryFiles>(image), small);
      StdoutCapture quiet;
      q.recover();
      std::vector<Bytes> got = drain(q);
      // Each recovered frame is one that was appended, in rising order.
      int last = -1;
      std::vector<int> numbers;
      for (const Bytes& f : got) {
        int n = -1;
        for (int k = 0; k < 300 && n < 0; ++k)
          if (f == frame(k, static_cast<std::size_t>(20 + k * 7 % 200))) n = k;
        ASSERT_GE(n, 0) << "a corrupted or made-up frame came back";
        ASSERT_GT(n, last) << "out of order";
        last = n;
        numbers.push_back(n);
      }
      for (int n : mustSurvive) {
        EXPECT_NE(std::find(numbers.begin(), numbers.end(), n), numbers.end()) << "synced alarm " << n << " lost";
      }
    }
  };
  auto disk = std::make_shared<Disk>();
  scenario(disk, [&](const std::vector<int>& mustSurvive) { run(mustSurvive, *disk); });
  EXPECT_GT(cuts, 12 * 20);
}

// The reader is a pure function over bytes: any input gives records that are whole.
TEST(AlarmQueue, ScanningArbitraryBytesNeverReadsOutsideThemOrInventsRecords) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes;
    for (int i = 0; i < 5; ++i)
      encodeQueueRecord(bytes, kQueueFrameRecord, static_cast<std::uint64_t>(i) + 1, frame(i));
    for (int flips = round % 8; flips > 0; --flips) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    bytes.resize(rng() % (bytes.size() + 1));
    QueueFileScan scan = scanQueueFile(bytes);
    std::size_t covered = scan.skipped;
    for (const QueueRecord& r : scan.records) {
      ASSERT_EQ(r.kind, kQueueFrameRecord);
      ASSERT_GE(r.seq, 1u);
      ASSERT_LE(r.seq, 5u);
      EXPECT_EQ(Bytes(r.frame.begin(), r.frame.end()), frame(static_cast<int>(r.seq - 1)));
      covered += kQueueRecordHeader + 8 + r.frame.size();
    }
    EXPECT_EQ(covered, bytes.size());
  }
}

// ---- The file layer's promises, held by the test layer and the real one alike ----

// One layer under test and how a power cut would see its files.
struct LayerUnderTest {
  std::string name;
  std::function<std::unique_ptr<QueueFiles>()> make;
  std::function<std::uint64_t(const std::string&)> size;
  std::function<std::uint64_t(const std::string&)> survivesPowerCut;  // bytes that would
  std::function<bool(const std::string&)> nameSurvivesPowerCut;
};

class QueueFilesContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    forgetFlushes();
    if (GetParam() == "memory") {
      layer.make = [this] { return std::make_unique<MemoryFiles>(disk); };
      layer.size = [this](const std::string& n) { return disk->files.at(n).content.size(); };
      layer.survivesPowerCut = [this](const std::string& n) { return disk->files.at(n).durableSize; };
      layer.nameSurvivesPowerCut = [this](const std::string& n) { return disk->files.at(n).durableEntry; };
    } else if (GetParam() == "recording") {
      layer.make = [this] {
        return std::make_unique<testing_support::RecordingFiles>(
            disk, std::make_shared<std::vector<testing_support::FileOp>>(),
            std::make_shared<testing_support::InjectedFaults>());
      };
      layer.size = [this](const std::string& n) { return disk->files.at(n).content.size(); };
      layer.survivesPowerCut = [this](const std::string& n) { return disk->files.at(n).durableSize; };
      layer.nameSurvivesPowerCut = [this](const std::string& n) { return disk->files.at(n).durableEntry; };
    } else {
      layer.make = [] { return workingDirQueueFiles(); };
      layer.size = [](const std::string& n) { return std::filesystem::file_size(n); };
      layer.survivesPowerCut = [](const std::string& n) { return flushedSize(n); };
      layer.nameSurvivesPowerCut = [](const std::string& n) { return nameFlushed(n); };
    }
  }
  ScopedWorkDir dir;
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  LayerUnderTest layer;
};

INSTANTIATE_TEST_SUITE_P(Layers, QueueFilesContract, ::testing::Values("memory", "recording", "working_dir"),
                         [](const auto& param) { return param.param; });

TEST_P(QueueFilesContract, ASyncPutsThatFileOnTheMediumWhicheverFileWasWrittenLast) {
  auto files = layer.make();
  const Bytes some(100, 7);
  const std::vector<std::string> names = {"kelvara.queue.0000000001", "kelvara.queue.0000000002",
                                          "kelvara.queue.0000000003"};
  for (const auto& n : names) ASSERT_EQ(files->append(n, some), std::nullopt);
  ASSERT_EQ(files->append(names[0], some), std::nullopt);
  // Oldest first, as the queue names them: the last written is not the first synced.
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(files->sync(n), std::nullopt);
    EXPECT_EQ(layer.survivesPowerCut(n), layer.size(n));
  }
  // Written again after its sync: flushed again by the next one.
  ASSERT_EQ(files->append(names[1], some), std::nullopt);
  ASSERT_EQ(files->sync(names[1]), std::nullopt);
  EXPECT_EQ(layer.survivesPowerCut(names[1]), layer.size(names[1]));
  EXPECT_EQ(layer.size(names[1]), 200u);
}

// A file's own sync keeps its bytes, not its name: a new segment is found after a power
// cut only once the directory has been flushed after it was made.
TEST_P(QueueFilesContract, ADirectorySyncKeepsTheNamesOfTheFilesMadeBeforeIt) {
  auto files = layer.make();
  const std::string first = "kelvara.queue.0000000001";
  const std::string second = "kelvara.queue.0000000002";
  ASSERT_EQ(files->append(first, Bytes(10, 1)), std::nullopt);
  ASSERT_EQ(files->sync(first), std::nullopt);
  ASSERT_EQ(files->syncDir(), std::nullopt);
  ASSERT_EQ(files->append(second, Bytes(10, 2)), std::nullopt);
  ASSERT_EQ(files->sync(second), std::nullopt);
  EXPECT_TRUE(layer.nameSurvivesPowerCut(first));
  EXPECT_FALSE(layer.nameSurvivesPowerCut(second));
  ASSERT_EQ(files->syncDir(), std::nullopt);
  EXPECT_TRUE(layer.nameSurvivesPowerCut(second));
}

TEST_P(QueueFilesContract, FailuresAreReportedNotPassedOffAsSuccess) {
  auto files = layer.make();
  const std::string missing = "kelvara.queue.0000000077";
  EXPECT_TRUE(files->sync(missing).has_value());
  EXPECT_FALSE(files->read(missing, 0, std::span<std::uint8_t>()).has_value());
  EXPECT_FALSE(files->inspect(missing).has_value());
}

TEST_P(QueueFilesContract, ATruncateUndoesAPartAndTheNextAppendFollowsTheCut) {
  auto files = layer.make();
  const std::string name = "kelvara.queue.0000000001";
  ASSERT_EQ(files->append(name, Bytes{1, 2, 3, 4, 5, 6}), std::nullopt);
  ASSERT_EQ(files->truncate(name, 2), std::nullopt);
  ASSERT_EQ(files->append(name, Bytes{9}), std::nullopt);
  Bytes out(16);
  auto got = files->read(name, 0, out);
  ASSERT_TRUE(got.has_value());
  out.resize(*got);
  EXPECT_EQ(out, (Bytes{1, 2, 9}));
  auto info = files->inspect(name);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 3u);
}

// The real layer opens nothing but regular files: a FIFO would block open() for ever,
// a link would reach outside the working directory.
TEST(WorkingDirQueueFiles, NeverOpensAFifoADirectoryOrALink) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0644), 0); }},
      {"directory", [](const std::string& n) { std::filesystem::create_directory(n); }},
      {"link to a file outside", [](const std::string& n) { std::filesystem::create_symlink("../outside", n); }},
      {"dangling link", [](const std::string& n) { std::filesystem::create_symlink("nowhere", n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorkDir dir;
    writeFile(dir.path().parent_path() / "outside", "outside");
    const std::string name = "kelvara.queue.0000000005";
    c.make(name);
    auto files = workingDirQueueFiles();
    auto info = files->inspect(name);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->regular);
    Bytes out(8);
    EXPECT_FALSE(files->read(name, 0, out).has_value());
    EXPECT_TRUE(files->append(name, Bytes{1}).has_value());
    EXPECT_TRUE(files->sync(name).has_value());
    EXPECT_EQ(readFile(dir.path().parent_path() / "outside"), "outside");
    std::filesystem::remove(dir.path().parent_path() / "outside");
  }
}

// A read-ahead of one short outage fills several segments between two syncs: the one
// sync before the next post must put every one of them on the medium.
TEST(AlarmQueueOnTheWorkingDirectory, OneSyncPutsEverySegmentWrittenSinceTheLastOnTheMedium) {
  ScopedWorkDir dir;
  forgetFlushes();
  AlarmQueue q(workingDirQueueFiles());
  q.recover();
  ASSERT_TRUE(q.append(frame(0)));
  ASSERT_TRUE(q.sync());
  ASSERT_TRUE(q.front());  // the post that then waits for the server
  // About 2,500 frames arrive, 60 to a read, while it waits.
  for (int read = 0; read < 42; ++read) {
    std::vector<Bytes> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(frame(1 + read * 60 + i));
    std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
    ASSERT_EQ(q.append(spans), spans.size());
  }
  ASSERT_TRUE(q.sync());
  int segments = 0;
  for (auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename();
    if (!name.starts_with("kelvara.queue.")) continue;
    ++segments;
    EXPECT_EQ(flushedSize(name), e.file_size()) << name;
  }
  EXPECT_GE(segments, 3);
  EXPECT_EQ(q.pending(), 2521u);
}

// ---- Start-up among files the queue did not write ----

Bytes segmentOf(int first, int count, std::uint64_t firstSeq = 1) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    encodeQueueRecord(out, kQueueFrameRecord, firstSeq + static_cast<std::uint64_t>(i), frame(first + i));
  }
  return out;
}

void writeBytes(const std::string& name, const Bytes& bytes) {
  writeFile(name, std::string(bytes.begin(), bytes.end()));
}

TEST(AlarmQueueOnTheWorkingDirectory, StrayFilesAreLeftAloneAndOnlyTheWritersNamesRead) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<int> delivered;          // frame numbers recovery hands out
    std::string logged;                  // a line it logs once
    std::vector<std::string> leftAlone;  // names still there after everything was delivered
  };
  const std::vector<Case> cases = {
      {"a FIFO named like a segment",
       [] { ASSERT_EQ(::mkfifo("kelvara.queue.0000000009", 0644), 0); },
       {},
       "Alarm queue: kelvara.queue.0000000009 is not a regular file; left alone",
       {"kelvara.queue.0000000009"}},
      {"a link to a segment outside",
       [] {
         writeBytes("../elsewhere", segmentOf(0, 3));
         std::filesystem::create_symlink("../elsewhere", "kelvara.queue.0000000002");
       },
       {},
       "Alarm queue: kelvara.queue.0000000002 is not a regular file; left alone",
       {"kelvara.queue.0000000002"}},
      {"a short name beside the writer's",
       [] {
         writeBytes("kelvara.queue.3", segmentOf(10, 5, 1));
         writeBytes("kelvara.queue.0000000003", segmentOf(20, 2, 1));
       },
       {20, 21},
       "Alarm queue: kelvara.queue.3 is not a name the queue writes; left alone",
       {"kelvara.queue.3"}},
      {"a segment larger than the writer makes",
       [] { writeBytes("kelvara.queue.0000000004", segmentOf(0, 1000)); },
       [] {
         std::vector<int> all(1000);
         for (int i = 0; i < 1000; ++i) all[i] = i;
         return all;
       }(),
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorkDir dir;
    c.make();
    StdoutCapture out;
    std::vector<Bytes> got;
    {
      AlarmQueue q(workingDirQueueFiles());
      EXPECT_EQ(q.recover(), c.delivered.size());
      got = drain(q);
      // Then a new frame goes to a segment of a number of its own.
      ASSERT_TRUE(q.append(frame(99)));
      EXPECT_EQ(drain(q), std::vector<Bytes>{frame(99)});
    }
    std::vector<Bytes> want;
    for (int n : c.delivered) want.push_back(frame(n));
    EXPECT_EQ(got, want);
    const std::string text = out.text();
    if (!c.logged.empty()) {
      EXPECT_EQ(countOf(text, c.logged + "\n"), 1) << text;
    }
    EXPECT_EQ(countOf(text, "skipped"), 0) << text;
    for (const auto& name : c.leftAlone)
      EXPECT_TRUE(std::filesystem::is_symlink(name) || std::filesystem::exists(name)) << name;
    if (std::filesystem::exists("../elsewhere")) {
      EXPECT_EQ(readFile("../elsewhere").size(), segmentOf(0, 3).size());
      std::filesystem::remove("../elsewhere");
    }
  }
}

// A listing cut short could hide a segment that a new one would then be written over:
// without the whole list there is no queue this run.
TEST(AlarmQueueOnTheWorkingDirectory, ADirectoryThatCannotBeListedIsNotUsed) {
  ScopedWorkDir dir;
  writeBytes("kelvara.queue.0000000001", segmentOf(0, 2));
  StdoutCapture out;
  readdirFails = true;
  auto names = listDirectory(".", "kelvara.queue.");
  AlarmQueue q(workingDirQueueFiles());
  const std::size_t recovered = q.recover();
  readdirFails = false;
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().error.message, "read directory .: Input/output error");
  EXPECT_EQ(recovered, 0u);
  EXPECT_FALSE(q.hasRoom());
  EXPECT_FALSE(q.append(frame(9)));
  EXPECT_EQ(readFile("kelvara.queue.0000000001").size(), segmentOf(0, 2).size());
  EXPECT_EQ(countOf(out.text(),
                    "Alarm queue: read directory .: Input/output error; alarms are relayed without the "
                    "queue until the next start\n"),
            1)
      << out.text();
}

TEST(AlarmQueueOnTheWorkingDirectory, SegmentNumbersNeverWrap) {
  ScopedWorkDir dir;
  const std::string last = "kelvara.queue.18446744073709551615";
  writeBytes(last, segmentOf(0, 2));
  StdoutCapture out;
  AlarmQueue q(workingDirQueueFiles());
  EXPECT_EQ(q.recover(), 2u);
  // No number after it: the frame is refused (and relayed from memory by the link),
  // never put in a file that would sort before the two.
  EXPECT_FALSE(q.append(frame(5)));
  EXPECT_EQ(drain(q), (std::vector<Bytes>{frame(0), frame(1)}));
  EXPECT_FALSE(std::filesystem::exists("kelvara.queue.0000000000"));
  EXPECT_EQ(countOf(out.text(), "Alarm queue: no segment number left after " + last), 1) << out.text();
}

// Far up the segment numbers, past where a run's numbers can start from its segment's,
// the next frame's number comes from the files read: one kept unread may hold it, and
// its frames would then count as delivered by the new frame's mark. Such a run takes no
// frames (logged); the kept file's come once it can be read.
TEST(AlarmQueue, FarUpTheSegmentNumbersAFileKeptUnreadKeepsItsNumbersToItself) {
  auto disk = std::make_shared<Disk>();
  const std::string kept = "kelvara.queue.18446744073709551000";
  disk->files[kept].content = segmentOf(0, 3);
  disk->readsBeforeFailure[kept] = 0;
  StdoutCapture out;
  {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk));
    EXPECT_EQ(q.recover(), 0u);
    const bool taken = q.append(frame(7));
    EXPECT_FALSE(taken);
    if (taken) {
      ASSERT_EQ(q.front(), frame(7));
      q.pop();
      q.writeMarksDurably();
    }
  }
  EXPECT_EQ(countOf(out.text(),
                    "Alarm queue: a file kept for later may hold the numbers new alarms would get; alarms are "
                    "relayed without the queue while this lasts\n"),
            1)
      << out.text();
  disk->readsBeforeFailure.clear();
  AlarmQueue later(std::make_unique<MemoryFiles>(disk));
  EXPECT_EQ(later.recover(), 3u);
  EXPECT_EQ(drain(later), (std::vector<Bytes>{frame(0), frame(1), frame(2)}));
}

// A segment that cannot be read (permissions, EIO) is kept, and no mark written for
// other alarms covers its frames: they come once it can be read, at the next start.
TEST(AlarmQueue, ASegmentThatCannotBeReadIsKeptAndItsAlarmsComeOnceItCanBe) {
  struct Case {
    const char* when;
    int readsBeforeFailure;
  };
  const std::vector<Case> cases = {
      {"at start-up", 0},
      {"at start-up's second look", 1},
      {"when its first alarm is about to be posted", 2},
  };
  const std::string first = "kelvara.queue.0000000001";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    auto disk = std::make_shared<Disk>();
    {
      AlarmQueue q(std::make_unique<MemoryFiles>(disk));
      q.recover();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.append(frame(i)));
      q.sync();
    }
    StdoutCapture out;
    {
      disk->readsBeforeFailure[first] = c.readsBeforeFailure;
      AlarmQueue q(std::make_unique<MemoryFiles>(disk));
      q.recover();
      for (int i = 3; i < 6; ++i) ASSERT_TRUE(q.append(frame(i)));
      EXPECT_EQ(drain(q), (std::vector<Bytes>{frame(3), frame(4), frame(5)}));
      q.writeMarks();
      EXPECT_TRUE(disk->files.count(first));
    }
    const std::string text = out.text();
    EXPECT_EQ(countOf(text, "Alarm queue: read " + first +
                                ": Permission denied; the file is kept and its alarms are sent once it can be read\n"),
              1)
        << text;
    // Nothing failed to write.
    EXPECT_EQ(countOf(text, "relayed without"), 0) << text;
    EXPECT_EQ(countOf(text, "writing works again"), 0) << text;

    disk->readsBeforeFailure.clear();
    AlarmQueue q(std::make_unique<MemoryFiles>(disk));
    EXPECT_EQ(q.recover(), 3u);
    EXPECT_EQ(drain(q), (std::vector<Bytes>{frame(0), frame(1), frame(2)}));
  }
}

// A disk that fills: one "failed" line and one "works again" line per spell, however
// many appends and marks are tried meanwhile.
TEST(AlarmQueue, ASpellOfFailedWritesIsLoggedOnceAndItsEndOnce) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  ASSERT_TRUE(q.append(frame(0)));
  bool full = false;
  disk->failWith = [&](const std::string& op) -> MaybeError {
    if (full && op == "write") return Error{"No space left on device"};
    return std::nullopt;
  };
  StdoutCapture out;
  for (int spell = 0; spell < 2; ++spell) {
    full = true;
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(q.append(frame(1)));
      q.writeMarks();
    }
    full = false;
    ASSERT_TRUE(q.append(frame(2)));
    ASSERT_TRUE(q.append(frame(3)));
  }
  const std::string text = out.text();
  EXPECT_EQ(countOf(text, "No space left on device; alarms are relayed without the queue while this lasts\n"), 2)
      << text;
  EXPECT_EQ(countOf(text, "Alarm queue: writing works again\n"), 2) << text;
}

// Deliveries during a spell of failed writes hold back more marks than a segment takes
// (each run's frames are numbered apart, so each delivery is a range of its own): once
// writing works they go out without growing any segment past its size while another
// can follow, and frames are taken again.
TEST(AlarmQueue, MarksHeldThroughFailedWritesGoOutWithoutGrowingASegmentPastItsSize) {
  const QueueLimits limits{.segmentBytes = 0, .maxSegments = 64, .maxHeldMarks = 64};  // the smallest segment
  auto disk = std::make_shared<Disk>();
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), limits);
    q.recover();
    ASSERT_TRUE(q.append(frame(run)));
    ASSERT_TRUE(q.sync());
  }
  AlarmQueue q(std::make_unique<MemoryFiles>(disk), limits);
  ASSERT_EQ(q.recover(), std::size_t{kRuns});
  bool full = true;
  disk->failWith = [&](const std::string& op) -> MaybeError {
    if (full && op == "write") return Error{"No space left on device"};
    return std::nullopt;
  };
  {
    StdoutCapture out;  // the failures' log lines
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_EQ(q.front(), frame(i));
      q.pop();
    }
  }
  full = false;
  EXPECT_TRUE(q.writeMarks());
  ASSERT_TRUE(q.append(frame(kRuns)));
  const std::size_t segmentBytes = kQueueMaxRecord + 4 * kQueueMarkBytes;
  for (const auto& [name, f] : disk->files) EXPECT_LE(f.content.size(), segmentBytes) << name;
  EXPECT_EQ(drain(q), std::vector<Bytes>{frame(kRuns)});
}

// Delivered marks are held back and joined to the next write: a burst pays no write
// of its own for them, and a stop before they are written only repeats alarms.
TEST(AlarmQueue, DeliveredMarksGoOutWithTheNextFramesInOneWrite) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  std::vector<Bytes> frames = {frame(0), frame(1), frame(2)};
  std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  ASSERT_EQ(q.append(spans), 3u);
  const int opsBefore = disk->ops;
  EXPECT_EQ(drain(q).size(), 3u);
  EXPECT_EQ(disk->ops, opsBefore);  // no write per delivery
  ASSERT_EQ(q.append(spans), 3u);
  EXPECT_EQ(disk->ops, opsBefore + 1);  // the marks and three frames: one write
  AlarmQueue again(std::make_unique<MemoryFiles>(disk));
  EXPECT_EQ(again.recover(), 3u);
}

}  // namespace

namespace {

// A run long enough that its first marks' segment is delivered and removed must not
// cover, at the next start, the alarms of a file that could not be read during it.
TEST(AlarmQueueMarks, ALongRunNeverCoversTheAlarmsOfAFileItCouldNotRead) {
  auto disk = std::make_shared<Disk>();
  const QueueLimits small{.segmentBytes = 600, .maxSegments = 100};
  const std::string first = "kelvara.queue.0000000001";
  {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
    q.recover();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.append(frame(i)));
    ASSERT_TRUE(q.sync());
  }
  {
    StdoutCapture quiet;
    disk->readsBeforeFailure[first] = 0;  // mode 000, the agent without CAP_DAC_OVERRIDE
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
    q.recover();
    for (int i = 3; i < 2003; ++i) {
      ASSERT_TRUE(q.append(frame(i)));
      ASSERT_EQ(q.front(), frame(i));
      q.pop();
    }
    q.writeMarks();  // the stop
  }
  disk->readsBeforeFailure.clear();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk), small);
  EXPECT_EQ(q.recover(), 3u);
  EXPECT_EQ(drain(q), (std::vector<Bytes>{frame(0), frame(1), frame(2)}));
  EXPECT_FALSE(disk->files.count(first));
}

// Files of the writer before marks carried their range (a range start, then marks that
// extend it) are read as they were meant: a board upgraded mid-queue loses nothing and
// posts nothing delivered again.
TEST(AlarmQueueMarks, AQueueOfTheOlderFormatIsDeliveredAfterAnUpgrade) {
  auto disk = std::make_shared<Disk>();
  auto put = [&](const std::string& name, const Bytes& bytes) {
    disk->files[name] = Disk::File{.content = bytes, .durableSize = bytes.size(), .durableEntry = true};
  };
  // Frames 1-4 after a range start at 0, then a mark through 2: (0, 2].
  Bytes one;
  encodeQueueRecord(one, kQueueRangeRecord, 0);
  for (int i = 0; i < 4; ++i) encodeQueueRecord(one, kQueueFrameRecord, static_cast<std::uint64_t>(i) + 1, frame(i));
  encodeQueueRecord(one, kQueueDeliveredRecord, 2);
  // A mark through 3 extends it to (0, 3]; frames 5-6; then a range of its own, (4, 5].
  Bytes two;
  encodeQueueRecord(two, kQueueDeliveredRecord, 3);
  for (int i = 4; i < 6; ++i) encodeQueueRecord(two, kQueueFrameRecord, static_cast<std::uint64_t>(i) + 1, frame(i));
  encodeQueueRecord(two, kQueueRangeRecord, 4);
  encodeQueueRecord(two, kQueueDeliveredRecord, 5);
  put("kelvara.queue.0000000001", one);
  put("kelvara.queue.0000000002", two);
  {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk));
    ASSERT_EQ(q.recover(), 2u);  // frames 4 and 6 (seq 4 and 6)
    ASSERT_EQ(q.front(), frame(3));
    q.pop();
    q.writeMarks();
  }
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  EXPECT_EQ(q.recover(), 1u);
  EXPECT_EQ(drain(q), std::vector<Bytes>{frame(5)});
}

// The room it reports (what the link may read off the socket, each byte a frame of its
// own at worst) can be taken, also where segment numbers run out before the bound.
TEST(AlarmQueue, TheRoomItReportsCanBeTaken) {
  for (const bool lastNumbers : {false, true}) {
    SCOPED_TRACE(lastNumbers ? "one segment number left" : "from empty");
    auto disk = std::make_shared<Disk>();
    if (lastNumbers) disk->files["kelvara.queue.18446744073709551614"].content = {};
    StdoutCapture quiet;
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), {.segmentBytes = 1024, .maxSegments = 32});
    q.recover();
    const std::size_t frames = q.frameRoom() / (kQueueRecordHeader + 8 + 1);
    EXPECT_GT(frames, 0u);
    for (std::size_t i = 0; i < frames; ++i) ASSERT_TRUE(q.append(Bytes{1})) << i << " of " << frames;
  }
}

// Whenever hasRoom() says yes, append takes the largest frame, whatever marks are held
// back to go with it and however full the segment taking appends is, also in the last
// segment number there is (where the end of room is logged, once).
TEST(AlarmQueueMarks, AppendTakesAFrameWheneverThereIsRoom) {
  for (const bool lastNumber : {false, true}) {
    for (const std::size_t segmentBytes : {400u, 600u, 1000u}) {
      for (const std::size_t maxSegments : {2u, 3u, 8u}) {
        SCOPED_TRACE(
            fmt::format("{} bytes, {} segments{}", segmentBytes, maxSegments, lastNumber ? ", the last number" : ""));
        auto disk = std::make_shared<Disk>();
        if (lastNumber) disk->files["kelvara.queue.18446744073709551614"].content = {};
        StdoutCapture out;
        AlarmQueue q(std::make_unique<MemoryFiles>(disk), {.segmentBytes = segmentBytes, .maxSegments = maxSegments});
        q.recover();
        std::mt19937 rng(static_cast<unsigned>(segmentBytes + maxSegments));
        int next = 0;
        for (int step = 0; step < 3000; ++step) {
          const std::size_t size = rng() % 3 == 0 ? 255 : 1 + rng() % 255;
          Bytes f(size, static_cast<std::uint8_t>(next));
          f[0] = static_cast<std::uint8_t>(size);
          if (q.hasRoom()) {
            ASSERT_TRUE(q.append(f)) << "step " << step << ", a frame of " << size;
            ++next;
          }
          for (int pops = static_cast<int>(rng() % 3); pops > 0 && q.front(); --pops) q.pop();
        }
        if (lastNumber) {
          EXPECT_FALSE(q.hasRoom());
          EXPECT_EQ(countOf(out.text(),
                            "Alarm queue: no segment number left after kelvara.queue.18446744073709551615; "
                            "alarms are relayed without the queue while this lasts\n"),
                    1)
              << out.text();
        }
      }
    }
  }
}

// A segment create that failed must not use up the directory sync: the file made by
// the next append has its entry on the medium after the next sync.
TEST(AlarmQueueMarks, AFailedCreateLeavesTheDirectorySyncOwedToTheFileMadeLater) {
  auto disk = std::make_shared<Disk>();
  {
    AlarmQueue q(std::make_unique<MemoryFiles>(disk));
    q.recover();
    ASSERT_TRUE(q.append(frame(0)));
    ASSERT_TRUE(q.sync());
  }
  bool failCreate = true;
  disk->failWith = [&](const std::string& op) -> MaybeError {
    if (op == "open" && failCreate) return Error{"Too many open files"};
    return std::nullopt;
  };
  StdoutCapture quiet;
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  EXPECT_FALSE(q.append(frame(1)));
  ASSERT_TRUE(q.front());
  EXPECT_TRUE(q.sync());  // before the post of the saved alarm
  failCreate = false;
  ASSERT_TRUE(q.append(frame(2)));
  EXPECT_FALSE(q.durable());
  ASSERT_TRUE(q.sync());
  ASSERT_EQ(disk->files.size(), 2u);
  for (const auto& [name, f] : disk->files) EXPECT_TRUE(f.durableEntry) << name;
}

// Draining a backlog with nothing new to write: marks reach the file at least every
// maxHeldMarks deliveries, with no sync of their own, so a process that dies repeats
// at most that many; at the queue's bound of segments too, where no new one can be made.
TEST(AlarmQueueMarks, ABacklogDrainedWithoutNewFramesHoldsBackAtMostOneReadOfMarks) {
  struct Case {
    const char* what;
    QueueLimits limits;
    int popped;
  };
  const std::vector<Case> cases = {
      {"room to spare", {.segmentBytes = 64 * 1024, .maxSegments = 16, .maxHeldMarks = 64}, 650},
      {"at the bound", {.segmentBytes = 12000, .maxSegments = 2, .maxHeldMarks = 64}, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = std::make_shared<Disk>();
    int appended = 0;
    {
      AlarmQueue q(std::make_unique<MemoryFiles>(disk), c.limits);
      q.recover();
      while (q.hasRoom() && appended < 700) ASSERT_TRUE(q.append(frame(appended++)));
      ASSERT_TRUE(q.sync());
      const std::uint64_t syncs = q.syncCount();
      for (int i = 0; i < c.popped; ++i) {
        ASSERT_EQ(q.front(), frame(i));
        q.pop();
      }
      EXPECT_EQ(q.syncCount(), syncs);
    }  // killed: no writeMarks
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), c.limits);
    const std::size_t left = q.recover();
    const auto undelivered = static_cast<std::size_t>(appended - c.popped);
    EXPECT_GE(left, undelivered);
    EXPECT_LE(left, undelivered + 64);
    std::vector<Bytes> got = drain(q);
    ASSERT_EQ(got.size(), left);
    EXPECT_EQ(got.back(), frame(appended - 1));
  }
}

// A queue found at its bound of segments (an outage filled it before the restart) has
// no segment open: its delivered marks still reach a file, so a stop repeats nothing and
// a crash at most one read's worth, and a restart still at the bound adds no repeat.
TEST(AlarmQueueMarks, AQueueFoundAtItsBoundStillRecordsWhatItDelivers) {
  const QueueLimits limits{.segmentBytes = 64 * 1024, .maxSegments = 4, .maxHeldMarks = 64};
  struct Case {
    const char* what;
    bool stop;  // writeMarksDurably, as at SIGTERM; else killed
    std::size_t repeatsAtMost;
  };
  for (const Case& c : {Case{"stop", true, 0}, Case{"crash", false, 64}}) {
    SCOPED_TRACE(c.what);
    auto disk = std::make_shared<Disk>();
    std::size_t appended = 0;
    {
      AlarmQueue q(std::make_unique<MemoryFiles>(disk), limits);
      q.recover();
      while (q.hasRoom()) ASSERT_TRUE(q.append(frame(static_cast<int>(appended++))));
      ASSERT_TRUE(q.sync());
    }
    ASSERT_EQ(disk->files.size(), limits.maxSegments);
    std::size_t delivered = 0;
    // Two runs in a row start at the bound; each delivers fewer than the oldest file holds.
    for (int run = 0; run < 2; ++run) {
      AlarmQueue q(std::make_unique<MemoryFiles>(disk), limits);
      const std::size_t left = q.recover();
      ASSERT_GE(left, appended - delivered);
      ASSERT_LE(left, appended - delivered + c.repeatsAtMost);
      delivered = appended - left;
      EXPECT_FALSE(q.hasRoom());
      for (int i = 0; i < 250; ++i) {
        ASSERT_EQ(q.front(), frame(static_cast<int>(delivered)));
        q.pop();
        ++delivered;
      }
      if (c.stop) {
        EXPECT_TRUE(q.writeMarksDurably());
      }
      EXPECT_EQ(disk->files.size(), limits.maxSegments);
    }
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), limits);
    const std::size_t left = q.recover();
    EXPECT_GE(left, appended - delivered);
    EXPECT_LE(left, appended - delivered + c.repeatsAtMost);
    if (c.stop) {
      // Everything on the medium: a power cut now changes nothing.
      for (const auto& [name, f] : disk->files) {
        EXPECT_EQ(f.durableSize, f.content.size()) << name;
      }
    }
  }
}

// A stop whose marks cannot be written says so instead of passing for a durable one.
TEST(AlarmQueueMarks, AStopWhoseMarksCannotBeWrittenReportsIt) {
  auto disk = std::make_shared<Disk>();
  AlarmQueue q(std::make_unique<MemoryFiles>(disk));
  q.recover();
  ASSERT_TRUE(q.append(frame(0)));
  ASSERT_TRUE(q.append(frame(1)));
  ASSERT_TRUE(q.sync());
  ASSERT_TRUE(q.front());
  q.pop();
  disk->failWith = [](const std::string& op) -> MaybeError {
    if (op == "write") return Error{"write kelvara.queue.0000000001: No space left on device"};
    return std::nullopt;
  };
  StdoutCapture out;
  EXPECT_FALSE(q.writeMarksDurably());
  disk->failWith = nullptr;
  EXPECT_TRUE(q.writeMarksDurably());
  AlarmQueue again(std::make_unique<MemoryFiles>(disk));
  EXPECT_EQ(again.recover(), 1u);
}

// What a power cut right after a stop leaves at worst: every byte and entry not synced
// is lost, and every removal not synced undone.
Disk cutRightAfter(const Disk& disk) {
  Disk after;
  for (const auto& [name, f] : disk.files) {
    if (!f.durableEntry) continue;
    after.files[name] = f;
    after.files[name].content.resize(f.durableSize);
  }
  for (const auto& [name, f] : disk.removedNotSynced) after.files[name] = f;
  return after;
}

// A stop repeats nothing after a power cut, whichever write put the marks on flash
// (the stop's own, one before a wait, a full hold's, or an earlier run's that crashed)
// and whichever run removed delivered files.
TEST(AlarmQueueMarks, AStopPutsEveryMarkWrittenSoFarOnTheMedium) {
  struct Case {
    const char* when;
    QueueLimits limits;
    int delivered;
    bool writeBeforeStop;  // writeMarks() after the deliveries, as before a wait
    bool crashFirst;       // the deliveries were a crashed run's; a new one stops
  };
  const std::vector<Case> cases = {
      {"at the stop", {}, 3, false, false},
      {"before a wait", {}, 3, true, false},
      {"by a full hold", {.maxHeldMarks = 3}, 3, false, false},
      {"by a crashed run", {}, 3, true, true},
      // Segments of five frames: the first two are delivered and removed.
      {"with segments removed", {.segmentBytes = 400}, 11, false, false},
      {"with segments a crashed run removed", {.segmentBytes = 400}, 11, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    auto disk = std::make_shared<Disk>();
    auto q = std::make_unique<AlarmQueue>(std::make_unique<MemoryFiles>(disk), c.limits);
    q->recover();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(q->append(frame(i)));
    ASSERT_TRUE(q->sync());
    for (int i = 0; i < c.delivered; ++i) {
      ASSERT_EQ(q->front(), frame(i));
      q->pop();
    }
    if (c.writeBeforeStop) {
      ASSERT_TRUE(q->writeMarks());
    }
    if (c.crashFirst) {
      q = std::make_unique<AlarmQueue>(std::make_unique<MemoryFiles>(disk), c.limits);
      ASSERT_EQ(q->recover(), static_cast<std::size_t>(16 - c.delivered));
    }
    ASSERT_TRUE(q->writeMarksDurably());
    // A removed file back without the later one holding its marks would be posted again.
    EXPECT_TRUE(disk->removedNotSynced.empty());
    for (const auto& [name, f] : disk->files) EXPECT_TRUE(f.durableEntry) << name;
    auto after = std::make_shared<Disk>(cutRightAfter(*disk));
    AlarmQueue again(std::make_unique<MemoryFiles>(after), c.limits);
    EXPECT_EQ(again.recover(), static_cast<std::size_t>(16 - c.delivered));
  }
}

// Frames a crashed run wrote and never synced (it crashed first, or its sync failed)
// are put on the medium by the next run, also in a file that run cannot read: they do
// not go with a power cut after its stop, though it never writes that file again.
TEST(AlarmQueue, WhatACrashedRunLeftUnsyncedIsSyncedByTheNext) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "a file it reads" : "a file kept unread");
    auto disk = std::make_shared<Disk>();
    {
      AlarmQueue crashed(std::make_unique<MemoryFiles>(disk));
      crashed.recover();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(crashed.append(frame(i)));
    }
    if (!readable) disk->readsBeforeFailure["kelvara.queue.0000000001"] = 0;
    StdoutCapture quiet;
    AlarmQueue next(std::make_unique<MemoryFiles>(disk));
    next.recover();
    ASSERT_TRUE(next.writeMarksDurably());
    disk->readsBeforeFailure.clear();
    auto after = std::make_shared<Disk>(cutRightAfter(*disk));
    AlarmQueue again(std::make_unique<MemoryFiles>(after));
    EXPECT_EQ(again.recover(), 3u);
  }
}

// A write cut short by a full disk whose part then cannot be cut off: the frames
// appended after it come in this run and after a restart; the part's whole records may
// come back too (their frames were relayed from memory), never in place of a later one.
TEST(AlarmQueue, AFailedWriteThatCannotBeCutBackLosesNoLaterFrame) {
  auto disk = std::make_shared<Disk>();
  auto faults = std::make_shared<testing_support::InjectedFaults>();
  const QueueLimits limits{.segmentBytes = 600, .maxSegments = 16};
  StdoutCapture quiet;
  AlarmQueue q(std::make_unique<testing_support::RecordingFiles>(
                   disk, std::make_shared<std::vector<testing_support::FileOp>>(), faults),
               limits);
  q.recover();
  faults->writeFails = 1;
  faults->truncateFails = 1;
  const std::vector<Bytes> cut = {frame(0), frame(1), frame(2), frame(3)};
  const std::vector<std::span<const std::uint8_t>> spans(cut.begin(), cut.end());
  // The frames whose records reached the file whole stay queued: a restart would find them.
  const std::size_t kept = q.append(spans);
  EXPECT_LT(kept, cut.size());
  const std::vector<Bytes> later = {frame(10), frame(11), frame(12), frame(13)};
  for (const Bytes& f : later) ASSERT_TRUE(q.append(f));
  ASSERT_TRUE(q.sync());
  std::vector<Bytes> want(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(kept));
  want.insert(want.end(), later.begin(), later.end());
  EXPECT_EQ(drain(q), want);

  for (const auto& [name, f] : disk->files) disk->files[name].content.resize(f.durableSize);
  AlarmQueue again(std::make_unique<MemoryFiles>(disk), limits);
  again.recover();
  const std::vector<Bytes> got = drain(again);
  ASSERT_GE(got.size(), later.size());
  EXPECT_EQ(std::vector<Bytes>(got.end() - static_cast<std::ptrdiff_t>(later.size()), got.end()), later);
}

}  // namespace
