#include "queue.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <zlib.h>

#include "logging.hpp"

namespace {
constexpr std::string_view kSegmentPrefix = "kelvara.queue.";
constexpr std::size_t kSeqBytes = 8;

std::uint32_t recordCrc(const std::uint8_t* lengthField, std::size_t dataLength) {
  // Covers the length, the kind and the data: a record is either all intact or skipped.
  return static_cast<std::uint32_t>(::crc32(0, lengthField, static_cast<uInt>(kQueueRecordHeader - 4 + dataLength)));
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
  } else if (kind == kQueueDeliveredRecord || kind == kQueueRangeRecord) {
    if (length != kSeqBytes || bytes.size() - offset - kQueueRecordHeader < length) return std::nullopt;
  } else if (kind == kQueueMarkRecord) {
    if (length != 2 * kSeqBytes || bytes.size() - offset - kQueueRecordHeader < length) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (readLe(p, 4) != recordCrc(p + 4, length)) return std::nullopt;
  size = kQueueRecordHeader + length;
  QueueRecord rec{.kind = kind, .seq = readLe(p + kQueueRecordHeader, kSeqBytes), .frame = {}, .floor = 0};
  if (kind == kQueueFrameRecord) rec.frame = bytes.subspan(offset + kQueueRecordHeader + kSeqBytes, length - kSeqBytes);
  if (kind == kQueueMarkRecord) rec.floor = readLe(p + kQueueRecordHeader + kSeqBytes, kSeqBytes);
  return rec;
}

std::string segmentName(std::uint64_t number) { return fmt::format("{}{:010}", kSegmentPrefix, number); }

// The number of a segment file: only a name exactly as segmentName writes it counts,
// so "kelvara.queue.3" beside "kelvara.queue.0000000003" is not a second copy of it.
std::optional<std::uint64_t> segmentNumber(std::string_view name) {
  if (!name.starts_with(kSegmentPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kSegmentPrefix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || segmentName(n) != name) return std::nullopt;
  return n;
}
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

void encodeQueueMark(std::vector<std::uint8_t>& out, std::uint64_t floor, std::uint64_t through) {
  std::uint8_t floorBytes[kSeqBytes];
  for (std::size_t i = 0; i < kSeqBytes; ++i) floorBytes[i] = static_cast<std::uint8_t>(floor >> (8 * i));
  encodeQueueRecord(out, kQueueMarkRecord, through, floorBytes);
}

// ---- The queue ---------------------------------------------------------------------

namespace {
// A segment is read through a window of this size: one segment of ours and a record.
constexpr std::size_t kWindowBytes = std::size_t{64} * 1024 + kQueueMaxRecord;
constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();
// Held-back marks are written once they hold this many ranges, so they and the largest
// frame always fit in a segment.
constexpr std::size_t kMaxHeldRanges = 4;
constexpr std::size_t kMinSegmentBytes = kQueueMaxRecord + kMaxHeldRanges * kQueueMarkBytes;

// "<op> <name>: <reason>" → "<op>: <reason>": the kind of a failure, whatever the file.
std::string failureKind(const std::string& message) {
  const auto space = message.find(' ');
  const auto colon = message.rfind(": ");
  if (space == std::string::npos || colon == std::string::npos || colon < space) return message;
  return message.substr(0, space) + message.substr(colon);
}

constexpr std::string_view kRelayedWithout = "alarms are relayed without the queue while this lasts";
}  // namespace

AlarmQueue::AlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits)
    : files_(std::move(files)), limits_(limits) {
  limits_.segmentBytes = std::max(limits_.segmentBytes, kMinSegmentBytes);
  limits_.maxHeldMarks = std::max<std::size_t>(limits_.maxHeldMarks, 1);
  // One segment alone would stay open, delivered and full, with no room for another.
  limits_.maxSegments = std::max<std::size_t>(limits_.maxSegments, 2);
  // Allocated once: growing it step by step would leave a trail of freed blocks.
  read_.bytes.reserve(kWindowBytes);
}

void AlarmQueue::reportFailure(const Error& err, std::string_view consequence) {
  // Once per kind for each spell of failures: a full disk does not log a line per alarm.
  if (failuresLogged_.insert(failureKind(err.message)).second) {
    logError(fmt::format("Alarm queue: {}; {}", err.message, consequence));
  }
}

void AlarmQueue::endFailures(std::string_view opPrefix) {
  std::erase_if(failuresLogged_, [&](const std::string& kind) { return kind.starts_with(opPrefix); });
}

bool AlarmQueue::isDelivered(std::uint64_t seq) const {
  // covered_ is sorted and its ranges apart: the one that starts last below seq.
  auto after = std::ranges::partition_point(covered_, [&](const Covered& c) { return c.floor < seq; });
  return after != covered_.begin() && seq <= std::prev(after)->through;
}

void AlarmQueue::rewindRead() {
  read_ = Window{.bytes = std::move(read_.bytes)};  // keeps the buffer's capacity
  read_.bytes.clear();
}

Result<std::size_t> AlarmQueue::scanSegment(const Segment& seg, const SegmentVisitor& take) {
  rewindRead();
  std::size_t skipped = 0;
  for (;;) {
    auto step = scanNext(seg, read_);
    if (!step) return std::unexpected(step.error());
    skipped += step->skipped;
    if (!step->record) return skipped;
    take(*step->record, step->skipped);
  }
}

Result<AlarmQueue::Scanned> AlarmQueue::scanNext(const Segment& seg, Window& window) {
  Scanned out;
  bool ended = false;  // the file ended before its known size
  for (;;) {
    std::size_t at = static_cast<std::size_t>(window.pos - window.base);
    const bool haveAll = ended || window.base + window.bytes.size() >= seg.size;
    if (!haveAll && window.bytes.size() - at < kQueueMaxRecord) {
      // Keep the unscanned rest, read on after it.
      window.bytes.erase(window.bytes.begin(), window.bytes.begin() + static_cast<std::ptrdiff_t>(at));
      window.base += at;
      const std::size_t had = window.bytes.size();
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes - had, seg.size - window.base - had));
      window.bytes.resize(had + want);
      auto got = files_->read(seg.name, window.base + had, std::span(window.bytes).subspan(had));
      window.bytes.resize(had + (got ? *got : 0));
      if (!got) return std::unexpected(got.error());
      if (*got < want) ended = true;
      continue;
    }
    if (at >= window.bytes.size()) {
      out.offset = window.pos;
      return out;
    }
    std::size_t size = 0;
    if (auto rec = recordAt(window.bytes, at, size)) {
      out.record = rec;
      out.offset = window.pos;
      window.pos += size;
      return out;
    }
    ++out.skipped;
    ++window.pos;
  }
}

