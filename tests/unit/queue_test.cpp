// The alarm queue over an in-memory file layer that can fail like a full disk and
// lose power like a board: what was synced survives, the rest only as some prefix.
#include "queue.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <random>

#include "support/test_support.hpp"

using testing_support::countOf;
using testing_support::StdoutCapture;

namespace {
using Bytes = std::vector<std::uint8_t>;

// One directory's files as a power cut sees them.
struct Disk {
  struct File {
    Bytes content;
    std::size_t durableSize = 0;   // content[0, durableSize) has been synced
    bool durableEntry = false;     // the directory entry has been synced
  };
  std::map<std::string, File> files;
  std::map<std::string, File> removedNotSynced;  // may come back after a power cut
  int ops = 0;                                   // mutating calls so far
  std::function<void()> afterOp;                 // called after each mutating call
  std::function<MaybeError(const std::string& op)> failWith;  // injected failures

  // The directory as it could look after losing power now.
  Disk powerCut(std::mt19937& rng) const {
    Disk after;
    auto keep = [&](const File& f) {
      File kept = f;
      const std::size_t extra = f.content.size() - std::min(f.durableSize, f.content.size());
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, extra)(rng);
      kept.content.resize(std::min(f.durableSize, f.content.size()) + n);
      // Some file systems show the lost part of a grown file as zeros.
      if (rng() % 4 == 0) kept.content.resize(f.content.size(), 0);
      kept.durableSize = kept.content.size();
      kept.durableEntry = true;
      return kept;
    };
    for (auto& [name, f] : files) {
      if (f.durableEntry || rng() % 2 == 0) after.files[name] = keep(f);
    }
    for (auto& [name, f] : removedNotSynced) {
      if (rng() % 2 == 0) after.files[name] = keep(f);
    }
    return after;
  }
};

class MemoryFiles final : public QueueFiles {
 public:
  explicit MemoryFiles(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

  Result<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    for (auto& [name, f] : disk_->files) names.push_back(name);
    return names;
  }
  Result<QueueFileInfo> inspect(const std::string& name) override {
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return std::unexpected(Error{"stat " + name + ": No such file or directory"});
    return QueueFileInfo{.regular = true, .size = it->second.content.size()};
  }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (MaybeError err = failure("read", name)) return std::unexpected(*err);
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return std::unexpected(Error{"open " + name + ": No such file or directory"});
    const Bytes& c = it->second.content;
    if (offset >= c.size()) return 0;
    std::size_t n = std::min<std::size_t>(out.size(), c.size() - static_cast<std::size_t>(offset));
    std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    if (MaybeError err = failure("write", name)) return err;
    Bytes& c = disk_->files[name].content;
    c.insert(c.end(), data.begin(), data.end());
    return done();
  }
  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    if (MaybeError err = failure("truncate", name)) return err;
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return Error{"truncate " + name + ": No such file or directory"};
    const auto cut = static_cast<std::size_t>(size);  // a test file is small
    it->second.content.resize(cut);
    it->second.durableSize = std::min(it->second.durableSize, cut);
    return done();
  }
  MaybeError sync(const std::string& name) override {
    if (MaybeError err = failure("sync", name)) return err;
    auto& f = disk_->files[name];
    f.durableSize = f.content.size();
    return done();
  }
  MaybeError syncDir() override {
    if (MaybeError err = failure("sync", ".")) return err;
    for (auto& [name, f] : disk_->files) f.durableEntry = true;
    disk_->removedNotSynced.clear();
    return done();
  }
  MaybeError remove(const std::string& name) override {
    if (MaybeError err = failure("remove", name)) return err;
    auto it = disk_->files.find(name);
    if (it != disk_->files.end()) {
      if (it->second.durableEntry) disk_->removedNotSynced[name] = it->second;
      disk_->files.erase(it);
    }
    return done();
  }

 private:
  MaybeError failure(const std::string& op, const std::string& name) {
    if (!disk_->failWith) return std::nullopt;
    MaybeError err = disk_->failWith(op);
    if (err) err->message = op + " " + name + ": " + err->message;
    return err;
  }
  MaybeError done() {
    ++disk_->ops;
    if (disk_->afterOp) disk_->afterOp();
    return std::nullopt;
  }
  std::shared_ptr<Disk> disk_;
};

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
      {"zero-filled tail", [&](Bytes& b) { std::fill(b.end() - static_cast<long>(rec + 10), b.end(), 0); }, {0, 1}, true},
      {"zeros appended", [](Bytes& b) { b.resize(b.size() + 4096, 0); }, {0, 1, 2, 3}, true},
      {"unknown version",
       [&](Bytes& b) {
         Bytes later;
         encodeQueueRecord(later, 0x11, 2, frame(99));
         b.insert(b.begin() + static_cast<long>(rec), later.begin(), later.end());
       },
       {0, 1, 2, 3},
       true},
      {"garbage head", [](Bytes& b) { b.insert(b.begin(), {1, 2, 3, 4, 5, 6, 7, 8, 9}); }, {0, 1, 2, 3}, true},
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
    for (int i = 0; i < 5; ++i) encodeQueueRecord(bytes, kQueueFrameRecord, static_cast<std::uint64_t>(i + 1), frame(i));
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

}  // namespace
