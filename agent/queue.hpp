#pragma once
// The store-and-forward alarm queue: every frame read from the receiver is appended
// here before it is decoded or posted, and leaves once its post has a reply. It lives
// in the working directory as segment files "kelvara.queue.<n>" of checksummed
// records (the format is below and in ARCHITECTURE.md), so stops, crashes and power
// cuts lose nothing the agent has read. Memory use does not grow with the queue:
// records are read back from the files one at a time as they are posted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// ---- Record format ---------------------------------------------------------------
// A segment file is a plain sequence of records, nothing before the first:
//
//   crc32 (4, little-endian)  zlib crc32 of the length, kind and data bytes
//   length (2, little-endian) number of data bytes
//   kind (1)                  kQueueFrameRecord or kQueueDeliveredRecord (format 1)
//   data (length)             frame record: sequence number (8, LE) + the frame
//                             delivered record: sequence number (8, LE) delivered through
//
// Sequence numbers rise by one per frame across all segments. A reader that meets bytes
// that are not a whole, intact record of a known kind skips forward to the next offset
// where one starts and counts the bytes it passed over; so a torn tail, a flipped byte,
// a zero-filled tail or a record of a later format costs only the bytes it covers.
inline constexpr std::uint8_t kQueueFrameRecord = 1;
inline constexpr std::uint8_t kQueueDeliveredRecord = 2;
inline constexpr std::size_t kQueueRecordHeader = 7;
inline constexpr std::size_t kQueueMaxFrame = 255;
inline constexpr std::size_t kQueueMaxRecord = kQueueRecordHeader + 8 + kQueueMaxFrame;

struct QueueRecord {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> frame;  // frame records only; points into the scanned bytes
};

// One step of a scan: the next intact record at or after `offset`, and the bytes
// skipped to reach it. With no record left, `record` is empty and `next` is the end.
struct QueueScanStep {
  std::optional<QueueRecord> record;
  std::size_t skipped = 0;
  std::size_t next = 0;
};
QueueScanStep scanQueueRecord(std::span<const std::uint8_t> bytes, std::size_t offset);

// Every intact record of one segment's bytes, in order, and the bytes skipped: the
// whole reader as one pure function (what a fuzz target wants).
struct QueueFileScan {
  std::vector<QueueRecord> records;
  std::size_t skipped = 0;
};
QueueFileScan scanQueueFile(std::span<const std::uint8_t> bytes);

// Appends one encoded record to `out`.
void encodeQueueRecord(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t seq,
                       std::span<const std::uint8_t> frame = {});

// ---- File layer ------------------------------------------------------------------
// The few file operations the queue needs, on names in one directory. Tests put a
// layer of their own here (a full disk, a simulated power cut). Errors read
// "<op> <name>: <reason>"; the reason tells one kind of failure from another.
class QueueFiles {
 public:
  virtual ~QueueFiles() = default;
  // Names in the directory that begin with "kelvara.queue.".
  virtual Result<std::vector<std::string>> list() = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
  virtual Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Appends to the file, creating it if it is missing.
  virtual MaybeError append(const std::string& name, std::span<const std::uint8_t> data) = 0;
  // Cuts the file back to `size` bytes (undoing a partly written append).
  virtual MaybeError truncate(const std::string& name, std::uint64_t size) = 0;
  // Flushes the file's data to the medium (fdatasync).
  virtual MaybeError sync(const std::string& name) = 0;
  // Flushes the directory, so files created in it survive a power cut.
  virtual MaybeError syncDir() = 0;
  virtual MaybeError remove(const std::string& name) = 0;
};

// The real layer over the working directory; keeps the file last appended to and
// the file last read open between calls.
std::unique_ptr<QueueFiles> workingDirQueueFiles();

// ---- The queue -------------------------------------------------------------------
struct QueueLimits {
  // A segment holds at most this many bytes; when everything is delivered only the
  // newest segment is left, so the queue then takes no more than this on flash.
  std::size_t segmentBytes = 64 * 1024;
  // At most this many segment files: 32 MiB, at least 120,000 frames of the largest
  // size and about 420,000 of the usual 64 bytes. A full queue takes no more frames.
  std::size_t maxSegments = 512;
};

class AlarmQueue {
 public:
  explicit AlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits = {});

  // Reads back what an earlier run left: returns the number of frames not yet
  // delivered. Damage is logged (bytes skipped per file) and never stops the queue.
  std::size_t recover();

  // Appends a frame read from the receiver. On failure (read-only directory, full
  // disk) the frame is not queued: the caller relays it without the queue. A failure
  // is logged once per kind ("write: No space left on device") until that kind of
  // operation works again.
  bool append(std::span<const std::uint8_t> frame);

  // Whether another frame can be taken (false only when the queue is at its bound).
  bool hasRoom() const;
  std::size_t pending() const { return pending_; }

  // Makes every appended frame durable (one sync covers them all).
  void sync();
  // Syncs only if the frame front() returned is not durable yet: call before its post.
  void syncFront();

  // The oldest frame not yet delivered, read from its file; empty when none is left
  // (or when its file cannot be read: the rest of that file is then dropped, logged).
  std::optional<std::vector<std::uint8_t>> front();

  // The frame returned by front() has been delivered (or cannot ever be): it leaves
  // the queue, and segments that hold nothing undelivered any more are removed.
  void pop();

  // Syncs made so far (file and directory), for tests.
  std::uint64_t syncCount() const { return syncs_; }

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::string name;
    std::size_t size = 0;        // bytes written (or found) so far: a segment is small
    std::size_t undelivered = 0; // frames in it not yet delivered
    bool unreadable = false;     // could not be read back at start-up
  };

  void reportFailure(const Error& err);
  void noteAppended();
  void removeDelivered();
  void dropPartialAppend(const Segment& seg);
  // Appends one record to the segment taking appends; false (logged) when it cannot.
  bool appendRecord(std::uint8_t kind, std::uint64_t seq, std::span<const std::uint8_t> frame = {});
  Segment& activeSegment();
  std::size_t readCapacity() const;
  MaybeError readSegment(const Segment& seg);  // into readBytes_
  template <class F>
  void forEachRecord(F onRecord, std::size_t* skipped);  // of readBytes_

  std::unique_ptr<QueueFiles> files_;
  QueueLimits limits_;
  std::vector<Segment> segments_;  // oldest first; the last may take appends
  std::uint64_t lastNumber_ = 0;   // of the newest segment file, the next one gets one more
  std::uint64_t nextSeq_ = 1;
  std::uint64_t delivered_ = 0;    // frames through this sequence number are delivered
  std::uint64_t synced_ = 0;       // frames through this sequence number are durable
  std::size_t pending_ = 0;
  std::vector<std::string> unsynced_;  // segments with data not yet synced
  bool dirUnsynced_ = false;
  bool activeOpen_ = false;        // the last segment takes appends
  std::set<std::string> failuresLogged_;  // kinds ("write: No space left on device") logged
  std::uint64_t syncs_ = 0;

  // The segment the front frame is read from: its bytes (loaded as far as written)
  // and the read position.
  std::size_t readIndex_ = 0;
  std::vector<std::uint8_t> readBytes_;
  std::size_t readOffset_ = 0;
  std::optional<QueueRecord> front_;
  std::vector<std::uint8_t> scratch_;
};