namespace {
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::ranges::find(names, name) == names.end()) names.push_back(name);
}

std::string keptNote(const Error& err) {
  return fmt::format("Alarm queue: {}; the file is kept and its alarms are sent once it can be read", err.message);
}
}  // namespace

void AlarmQueue::holdBack(const Error& err) { logError(keptNote(err)); }

std::size_t AlarmQueue::recover() {
  const QueueRecovery found = readBack({});
  for (const std::string& note : found.notes) logError(note);
  // A crashed run may have left removals whose directory entry is not yet synced, and
  // writes whose sync never came or failed, in files this run may never write again
  // (kept unread ones too): synced now, and again at the stop if that fails, or a power
  // cut after this run's stop could still take them. Files removed now drop out.
  removalsUnsynced_ = true;
  for (const QueueFileFacts& f : found.files) {
    if (f.segment) addOnce(unsynced_, f.name);
  }
  removeDelivered();
  noteNumbersUsedUp();
  sync();
  return pending_;
}

QueueRecovery AlarmQueue::readBack(const QueueFrameVisitor& take) {
  QueueRecovery found;
  auto names = files_->list();
  if (!names) {
    // Without the list a new segment could land on an old one: no queue this run.
    found.notes.push_back(fmt::format("Alarm queue: {}; alarms are relayed without the queue until the next start",
                                      names.error().message));
    numbersLeft_ = false;
    found.unlisted = names.error();
    return found;
  }
  // Facts of the files read as segments, by name; the others are kept apart.
  std::vector<QueueFileFacts> others;
  std::map<std::string, QueueFileFacts> facts;
  bool keptAny = false;
  auto keptForLater = [&](QueueFileFacts& f, const Error& err) {
    found.notes.push_back(keptNote(err));
    f.error = err.message;
    keptAny = true;
  };
  for (const std::string& name : *names) {
    auto number = segmentNumber(name);
    if (!number) {
      found.notes.push_back(fmt::format("Alarm queue: {} is not a name the queue writes; left alone", name));
      others.push_back({.name = name, .error = "not a name the queue writes; left alone"});
      if (auto info = files_->inspect(name)) others.back().size = info->size;
      continue;
    }
    // New segments go after every name in use, whatever it is.
    lastNumber_ = std::max(lastNumber_, *number);
    QueueFileFacts& f = facts[name];
    f.name = name;
    auto info = files_->inspect(name);
    if (!info) {
      keptForLater(f, info.error());
    } else if (!info->regular) {
      found.notes.push_back(fmt::format("Alarm queue: {} is not a regular file; left alone", name));
      f.size = info->size;
      f.error = "not a regular file; left alone";
    } else {
      f.size = info->size;
      f.segment = true;
      if (info->size > kQueueMaxFileRead) {
        f.error = fmt::format("{} bytes past the {} any segment holds not read", info->size - kQueueMaxFileRead,
                              kQueueMaxFileRead);
        found.notes.push_back(fmt::format("Alarm queue: {} is {} bytes; only its first {} are read", name, info->size,
                                          kQueueMaxFileRead));
      }
      segments_.push_back({.number = *number, .name = name, .size = std::min(info->size, kQueueMaxFileRead)});
    }
  }
  std::ranges::sort(segments_, {}, &Segment::number);

  // First pass: the highest sequence number, what the marks cover, and the damage.
  std::uint64_t lastSeq = 0;
  std::vector<Segment> readable;
  std::vector<Covered> older;  // an older writer's ranges, each extended by the marks after it
  // Bytes skipped since the last range start may have held the start of the range the
  // marks after them belong to: extending the range before would cover the frames
  // between the two, which were never delivered.
  bool olderStartLost = false;
  for (Segment& seg : segments_) {
    QueueFileFacts& f = facts[seg.name];
    bool hasMarks = false;
    std::size_t skippedBefore = 0;
    Result<std::size_t> skipped = scanSegment(seg, [&](const QueueRecord& rec, std::size_t skippedHere) {
      skippedBefore += skippedHere;
      if (skippedHere > 0) olderStartLost = true;
      ++f.records;
      hasMarks = hasMarks || rec.kind != kQueueFrameRecord;
      if (rec.kind == kQueueFrameRecord) {
        ++f.frames;
        lastSeq = std::max(lastSeq, rec.seq);
        return;
      }
      ++f.marks;
      if (rec.kind == kQueueMarkRecord) {
        if (rec.floor < rec.seq) covered_.push_back({.floor = rec.floor, .through = rec.seq});
      } else if (rec.kind == kQueueRangeRecord) {
        older.push_back({.floor = rec.seq, .through = rec.seq});
        olderStartLost = false;
      } else if (olderStartLost && rec.seq > 0) {
        // Only its own alarm is known delivered; the ones before it may be posted again.
        older.push_back({.floor = rec.seq - 1, .through = rec.seq});
        olderStartLost = false;
      } else {
        if (older.empty()) older.push_back({});
        older.back().through = std::max(older.back().through, rec.seq);
      }
    });
    if (!skipped) {
      // Kept as it is: it may be readable another time.
      keptForLater(f, skipped.error());
      continue;
    }
    f.skipped = *skipped;
    if (*skipped > skippedBefore) olderStartLost = true;  // a damaged tail
    if (*skipped > 0) {
      found.notes.push_back(fmt::format("Alarm queue: skipped {} unreadable bytes in {}", *skipped, seg.name));
    }
    // The run that wrote them may have ended before they were synced.
    if (hasMarks) marksUnsynced_.push_back(seg.name);
    readable.push_back(seg);
  }
  segments_ = std::move(readable);
  // One sorted list of ranges apart from each other: a lookup per frame stays cheap
  // however many marks there are.
  covered_.insert(covered_.end(), older.begin(), older.end());
  std::ranges::sort(covered_, {}, &Covered::floor);
  std::vector<Covered> merged;
  for (const Covered& c : covered_) {
    if (!merged.empty() && c.floor <= merged.back().through) {
      merged.back().through = std::max(merged.back().through, c.through);
    } else {
      merged.push_back(c);
    }
  }
  covered_ = std::move(merged);

  // Second pass: what is left to deliver in each segment, by the rule front() follows.
  std::uint64_t lastCounted = 0;
  std::vector<Segment> counted;
  for (Segment& seg : segments_) {
    const std::uint64_t before = lastCounted;
    Result<std::size_t> scanned = scanSegment(seg, [&](const QueueRecord& rec, std::size_t) {
      if (rec.kind == kQueueFrameRecord && rec.seq > lastCounted && !isDelivered(rec.seq)) {
        ++seg.undelivered;
        lastCounted = rec.seq;
        if (take) take(rec.seq, rec.frame);
      }
    });
    if (!scanned) {
      keptForLater(facts[seg.name], scanned.error());
      lastCounted = before;
      continue;
    }
    pending_ += seg.undelivered;
    counted.push_back(seg);
  }
  segments_ = std::move(counted);
  rewindRead();

  // This run's frames get numbers no earlier file can hold, read now or later.
  constexpr std::uint64_t kRunBits = 32;
  nextSeq_ = lastSeq + 1;
  if (lastNumber_ < (kNoNumber >> kRunBits)) {
    nextSeq_ = std::max(nextSeq_, (lastNumber_ + 1) << kRunBits);
  } else if (keptAny && numbersLeft_) {
    // Past the segment numbers a run can start from, only the files read tell the last
    // number used: one kept unread may hold the numbers new frames would get, and its
    // frames would be taken as delivered by their marks.
    numbersLeft_ = false;
    found.notes.push_back(fmt::format(
        "Alarm queue: a file kept for later may hold the numbers new alarms would get; {}", kRelayedWithout));
  }
  if (lastSeq == kNoNumber) numbersLeft_ = false;

  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(facts.size());
  for (auto& [name, f] : facts) order.emplace_back(*segmentNumber(name), name);
  std::ranges::sort(order);
  for (auto& [number, name] : order) found.files.push_back(std::move(facts[name]));
  std::ranges::sort(others, {}, &QueueFileFacts::name);
  found.files.insert(found.files.end(), others.begin(), others.end());
  found.pending = pending_;
  return found;
}

