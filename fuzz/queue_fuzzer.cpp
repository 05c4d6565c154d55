// The alarm queue's recovery reader over whatever bytes a power cut, a worn flash block
// or a stray file leaves in its segment files. The input is up to three segment files,
// separated by kFileBreak. Never a crash; every record the scan returns is a whole
// record as the writer encodes it, at its place in the bytes; damage costs only the
// bytes it covers; and recovery hands out exactly the undelivered frames of those
// records, in rising sequence order, no more of them than recover() counted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "queue.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kFileBreak = "\n=====\n";

// Segment files in memory; reads and removals only, as recovery and delivery need.
class MemoryFiles final : public QueueFiles {
 public:
  explicit MemoryFiles(std::map<std::string, Bytes> files) : files_(std::move(files)) {}

  Result<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    names.reserve(files_.size());
    for (const auto& [name, bytes] : files_) names.push_back(name);
    return names;
  }
  Result<QueueFileInfo> inspect(const std::string& name) override {
    auto it = files_.find(name);
    if (it == files_.end()) return fail("stat " + name + ": No such file or directory");
    return QueueFileInfo{.regular = true, .size = it->second.size()};
  }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    auto it = files_.find(name);
    if (it == files_.end()) return fail("read " + name + ": No such file or directory");
    const Bytes& bytes = it->second;
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    files_[name].insert(files_[name].end(), data.begin(), data.end());
    return std::nullopt;
  }
  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    files_[name].resize(static_cast<std::size_t>(size));  // in memory, so small
    return std::nullopt;
  }
  MaybeError sync(const std::string&) override { return std::nullopt; }
  MaybeError syncDir() override { return std::nullopt; }
  MaybeError remove(const std::string& name) override {
    files_.erase(name);
    return std::nullopt;
  }

 private:
  std::map<std::string, Bytes> files_;
};

Bytes encoded(const QueueRecord& rec) {
  Bytes out;
  if (rec.kind == kQueueMarkRecord) {
    encodeQueueMark(out, rec.floor, rec.seq);
  } else {
    encodeQueueRecord(out, rec.kind, rec.seq, rec.frame);
  }
  return out;
}

// Whether the writer's own encoding of `rec` stands at `offset` in `bytes`.
bool writtenWholeAt(std::span<const std::uint8_t> bytes, std::size_t offset, const QueueRecord& rec) {
  const Bytes want = encoded(rec);
  return offset <= bytes.size() && bytes.size() - offset >= want.size() &&
         std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// What recovery should hand out, by docs/promises.md over the scans checked above:
// files in name order, records in file order; a mark covers (floor, through]; an older
// writer's delivered mark N covers (F, N] where F is the last range start before it (0
// if none). Damage (bytes skipped, a file's torn tail too) may have held a range start,
// so the first older mark N after it counts only its own alarm, (N - 1, N], and the
// marks after it extend that range (the alarms before N may come again, never be lost).
// A delivered mark of 0 delivers nothing. Handed out: only frames no mark covers and
// later than the frame handed out before.
std::vector<Bytes> expectedDelivery(const std::map<std::string, Bytes>& files) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> older;
  bool damagedSinceStart = false;
  for (const auto& [name, bytes] : files) {
    for (std::size_t at = 0;;) {
      const QueueScanStep step = scanQueueRecord(bytes, at);
      if (step.skipped > 0) damagedSinceStart = true;
      if (!step.record) break;
      at = step.next;
      const QueueRecord& rec = *step.record;
      if (rec.kind == kQueueMarkRecord) covered.emplace_back(rec.floor, rec.seq);
      if (rec.kind == kQueueRangeRecord) {
        older.emplace_back(rec.seq, rec.seq);
        damagedSinceStart = false;
      }
      if (rec.kind != kQueueDeliveredRecord || rec.seq == 0) continue;
      if (damagedSinceStart) {
        older.emplace_back(rec.seq - 1, rec.seq);
        damagedSinceStart = false;
        continue;
      }
      if (older.empty()) older.emplace_back(0, 0);
      older.back().second = std::max(older.back().second, rec.seq);
    }
  }
  covered.insert(covered.end(), older.begin(), older.end());
  std::uint64_t last = 0;
  std::vector<Bytes> frames;
  for (const auto& [name, bytes] : files) {
    for (const QueueRecord& rec : scanQueueFile(bytes).records) {
      if (rec.kind != kQueueFrameRecord || rec.seq <= last) continue;
      if (std::ranges::any_of(covered, [&](auto& c) { return c.first < rec.seq && rec.seq <= c.second; })) continue;
      frames.emplace_back(rec.frame.begin(), rec.frame.end());
      last = rec.seq;
    }
  }
  return frames;
}

