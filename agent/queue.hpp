#pragma once
// The store-and-forward alarm queue: every frame read from the receiver is appended
// here before it is decoded or posted, and leaves once its post has a reply. It lives
// in the working directory as segment files "kelvara.queue.<n>" of checksummed
// records (the format is below and in ARCHITECTURE.md), so stops, crashes and power
// cuts lose nothing the agent has read. Memory use does not grow with the queue:
// records are read back from the files one at a time as they are posted.
#include <cstddef>
#include <cstdint>
#include <functional>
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
//   kind (1)                  kQueueFrameRecord or kQueueMarkRecord (2 and 3: an older writer's marks)
//   data (length)             frame record: sequence number (8, LE) + the frame
//                             mark: sequence number delivered through (8, LE) + floor (8, LE)
//
// Sequence numbers rise with the segment numbers: a run starts at its first new
// segment's number times 2^32 (or after the highest number found, if that is more) and
// counts up by one per frame. A mark covers the frames (floor, through]: every one of
// them was delivered. Each mark carries its whole range, so none depends on another
// record, and the loss or removal of any file leaves the others' marks meaning what
// they did. The writer extends a range only by the very next frame and starts a new
// one otherwise, so a mark never covers a frame that was passed over, such as one in a
// file that could not be read at the time.
//
// An older writer wrote a range start (kind 3: a floor) once, and marks (kind 2: through
// only) that extended the last range start before them, or one from 0. Those are still
// read, in file order, so a queue left by it is delivered after an upgrade.
//
// A reader that meets bytes that are not a whole, intact record of a known kind skips
// forward to the next offset where one starts and counts the bytes it passed over; so
// a torn tail, a flipped byte, a zero-filled tail or a record of a later format costs
// only the bytes it covers.
inline constexpr std::uint8_t kQueueFrameRecord = 1;
inline constexpr std::uint8_t kQueueDeliveredRecord = 2;  // an older writer's
inline constexpr std::uint8_t kQueueRangeRecord = 3;      // an older writer's
inline constexpr std::uint8_t kQueueMarkRecord = 4;
inline constexpr std::size_t kQueueRecordHeader = 7;
inline constexpr std::size_t kQueueMarkBytes = kQueueRecordHeader + 16;
inline constexpr std::size_t kQueueMaxFrame = 255;
inline constexpr std::size_t kQueueMaxRecord = kQueueRecordHeader + 8 + kQueueMaxFrame;
// No segment the queue writes is longer than this: frames close a segment at 64 KiB, and
// the marks written at the bound of segments add those of one segment's frames at most
// (about 20 KiB). Of a longer file only this much is read, so a huge or sparse file
// named like a segment costs milliseconds; the rest of it is reported and never read.
inline constexpr std::uint64_t kQueueMaxFileRead = std::uint64_t{1024} * 1024;

struct QueueRecord {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> frame;  // frame records only; points into the scanned bytes
  std::uint64_t floor = 0;              // marks only: they cover (floor, seq]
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
// Appends a mark: the frames (floor, through] are delivered.
void encodeQueueMark(std::vector<std::uint8_t>& out, std::uint64_t floor, std::uint64_t through);

// ---- File layer ------------------------------------------------------------------
// The few file operations the queue needs, on names in one directory. Tests put a
// layer of their own here (a full disk, a simulated power cut). Errors read
// "<op> <name>: <reason>"; the reason tells one kind of failure from another.
struct QueueFileInfo {
  bool regular = false;  // a plain file (not a link, FIFO, directory or device)
  std::uint64_t size = 0;
};

class QueueFiles {
 public:
  virtual ~QueueFiles() = default;
  // Names in the directory that begin with "kelvara.queue."; an error if the
  // directory cannot be read to its end.
  virtual Result<std::vector<std::string>> list() = 0;
  // What the name is, without following a link.
  virtual Result<QueueFileInfo> inspect(const std::string& name) = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
  // Only a regular file is read.
  virtual Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Appends to the file, creating it if it is missing.
  virtual MaybeError append(const std::string& name, std::span<const std::uint8_t> data) = 0;
  // Cuts the file back to `size` bytes (undoing a partly written append).
  virtual MaybeError truncate(const std::string& name, std::uint64_t size) = 0;
  // Puts everything appended to this file so far on the medium (fdatasync), or fails.
  virtual MaybeError sync(const std::string& name) = 0;
  // Flushes the directory, so files created or removed in it stay so after a power cut.
  virtual MaybeError syncDir() = 0;
  virtual MaybeError remove(const std::string& name) = 0;
};

// ---- The queue -------------------------------------------------------------------
// What recovery found in one file named like a segment: what the queue tool prints.
struct QueueFileFacts {
  std::string name;
  std::uint64_t size = 0;
  std::size_t records = 0;  // intact records
  std::size_t frames = 0;   // of them frames
  std::size_t marks = 0;    // of them delivered marks, of every kind
  std::size_t skipped = 0;  // bytes passed over as unreadable
  std::string error;        // why the file was not read whole (kept or left alone); empty if it was
  bool segment = false;     // a regular file named as a segment, read or kept for later
};

// What recovery found: every file named like a segment (segments in number order, then
// anything else), the frames left to deliver, and the lines recover() logs about it.
struct QueueRecovery {
  MaybeError unlisted;  // the directory could not be listed: nothing was read
  std::size_t pending = 0;
  std::vector<QueueFileFacts> files;
  std::vector<std::string> notes;
};

// A frame recovery would post (its length byte first), with its sequence number. The
// bytes are valid during the call only.
using QueueFrameVisitor = std::function<void(std::uint64_t seq, std::span<const std::uint8_t> frame)>;

struct QueueLimits {
  // A segment holds at most this many bytes (at least the largest record and four
  // marks); when everything is delivered only the newest segment is left, so the queue
  // then takes no more than this on flash. Only at the bound of segments may the newest
  // grow past it, by the delivered marks of a read's worth of alarms at a time (one mark
  // of 23 bytes per 64 deliveries in order, at most one per delivery), until the oldest
  // segment is delivered and removed. The bound of files always holds.
  std::size_t segmentBytes = std::size_t{64} * 1024;
  // At most this many segment files: 32 MiB, at least 120,000 frames of the largest
  // size and about 420,000 of the usual 64 bytes. A full queue takes no more frames.
  std::size_t maxSegments = 512;  // at least 2
  // At most this many delivered alarms have their marks held back in memory (about one
  // read of the receiver's): a crash while a backlog drains repeats no more than these.
  std::size_t maxHeldMarks = 64;
};

class AlarmQueue {
 public:
  explicit AlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits = {});