AlarmQueue::Segment* AlarmQueue::openSegment() {
  if (activeOpen_) return &segments_.back();
  if (!numbersLeft_ || segments_.size() >= limits_.maxSegments) return nullptr;
  if (lastNumber_ == kNoNumber) {
    // Numbers never wrap: a lower one would sort before the files it follows.
    noteNumbersUsedUp();
    return nullptr;
  }
  // New frames never go after a recovered file's possibly torn tail: a new file each run.
  const std::uint64_t number = ++lastNumber_;
  segments_.push_back({.number = number, .name = segmentName(number)});
  activeOpen_ = true;
  return &segments_.back();
}

bool AlarmQueue::undoPartWritten(const Segment& seg) {
  if (!files_->truncate(seg.name, seg.size)) return true;
  // Past its known size the file holds what it should not, which a read of this run
  // would stop short of: the segment takes no more. A file never created (the create
  // failed) stays the one to try next time.
  if (files_->inspect(seg.name)) activeOpen_ = false;
  return false;
}

std::size_t AlarmQueue::keepWholeRecordsLeft(Segment& seg, std::size_t frames) {
  Result<QueueFileInfo> info = files_->inspect(seg.name);
  if (!info || info->size <= seg.size) return 0;
  const std::uint64_t left = info->size - seg.size;
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < scratch_.size() && kept < frames;) {
    const QueueScanStep step = scanQueueRecord(scratch_, at);
    if (!step.record || step.skipped > 0 || step.next > left) break;
    at = step.next;
    if (step.record->kind == kQueueFrameRecord) {
      bytes = at;
      ++kept;
    }
  }
  if (kept == 0) return 0;
  // The reads of this run stop at the end of the last whole frame; a restart skips the
  // torn rest (logged).
  grewBy(seg, bytes);
  seg.undelivered += kept;
  owesSync(seg);
  return kept;
}

