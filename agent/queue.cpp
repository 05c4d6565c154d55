#include "queue.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "logging.hpp"
#include "util/fd.hpp"

namespace {
constexpr std::string_view kSegmentPrefix = "kelvara.queue.";
constexpr std::size_t kSeqBytes = 8;

std::uint32_t recordCrc(const std::uint8_t* lengthField, std::size_t dataLength) {
  // Covers the length, the kind and the data: a record is either all intact or skipped.
  return static_cast<std::uint32_t>(
      ::crc32(0, lengthField, static_cast<uInt>(kQueueRecordHeader - 4 + dataLength)));
}

std::uint64_t readLe(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void writeLe(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The record that starts exactly at `offset`, if a whole, intact one of a known kind does.
std::optional<QueueRecord> recordAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t& size) {
  if (bytes.size() - offset < kQueueRecordHeader) return std::nullopt;
  const std::uint8_t* p = bytes.data() + offset;
  const std::size_t length = static_cast<std::size_t>(readLe(p + 4, 2));
  const std::uint8_t kind = p[6];
  if (kind == kQueueFrameRecord) {
    // A frame is its own length byte first, at least that byte long.
    if (length < kSeqBytes + 1 || length > kSeqBytes + kQueueMaxFrame) return std::nullopt;
    if (bytes.size() - offset - kQueueRecordHeader < length) return std::nullopt;
    if (p[kQueueRecordHeader + kSeqBytes] != length - kSeqBytes) return std::nullopt;
  } else if (kind == kQueueDeliveredRecord) {
    if (length != kSeqBytes || bytes.size() - offset - kQueueRecordHeader < length) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (readLe(p, 4) != recordCrc(p + 4, length)) return std::nullopt;
  size = kQueueRecordHeader + length;
  QueueRecord rec{.kind = kind, .seq = readLe(p + kQueueRecordHeader, kSeqBytes), .frame = {}};
  if (kind == kQueueFrameRecord) rec.frame = bytes.subspan(offset + kQueueRecordHeader + kSeqBytes, length - kSeqBytes);
  return rec;
}

std::optional<std::uint64_t> segmentNumber(std::string_view name) {
  if (!name.starts_with(kSegmentPrefix)) return std::nullopt;
  name.remove_prefix(kSegmentPrefix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc{} || end != name.data() + name.size() || name.empty() || name.front() == '+') return std::nullopt;
  return n;
}

std::string segmentName(std::uint64_t number) { return fmt::format("{}{:010}", kSegmentPrefix, number); }
}  // namespace

QueueScanStep scanQueueRecord(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const std::size_t start = std::min(offset, bytes.size());
  for (std::size_t at = start; at < bytes.size(); ++at) {
    std::size_t size = 0;
    if (auto rec = recordAt(bytes, at, size)) return {.record = rec, .skipped = at - start, .next = at + size};
  }
  return {.record = std::nullopt, .skipped = bytes.size() - start, .next = bytes.size()};
}

QueueFileScan scanQueueFile(std::span<const std::uint8_t> bytes) {
  QueueFileScan scan;
  for (std::size_t at = 0; at < bytes.size();) {
    QueueScanStep step = scanQueueRecord(bytes, at);
    scan.skipped += step.skipped;
    if (step.record) scan.records.push_back(*step.record);
    at = step.next;
  }
  return scan;
}

void encodeQueueRecord(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t seq,
                       std::span<const std::uint8_t> frame) {
  const std::size_t start = out.size();
  const std::size_t length = kSeqBytes + frame.size();
  writeLe(out, 0, 4);  // checksum, filled in below
  writeLe(out, length, 2);
  out.push_back(kind);
  writeLe(out, seq, kSeqBytes);
  out.insert(out.end(), frame.begin(), frame.end());
  const std::uint32_t crc = recordCrc(out.data() + start + 4, length);
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// ---- The working directory's files ------------------------------------------------

namespace {
class WorkingDirFiles final : public QueueFiles {
 public:
  Result<std::vector<std::string>> list() override {
    DIR* dir = ::opendir(".");
    if (!dir) return std::unexpected(systemError("open", ".", errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      if (std::string_view(e->d_name).starts_with(kSegmentPrefix)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
  }

  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!readFd_ || readName_ != name) {
      readFd_.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
      readName_ = readFd_ ? name : "";
      if (!readFd_) return std::unexpected(systemError("open", name, errno));
    }
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(readFd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(systemError("read", name, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    if (!appendFd_ || appendName_ != name) {
      appendFd_.reset(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      appendName_ = appendFd_ ? name : "";
      if (!appendFd_) return systemError("open", name, errno);
    }
    if (!writeAll(appendFd_.get(), {reinterpret_cast<const char*>(data.data()), data.size()})) {
      return systemError("write", name, errno);
    }
    return std::nullopt;
  }

  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    if (::truncate(name.c_str(), static_cast<off_t>(size)) != 0) return systemError("truncate", name, errno);
    return std::nullopt;
  }

  MaybeError sync(const std::string& name) override {
    // Only the file last appended to can have data of ours to flush.
    if (!appendFd_ || appendName_ != name) return std::nullopt;
    if (::fdatasync(appendFd_.get()) != 0) return systemError("sync", name, errno);
    return std::nullopt;
  }

  MaybeError syncDir() override {
    Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return systemError("sync", ".", errno);
    return std::nullopt;
  }

  MaybeError remove(const std::string& name) override {
    if (readName_ == name) readFd_.reset(), readName_.clear();
    if (appendName_ == name) appendFd_.reset(), appendName_.clear();
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return systemError("remove", name, errno);
    return std::nullopt;
  }

 private:
  Fd readFd_;
  std::string readName_;
  Fd appendFd_;
  std::string appendName_;
};
}  // namespace

std::unique_ptr<QueueFiles> workingDirQueueFiles() { return std::make_unique<WorkingDirFiles>(); }

// ---- The queue ---------------------------------------------------------------------

AlarmQueue::AlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits)
    : files_(std::move(files)), limits_(limits) {
  // One segment's bytes at most, allocated once: growing it step by step as the newest
  // segment grows would leave a trail of freed blocks behind in the heap.
  readBytes_.reserve(readCapacity());
}

std::size_t AlarmQueue::readCapacity() const {
  return std::max<std::size_t>(limits_.segmentBytes, 64 * 1024) + kQueueMaxRecord;
}

namespace {
// "<op> <name>: <reason>" → "<op>: <reason>": the kind of a failure, whatever the file.
std::string failureKind(const std::string& message) {
  const auto space = message.find(' ');
  const auto colon = message.rfind(": ");
  if (space == std::string::npos || colon == std::string::npos || colon < space) return message;
  return message.substr(0, space) + message.substr(colon);
}

bool isAppendFailure(const std::string& kind) { return kind.starts_with("open:") || kind.starts_with("write:"); }
}  // namespace

void AlarmQueue::reportFailure(const Error& err) {
  // Once per kind until that kind of operation works again: a full disk does not log
  // a line per alarm.
  if (failuresLogged_.insert(failureKind(err.message)).second) {
    logError(fmt::format("Alarm queue: {}; relaying goes on without it while this lasts", err.message));
  }
}

void AlarmQueue::noteAppended() {
  if (std::erase_if(failuresLogged_, isAppendFailure) > 0) logInfo("Alarm queue: writing works again");
}

MaybeError AlarmQueue::readSegment(const Segment& seg) {
  // Our own segments never pass segmentBytes; a larger file is read that far only,
  // so a stray big file cannot blow the memory budget. The read buffer is reused:
  // start-up needs no memory of its own.
  readBytes_.resize(readCapacity());
  auto got = files_->read(seg.name, 0, readBytes_);
  readBytes_.resize(got ? *got : 0);
  if (!got) return got.error();
  return std::nullopt;
}

template <class F>
void AlarmQueue::forEachRecord(F onRecord, std::size_t* skipped) {
  for (std::size_t at = 0; at < readBytes_.size();) {
    QueueScanStep step = scanQueueRecord(readBytes_, at);
    if (skipped) *skipped += step.skipped;
    if (step.record) onRecord(*step.record);
    at = step.next;
  }
}

std::size_t AlarmQueue::recover() {
  auto names = files_->list();
  if (!names) {
    reportFailure(names.error());
    return 0;
  }
  for (const std::string& name : *names) {
    if (auto n = segmentNumber(name)) segments_.push_back({.number = *n, .name = name});
  }
  std::sort(segments_.begin(), segments_.end(), [](auto& a, auto& b) { return a.number < b.number; });

  // First pass: how far delivery got, the last sequence number used, and the damage.
  std::uint64_t lastSeq = 0;
  for (Segment& seg : segments_) {
    if (MaybeError err = readSegment(seg)) {
      // Left in place, untouched: it may be readable another time.
      reportFailure(*err);
      seg.unreadable = true;
      continue;
    }
    seg.size = readBytes_.size();
    std::size_t skipped = 0;
    forEachRecord(
        [&](const QueueRecord& rec) {
          lastSeq = std::max(lastSeq, rec.seq);
          if (rec.kind == kQueueDeliveredRecord) delivered_ = std::max(delivered_, rec.seq);
        },
        &skipped);
    if (skipped > 0) logError(fmt::format("Alarm queue: skipped {} unreadable bytes in {}", skipped, seg.name));
  }
  if (!segments_.empty()) lastNumber_ = segments_.back().number;
  std::erase_if(segments_, [](const Segment& seg) { return seg.unreadable; });
  nextSeq_ = lastSeq + 1;
  synced_ = lastSeq;

  // Second pass: what is left to deliver in each segment.
  for (Segment& seg : segments_) {
    if (readSegment(seg)) continue;
    forEachRecord(
        [&](const QueueRecord& rec) {
          if (rec.kind == kQueueFrameRecord && rec.seq > delivered_) ++seg.undelivered;
        },
        nullptr);
    pending_ += seg.undelivered;
  }
  readBytes_.clear();
  removeDelivered();
  return pending_;
}

AlarmQueue::Segment& AlarmQueue::activeSegment() {
  if (activeOpen_ && segments_.back().size + kQueueMaxRecord <= limits_.segmentBytes) return segments_.back();
  // New frames never go after a recovered file's possibly torn tail: a new file each run.
  const std::uint64_t number = ++lastNumber_;
  segments_.push_back({.number = number, .name = segmentName(number)});
  activeOpen_ = true;
  dirUnsynced_ = true;
  return segments_.back();
}

bool AlarmQueue::hasRoom() const {
  if (activeOpen_ && segments_.back().size + kQueueMaxRecord <= limits_.segmentBytes) return true;
  return segments_.size() < limits_.maxSegments;
}

void AlarmQueue::dropPartialAppend(const Segment& seg) {
  // Cut off whatever part was written. If that fails too, later records go to a new
  // file; a file never created (size 0) stays the one to try next time.
  if (files_->truncate(seg.name, seg.size) && seg.size > 0) activeOpen_ = false;
}

bool AlarmQueue::appendRecord(std::uint8_t kind, std::uint64_t seq, std::span<const std::uint8_t> frame) {
  Segment& seg = activeSegment();
  scratch_.clear();
  encodeQueueRecord(scratch_, kind, seq, frame);
  if (MaybeError err = files_->append(seg.name, scratch_)) {
    reportFailure(*err);
    dropPartialAppend(seg);
    return false;
  }
  noteAppended();
  seg.size += scratch_.size();
  if (kind == kQueueFrameRecord) ++seg.undelivered;
  if (unsynced_.empty() || unsynced_.back() != seg.name) unsynced_.push_back(seg.name);
  return true;
}

bool AlarmQueue::append(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > kQueueMaxFrame) return false;
  if (!appendRecord(kQueueFrameRecord, nextSeq_, frame)) return false;
  ++nextSeq_;
  ++pending_;
  return true;
}

void AlarmQueue::sync() {
  if (dirUnsynced_) {
    ++syncs_;
    if (MaybeError err = files_->syncDir()) reportFailure(*err);
    dirUnsynced_ = false;
  }
  bool synced = true;
  for (const std::string& name : unsynced_) {
    ++syncs_;
    if (MaybeError err = files_->sync(name)) {
      reportFailure(*err);
      synced = false;
    }
  }
  if (synced) std::erase_if(failuresLogged_, [](const std::string& kind) { return kind.starts_with("sync:"); });
  unsynced_.clear();
  synced_ = nextSeq_ - 1;
}

void AlarmQueue::syncFront() {
  if (front_ && front_->seq > synced_) sync();
}

std::optional<std::vector<std::uint8_t>> AlarmQueue::front() {
  while (!front_ && pending_ > 0) {
    if (readIndex_ >= segments_.size()) {
      pending_ = 0;  // nothing left to read: the count cannot be right
      break;
    }
    Segment& seg = segments_[readIndex_];
    if (seg.undelivered == 0) {
      ++readIndex_;
      readBytes_.clear();
      readOffset_ = 0;
      continue;
    }
    if (readOffset_ >= readBytes_.size() && readBytes_.size() < seg.size) {
      // Load what has been written since the last look (the newest segment grows).
      const std::size_t had = readBytes_.size();
      readBytes_.resize(seg.size);
      auto got = files_->read(seg.name, had, std::span(readBytes_).subspan(had));
      if (!got) {
        logError(fmt::format("Alarm queue: {}; its {} undelivered alarms are lost", got.error().message,
                             seg.undelivered));
        pending_ -= seg.undelivered;
        seg.undelivered = 0;
        continue;
      }
      readBytes_.resize(had + *got);
    }
    QueueScanStep step = scanQueueRecord(readBytes_, readOffset_);
    readOffset_ = step.next;
    if (!step.record) {
      // The file holds fewer frames than counted (changed under us): go on with the next.
      pending_ -= seg.undelivered;
      seg.undelivered = 0;
      continue;
    }
    if (step.record->kind == kQueueFrameRecord && step.record->seq > delivered_) front_ = step.record;
  }
  if (!front_) return std::nullopt;
  return std::vector<std::uint8_t>(front_->frame.begin(), front_->frame.end());
}

void AlarmQueue::pop() {
  if (!front_) return;
  delivered_ = front_->seq;
  front_.reset();
  --segments_[readIndex_].undelivered;
  --pending_;
  // The mark need not be synced: losing it only means posting the alarm once more.
  appendRecord(kQueueDeliveredRecord, delivered_);
  removeDelivered();
}

void AlarmQueue::removeDelivered() {
  // Delivery is in order, so the fully delivered segments are the oldest ones; the
  // segment taking appends stays.
  std::size_t done = 0;
  while (done < segments_.size() && segments_[done].undelivered == 0 &&
         !(activeOpen_ && done + 1 == segments_.size())) {
    ++done;
  }
  std::size_t removed = 0;
  for (; removed < done; ++removed) {
    if (MaybeError err = files_->remove(segments_[removed].name)) {
      reportFailure(*err);
      break;
    }
    std::erase(unsynced_, segments_[removed].name);
  }
  if (removed == 0) return;
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(removed));
  if (readIndex_ >= removed) {
    readIndex_ -= removed;
  } else {
    readIndex_ = 0;
    readBytes_.clear();
    readOffset_ = 0;
  }
}