  // Reads back what an earlier run left: returns the number of frames not yet
  // delivered. Damage is logged (bytes skipped per file) and never stops the queue. A
  // segment that cannot be read is kept, untouched, for a later start; anything else
  // named like a segment is logged and left alone.
  std::size_t recover();

  // The reading half of recover(), for a reader that must change nothing (the queue
  // tool, over a read-only file layer): hands every frame recover() would leave to
  // deliver to `take`, in the order front() would give them, and returns what it found.
  // Logs nothing and removes no delivered segment. Called instead of recover().
  QueueRecovery readBack(const QueueFrameVisitor& take);

  // Appends frames read from the receiver (each its length byte first) in one write,
  // with any delivered mark still held back. Returns how many of them, from the
  // first, are now in a queue file: fewer when the queue fills up or the file cannot
  // be written (read-only directory, full disk); the caller relays the rest from
  // memory. A failure is logged once per kind for each spell of failures, and its end
  // once ("writing works again").
  std::size_t append(std::span<const std::span<const std::uint8_t>> frames);
  bool append(std::span<const std::uint8_t> frame) { return append(std::span(&frame, 1)) == 1; }

  // Whether another frame can be taken (false only when the queue is at its bound).
  bool hasRoom() const;
  // Record bytes that frames can surely still take, whatever delivered marks are written
  // before they come (a frame of n bytes is a record of n + 15).
  std::size_t frameRoom() const;
  std::size_t pending() const { return pending_; }
  // The last write or sync of the files failed (logged) and none has worked since: what
  // the queue takes now may not be on the medium, whatever the write said.
  bool writesFailing() const { return appendFailing_ || syncFailing_; }

  // Puts every appended frame on the medium: each file written since its last sync
  // and the directory after a file was created. False (logged) if any of it failed;
  // the files are tried again at the next call.
  bool sync();
  // Whether every appended frame is on the medium.
  bool durable() const { return unsynced_.empty() && !dirUnsynced_; }

  // The oldest frame not yet delivered, read from its file; empty when none is left.
  // A file that cannot be read now is kept for a later start and its frames passed
  // over (logged).
  std::optional<std::vector<std::uint8_t>> front();

  // The frame returned by front() has been delivered (or cannot ever be): it leaves
  // the queue, and segments that hold nothing undelivered any more are removed. Its
  // delivered mark is written with the next append or by writeMarks(), or here once
  // limits.maxHeldMarks frames wait for theirs; never synced (a lost one only repeats).
  void pop();
  // Writes the delivered marks held back (call before a long wait and at a stop); false
  // if some are still held (the write failed, logged).
  bool writeMarks();

  // ---- For the stop ----
  // Writes the delivered marks held back and puts them on the medium with everything
  // appended, so a restart posts again nothing whose reply has arrived. False (logged)
  // if any of it failed, the marks' write included.
  bool writeMarksDurably();