bool AlarmQueue::canOpenSegment() const {
  return numbersLeft_ && segments_.size() < limits_.maxSegments && lastNumber_ != kNoNumber;
}

void AlarmQueue::noteNumbersUsedUp() {
  if (!numbersLeft_ || lastNumber_ != kNoNumber || hasRoom()) return;
  numbersLeft_ = false;
  logError(fmt::format("Alarm queue: no segment number left after {}; {}", segmentName(lastNumber_), kRelayedWithout));
}

std::size_t AlarmQueue::roomInActive() const {
  if (!activeOpen_) return 0;
  const std::uint64_t size = segments_.back().size - segments_.back().marksAtBound;
  return size >= limits_.segmentBytes ? 0 : static_cast<std::size_t>(limits_.segmentBytes - size);
}

bool AlarmQueue::hasRoom() const {
  // The marks held back go in the same write as the next frame.
  if (roomInActive() >= heldCost() + kQueueMaxRecord) return true;
  // The same test append makes: after the highest number no segment follows.
  return canOpenSegment();
}

std::size_t AlarmQueue::frameRoom() const {
  if (!canOpenSegment()) return roomInActive();
  // Marks may fill the segment taking appends and open the next; each segment's tail
  // short of the next record may stay empty, and its first write carries marks.
  const std::size_t perSegment = limits_.segmentBytes - kQueueMaxRecord - kMaxHeldRanges * kQueueMarkBytes;
  // Far up the numbers fewer segments may follow than the bound allows.
  const std::size_t segments = std::min<std::uint64_t>(limits_.maxSegments - segments_.size(), kNoNumber - lastNumber_);
  return segments * perSegment;
}