// Where each scanned record starts in `file`.
std::vector<std::size_t> recordOffsets(std::span<const std::uint8_t> file, const QueueFileScan& scan) {
  std::vector<std::size_t> offsets;
  std::size_t end = 0;
  for (const QueueRecord& rec : scan.records) {
    std::size_t offset = 0;
    if (rec.kind == kQueueFrameRecord) {
      offset = static_cast<std::size_t>(rec.frame.data() - file.data()) - kQueueRecordHeader - 8;
    } else {
      // A delivered mark carries no span into the bytes: it starts where the gap before it ends.
      const QueueScanStep step = scanQueueRecord(file, end);
      FUZZ_CHECK(step.record && step.record->kind == rec.kind && step.record->seq == rec.seq &&
                 step.record->floor == rec.floor);
      offset = step.next - encoded(rec).size();
    }
    offsets.push_back(offset);
    end = offset + encoded(rec).size();
  }
  return offsets;
}

// scanQueueFile on its own: records in place, in order, not overlapping, and every
// byte either part of a record or counted as skipped.
void checkScan(std::span<const std::uint8_t> file) {
  const QueueFileScan scan = scanQueueFile(file);
  const std::vector<std::size_t> offsets = recordOffsets(file, scan);
  std::size_t covered = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    FUZZ_CHECK(offsets[i] >= end);
    FUZZ_CHECK(writtenWholeAt(file, offsets[i], scan.records[i]));
    end = offsets[i] + encoded(scan.records[i]).size();
    covered += encoded(scan.records[i]).size();
  }
  FUZZ_CHECK(covered + scan.skipped == file.size());
}

// Damage between two intact records: both come back, unless the damage itself holds a
// whole record that reaches into the second one (a checksum cannot tell that apart).
void checkDamageIsContained(std::span<const std::uint8_t> damage) {
  static const Bytes first{4, 1, 2, 3};  // a frame starts with its own length
  static const Bytes last{5, 9, 8, 7, 6};
  Bytes file;
  encodeQueueRecord(file, kQueueFrameRecord, 1, first);
  file.insert(file.end(), damage.begin(), damage.end());
  const std::size_t lastStart = file.size();
  encodeQueueRecord(file, kQueueFrameRecord, 2, last);

  const QueueFileScan scan = scanQueueFile(file);
  const std::vector<std::size_t> offsets = recordOffsets(file, scan);
  FUZZ_CHECK(!offsets.empty() && offsets.front() == 0);
  if (offsets.back() == lastStart) return;
  const bool swallowed = std::ranges::any_of(std::views::iota(std::size_t{0}, offsets.size()), [&](std::size_t i) {
    return offsets[i] < lastStart && offsets[i] + encoded(scan.records[i]).size() > lastStart;
  });
  FUZZ_CHECK(swallowed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceConsole();  // recovery logs the bytes it skips
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, Bytes> files;
  std::string_view rest = fuzz::text(data, size);
  for (int n = 1; n <= 3; ++n) {
    const std::size_t cut = n < 3 ? rest.find(kFileBreak) : std::string_view::npos;
    const std::string_view part = rest.substr(0, cut);
    files.emplace("kelvara.queue." + std::string(9, '0') + std::to_string(n), Bytes(part.begin(), part.end()));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kFileBreak.size());
  }

  for (const auto& [name, bytes] : files) checkScan(bytes);
  checkDamageIsContained(files.begin()->second);

  AlarmQueue queue(std::make_unique<MemoryFiles>(files));
  const std::size_t counted = queue.recover();
  std::vector<Bytes> handedOut;
  while (auto frame = queue.front()) {
    handedOut.push_back(std::move(*frame));
    FUZZ_CHECK(handedOut.size() <= counted);
    queue.pop();
  }
  FUZZ_CHECK(handedOut == expectedDelivery(files));

  // The reading half alone (what kelvara-queue prints) lists exactly what delivery hands
  // out, in the same order, and counts as recover() does.
  AlarmQueue reader(std::make_unique<MemoryFiles>(files));
  std::vector<Bytes> listed;
  const QueueRecovery found = reader.readBack(
      [&](std::uint64_t, std::span<const std::uint8_t> frame) { listed.emplace_back(frame.begin(), frame.end()); });
  FUZZ_CHECK(listed == handedOut);
  FUZZ_CHECK(found.pending == counted);
  FUZZ_CHECK(found.files.size() == files.size());
  for (const QueueFileFacts& f : found.files) {
    const QueueFileScan scan = scanQueueFile(files.at(f.name));
    FUZZ_CHECK(f.error.empty() && f.size == files.at(f.name).size());
    FUZZ_CHECK(f.records == scan.records.size() && f.frames + f.marks == f.records && f.skipped == scan.skipped);
  }
  return 0;
}