  // Syncs made so far (file and directory), for tests.
  std::uint64_t syncCount() const { return syncs_; }

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::string name;
    std::uint64_t size = 0;       // bytes written (or found) so far
    std::size_t undelivered = 0;  // frames in it not yet delivered
    // Marks written while no segment could be made: they take none of the frames'
    // room, so room counted for frames read off the socket stays theirs.
    std::uint64_t marksAtBound = 0;
  };
  // A segment's bytes are read through this window, one piece at a time, so a file
  // of any size takes no more memory than one segment.
  struct Window {
    std::vector<std::uint8_t> bytes;
    std::uint64_t base = 0;  // file offset of bytes[0]
    std::uint64_t pos = 0;   // file offset of the next record to scan
  };
  struct Scanned {
    std::optional<QueueRecord> record;  // empty at the end of what was read
    std::uint64_t offset = 0;           // file offset of the record
    std::size_t skipped = 0;
  };
  // What delivered marks cover: seqs in (floor, through].
  struct Covered {
    std::uint64_t floor = 0;
    std::uint64_t through = 0;
  };

  void reportFailure(const Error& err, std::string_view consequence);
  void endFailures(std::string_view opPrefix);
  void removeDelivered();
  bool isDelivered(std::uint64_t seq) const;
  std::size_t roomInActive() const;
  bool canOpenSegment() const;
  // After the highest segment number, once the newest segment takes no more frames:
  // logged once, as the queue takes none for the rest of the run.
  void noteNumbersUsedUp();
  // Cuts a segment back to its size after a failed write; false if that failed too.
  bool undoPartWritten(const Segment& seg);
  // After a failed write whose cut-back failed as well: the frames of scratch_ (of
  // `frames`) whose records reached the file whole join the segment; their number.
  std::size_t keepWholeRecordsLeft(Segment& seg, std::size_t frames);
  std::size_t heldBytes() const { return heldRanges_.size() * kQueueMarkBytes; }
  // What the held marks take of the frames' room: nothing at the bound.
  std::size_t heldCost() const { return canOpenSegment() ? heldBytes() : 0; }
  // The held-back marks, encoded into scratch_ to lead the next write.
  void encodeHeldMarks();
  // scratch_ is now in `seg`: the marks it led with are written.
  void wroteScratch(Segment& seg);
  // Counts bytes written to `seg`; a file's first bytes owe a directory sync.
  void grewBy(Segment& seg, std::size_t bytes);
  // `seg` has data that the next sync() must flush.
  void owesSync(const Segment& seg);
  // writeMarks(): the file the marks went to, or nothing (none held, or the write failed).
  const Segment* writeHeldMarks();
  Segment* openSegment();
  // The next record of `seg` at window.pos or after, reading more as needed.
  Result<Scanned> scanNext(const Segment& seg, Window& window);
  // Starts the read window over, keeping its buffer.
  void rewindRead();
  // Reads `seg` whole from its start, handing each intact record to `take`; returns the
  // bytes skipped as unreadable, or the error that stopped the read.
  // `take` gets each intact record with the bytes skipped just before it.
  using SegmentVisitor = std::function<void(const QueueRecord&, std::size_t skipped)>;
  Result<std::size_t> scanSegment(const Segment& seg, const SegmentVisitor& take);
  void holdBack(const Error& err);

  std::unique_ptr<QueueFiles> files_;
  QueueLimits limits_;
  std::vector<Segment> segments_;  // oldest first; the last may take appends
  std::uint64_t lastNumber_ = 0;   // highest segment number seen or made
  bool numbersLeft_ = true;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t lastHanded_ = 0;  // seq of the frame handed out last
  std::vector<Covered> covered_;  // what the marks found at start-up cover
  std::size_t pending_ = 0;
  std::vector<std::string> unsynced_;  // segments with data not yet synced
  // Segments whose marks may not be on the medium yet: written on their own, or left by
  // a run that may have ended before syncing them. The stop syncs them.
  std::vector<std::string> marksUnsynced_;
  bool dirUnsynced_ = false;
  // A segment was removed (by this run or one that may have crashed) since the last
  // directory sync: it could come back after a power cut, so the stop syncs it away.
  bool removalsUnsynced_ = false;
  bool activeOpen_ = false;               // the last segment takes appends
  std::set<std::string> failuresLogged_;  // kinds ("write: No space left on device") logged
  bool appendFailing_ = false;            // logged "writing works again" is due once it works
  bool syncFailing_ = false;              // the last sync() did not put everything on the medium
  std::uint64_t syncs_ = 0;

  bool marksHomeless_ = false;  // logged that no file could take the marks

  // Delivered marks not yet written: the range the last delivery extended, the ranges
  // whose marks wait for the next write, and how many deliveries they hold.
  std::optional<Covered> marking_;
  std::vector<Covered> heldRanges_;
  std::size_t heldCount_ = 0;

  // Where the front frame is read from.
  std::size_t readIndex_ = 0;
  Window read_;
  struct Front {
    std::uint64_t seq = 0;
    std::size_t offset = 0;  // in read_.bytes
    std::size_t length = 0;
  };
  std::optional<Front> front_;
  std::vector<std::uint8_t> scratch_;
};