std::size_t AlarmQueue::append(std::span<const std::span<const std::uint8_t>> frames) {
  // More marks than a write of frames may lead with (held through failed writes) go
  // first on their own; while they cannot, no frame is taken.
  if (heldRanges_.size() > kMaxHeldRanges) writeHeldMarks();
  if (heldRanges_.size() > kMaxHeldRanges) return 0;
  std::size_t done = 0;
  while (done < frames.size()) {
    const std::size_t need = heldCost() + kQueueRecordHeader + kSeqBytes + frames[done].size();
    if (activeOpen_ && roomInActive() < need) {
      // At the bound it stays the newest, open to the marks (writeMarks).
      if (!canOpenSegment()) break;
      activeOpen_ = false;
    }
    Segment* seg = openSegment();
    if (!seg) break;
    // Held-back marks first, then as many frames as fit: one write.
    encodeHeldMarks();
    const std::size_t marks = heldBytes() - heldCost();  // free of the frames' room
    const std::size_t room = roomInActive() + marks;
    std::size_t n = 0;
    for (; done + n < frames.size(); ++n) {
      const std::span<const std::uint8_t> frame = frames[done + n];
      if (frame.empty() || frame.size() > kQueueMaxFrame || nextSeq_ + n == kNoNumber) break;
      if (scratch_.size() + kQueueRecordHeader + kSeqBytes + frame.size() > room) break;
      encodeQueueRecord(scratch_, kQueueFrameRecord, nextSeq_ + n, frame);
    }
    if (n == 0) break;  // a frame the queue cannot take
    if (MaybeError err = files_->append(seg->name, scratch_)) {
      reportFailure(*err, kRelayedWithout);
      appendFailing_ = true;
      // Cut off whatever part was written. If that fails too, the numbers of these
      // frames are not given again (a whole record of the part left would pass for a
      // later frame of the same number), and later records go to a new file; the frames
      // whose records reached it whole are queued after all, or a restart would find and
      // post again a frame relayed from memory meanwhile.
      if (!undoPartWritten(*seg)) {
        const std::size_t kept = keepWholeRecordsLeft(*seg, n);
        pending_ += kept;
        done += kept;
        nextSeq_ += n;
      }
      break;
    }
    if (appendFailing_) {
      appendFailing_ = false;
      endFailures("open");
      endFailures("write");
      endFailures("truncate");
      logInfo("Alarm queue: writing works again");
    }
    wroteScratch(*seg);
    seg->marksAtBound += marks;
    seg->undelivered += n;
    pending_ += n;
    nextSeq_ += n;
    done += n;
    owesSync(*seg);
  }
  noteNumbersUsedUp();
  return done;
}

void AlarmQueue::encodeHeldMarks() {
  scratch_.clear();
  for (const Covered& c : heldRanges_) encodeQueueMark(scratch_, c.floor, c.through);
}

void AlarmQueue::wroteScratch(Segment& seg) {
  heldRanges_.clear();
  heldCount_ = 0;
  grewBy(seg, scratch_.size());
}

void AlarmQueue::grewBy(Segment& seg, std::size_t bytes) {
  // A new file's name is on the medium only after a directory sync. Noted when it is
  // made, not when it was planned: a create that failed must not use up a sync.
  if (seg.size == 0) dirUnsynced_ = true;
  seg.size += bytes;
}

void AlarmQueue::owesSync(const Segment& seg) { addOnce(unsynced_, seg.name); }

bool AlarmQueue::writeMarks() {
  writeHeldMarks();
  return heldRanges_.empty();
}

const AlarmQueue::Segment* AlarmQueue::writeHeldMarks() {
  const Segment* wrote = nullptr;
  // A spell of failed writes may have held back more than a segment takes: they go in
  // pieces that fit an empty one, so none grows past its size while another can follow.
  while (!heldRanges_.empty()) {
    const std::size_t count = std::min(heldRanges_.size(), kMaxHeldRanges);
    // With the queue at its bound they go past the segment's size all the same: a few
    // bytes per read's worth of deliveries, and the repeats after a crash stay bounded.
    if (activeOpen_ && roomInActive() < count * kQueueMarkBytes && canOpenSegment()) activeOpen_ = false;
    Segment* seg = openSegment();
    // A queue found at its bound has no segment open and may make none: the marks go
    // after the newest file's end, never to take frames there (its tail may be torn). A
    // torn tail before them is skipped like any damage; the file count stays in bounds.
    if (!seg && !segments_.empty()) seg = &segments_.back();
    if (!seg) {
      // Every file of this run's deliveries is gone or unreadable: said once per spell.
      if (!marksHomeless_) {
        marksHomeless_ = true;
        logError(
            "Alarm queue: no queue file can take the delivered marks; alarms delivered meanwhile may be "
            "posted again after a restart");
      }
      return nullptr;
    }
    scratch_.clear();
    for (std::size_t i = 0; i < count; ++i) encodeQueueMark(scratch_, heldRanges_[i].floor, heldRanges_[i].through);
    if (MaybeError err = files_->append(seg->name, scratch_)) {
      // Kept for the next write; losing them only means posting some alarms again.
      reportFailure(*err, kRelayedWithout);
      appendFailing_ = true;
      undoPartWritten(*seg);
      noteNumbersUsedUp();
      return nullptr;
    }
    marksHomeless_ = false;
    heldRanges_.erase(heldRanges_.begin(), heldRanges_.begin() + static_cast<std::ptrdiff_t>(count));
    if (heldRanges_.empty()) heldCount_ = 0;
    grewBy(*seg, scratch_.size());
    if (!canOpenSegment()) seg->marksAtBound += scratch_.size();
    // Marks need no sync: a lost one only means posting an alarm again. The stop syncs them.
    addOnce(marksUnsynced_, seg->name);
    wrote = seg;
  }
  return wrote;
}

bool AlarmQueue::sync() {
  bool ok = true;
  if (dirUnsynced_) {
    ++syncs_;
    if (MaybeError err = files_->syncDir()) {
      reportFailure(*err, "alarms posted meanwhile may not survive a power cut");
      ok = false;
    } else {
      dirUnsynced_ = false;
      removalsUnsynced_ = false;
    }
  }
  std::erase_if(unsynced_, [&](const std::string& name) {
    ++syncs_;
    if (MaybeError err = files_->sync(name)) {
      reportFailure(*err, "alarms posted meanwhile may not survive a power cut");
      ok = false;
      return false;
    }
    std::erase(marksUnsynced_, name);
    return true;
  });
  if (ok) endFailures("sync");
  syncFailing_ = !ok;
  return ok;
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
      rewindRead();
      continue;
    }
    auto step = scanNext(seg, read_);
    if (!step) {
      // Kept on flash for a later start; no mark of this run will cover its frames.
      holdBack(step.error());
      pending_ -= seg.undelivered;
      if (activeOpen_ && readIndex_ + 1 == segments_.size()) activeOpen_ = false;
      // It stays among the files to sync: frames of it may have had their lines printed.
      segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(readIndex_));
      rewindRead();
      noteNumbersUsedUp();
      continue;
    }
    if (!step->record) {
      // The file holds fewer frames than counted (changed under us): go on with the next.
      pending_ -= seg.undelivered;
      seg.undelivered = 0;
      continue;
    }
    const QueueRecord& rec = *step->record;
    if (rec.kind == kQueueFrameRecord && rec.seq > lastHanded_ && !isDelivered(rec.seq)) {
      lastHanded_ = rec.seq;
      front_ = Front{.seq = rec.seq,
                     .offset = static_cast<std::size_t>(rec.frame.data() - read_.bytes.data()),
                     .length = rec.frame.size()};
    }
  }
  if (!front_) return std::nullopt;
  const auto first = read_.bytes.begin() + static_cast<std::ptrdiff_t>(front_->offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(front_->length));
}

void AlarmQueue::pop() {
  if (!front_) return;
  const std::uint64_t seq = front_->seq;
  front_.reset();
  --segments_[readIndex_].undelivered;
  --pending_;
  // A range grows only by the very next frame; anything else starts a range of its
  // own, so that no frame passed over is ever covered.
  if (marking_ && seq == marking_->through + 1) {
    marking_->through = seq;
  } else {
    marking_ = Covered{.floor = seq - 1, .through = seq};
  }
  // The held mark of the same range is replaced: the written one carries it whole.
  if (!heldRanges_.empty() && heldRanges_.back().floor == marking_->floor) {
    heldRanges_.back() = *marking_;
  } else {
    heldRanges_.push_back(*marking_);
  }
  ++heldCount_;
  removeDelivered();
  // A crash repeats at most what is held back: past the bound, the marks go now (no sync:
  // the next one of the file takes them along).
  if (heldCount_ >= limits_.maxHeldMarks || heldRanges_.size() >= kMaxHeldRanges) writeMarks();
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
      reportFailure(*err, "delivered alarms stay on flash while this lasts");
      break;
    }
    std::erase(unsynced_, segments_[removed].name);
    std::erase(marksUnsynced_, segments_[removed].name);
  }
  if (removed == 0) return;
  removalsUnsynced_ = true;
  endFailures("remove");
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(removed));
  if (readIndex_ >= removed) {
    readIndex_ -= removed;
  } else {
    readIndex_ = 0;
    rewindRead();
  }
}

// ---- For the stop ----------------------------------------------------------------

bool AlarmQueue::writeMarksDurably() {
  // Marks are otherwise never synced on their own: a lost one only repeats a post, but
  // at a stop that would be every post since the last frame was appended. Every file
  // holding marks not yet synced goes too, not just the one written now: marks written
  // before a wait, by a full hold or by an earlier run count as much.
  writeHeldMarks();
  for (const std::string& name : marksUnsynced_) {
    addOnce(unsynced_, name);
  }
  // A delivered segment back after a power cut, without the marks that covered it
  // (removed with a later file), would be posted again.
  if (removalsUnsynced_) dirUnsynced_ = true;
  const bool synced = sync();
  return synced && heldRanges_.empty();
}
