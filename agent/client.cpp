#include "client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "config.hpp"
#include "gpio.hpp"
#include "log_budget.hpp"
#include "log_entry.hpp"
#include "logging.hpp"
#include "queue.hpp"
#include "relay_log.hpp"
#include "rest_api.hpp"
#include "supervision.hpp"
#include "util/console.hpp"
#include "util/http_client.hpp"
#include "util/lock.hpp"
#include "util/tcp.hpp"
#include "util/value_format.hpp"

namespace {
// Every frame read from the receiver waits here, on flash, until its post has a reply.
// Without it (not opened, or its files cannot be written) frames are relayed straight
// from memory, one at a time.
std::unique_ptr<AlarmQueue> alarmQueue;

RelayIo io = realRelayIo();

// The queue is not shared between threads, but the stop must write its held-back
// marks while the relay is in the middle of a post. The relay holds this lock the whole
// time it runs and lets go only around its waits on the outside world (receiver,
// server, pauses), so a stop never waits for longer than one queue operation.
std::mutex queueMutex;
std::unique_lock<std::mutex>* relayHold = nullptr;  // the relay's, while runClient runs

// Runs one wait on the outside world without the queue's lock.
template <class Wait>
auto unlocked(Wait&& wait) {
  struct Retake {
    std::unique_lock<std::mutex>* hold;
    ~Retake() {
      if (hold) hold->lock();
    }
  };
  if (relayHold) relayHold->unlock();
  Retake retake{relayHold};
  return wait();
}

// What the log tells of the link and the server: a line per change, not per retry.
LinkStory linkStory;
ServerStory serverStory;

void tell(const std::vector<StoryLine>& lines) {
  for (const StoryLine& line : lines) {
    if (line.error) {
      logError(line.text);
    } else {
      logInfo(line.text);
    }
  }
}

// A server that refuses every other alarm starts and ends an outage with each: its lines
// have a budget an hour (a long outage's first 40 minutes of summaries fit in it).
LineBudget serverLines({.lines = 40, .window = std::chrono::hours(1)},
                       "Management server: {} more lines of its outages not logged this hour", true);

void tellOfServer(const std::vector<StoryLine>& lines) {
  for (const StoryLine& line : lines) serverLines.log(line.text, io.now(), line.error);
}

// What a connect may take at worst: name lookup (a resolver's retries) and the kernel's
// SYN retries, about two minutes by default, for each address of the host.
constexpr auto kConnectLimit = std::chrono::minutes(5);

// The reading side of one receiver link. The buffer holds, from its head: frames
// already in the queue whose "Received" lines are not printed yet (`queuedBytes`,
// `unshown` frames), then what is not queued yet.
struct Link {
  StreamReader reader;
  std::size_t queuedBytes = 0;
  std::size_t unshown = 0;
  bool stuck = false;  // the first frame not queued could not be: relay it from memory
  MaybeError ended;    // the stream has ended or failed: nothing more is read
};

std::size_t queued() { return alarmQueue ? alarmQueue->pending() : 0; }

// Error texts for a failed read, by where in a frame the stream stopped.
Error readError(const Link& link, const std::string& reason) {
  const StreamReader& r = link.reader;
  return Error{(r.begin + link.queuedBytes == r.end ? "error reading size: " : "error reading data: ") + reason};
}
Error endOfStream(const Link& link) {
  const std::size_t have = link.reader.end - link.reader.begin - link.queuedBytes;
  if (have == 0) return Error{"error reading size: EOF"};
  return Error{have == 1 ? "error reading data: EOF" : "error reading data: unexpected EOF"};
}

// The queue refused the frames last offered to it and has taken none since. Lasts
// across links; tried again with each new frame and once per retry pause.
bool queueRefuses = false;

// No queue can keep what is read now: none, one whose writes or syncs fail (its
// delivered marks' too), or one full with nothing to post that would free room. Frames
// are relayed from memory then.
bool withoutQueue() {
  return !alarmQueue || queueRefuses || alarmQueue->writesFailing() ||
         (alarmQueue->pending() == 0 && !alarmQueue->hasRoom());
}

// Exactly the rest of the first frame not yet taken: its length byte, or what its length
// byte still owes; 0 once it is whole.
std::size_t restOfOneFrame(const Link& link) {
  const StreamReader& r = link.reader;
  std::size_t at = r.begin + link.queuedBytes;
  while (at < r.end && r.buffer[at] == 0) ++at;
  if (at == r.end) return 1;
  return r.end - at < r.buffer[at] ? r.buffer[at] - (r.end - at) : 0;
}

// How many bytes the next read may take off the socket: none that the queue could not
// keep, so that what the agent cannot keep stays with the receiver. Each byte not yet
// queued is counted as a frame of its own (a one-byte frame is a record of 16 bytes) and
// the largest record is kept free for a frame the read's end cuts. Near the bound,
// where that allows nothing, one whole frame more is read while the queue has room for
// the largest, a piece at a time. 0: wait for posts to free room. Without a queue that
// can keep frames, only the frame to be posted next is read, and only once nothing
// queued is left to post before it: a stop then loses at most the one in flight.
std::size_t readLimit(const Link& link) {
  const StreamReader& r = link.reader;
  const std::size_t space = r.buffer.size() - (r.end - r.begin);
  if (withoutQueue()) return queued() > 0 ? 0 : std::min(space, restOfOneFrame(link));
  constexpr std::size_t kPerByte = kQueueRecordHeader + 8 + 1;
  const std::size_t room = alarmQueue->frameRoom();
  const std::size_t untaken = r.end - r.begin - link.queuedBytes;
  const std::size_t bytes = room >= kQueueMaxRecord ? (room - kQueueMaxRecord) / kPerByte + 1 : 0;
  std::size_t limit = bytes > untaken ? bytes - untaken : 0;
  if (limit == 0 && alarmQueue->hasRoom()) limit = restOfOneFrame(link);
  return std::min(space, limit);
}

// Filler bytes at the buffer's head are passed over; true if any were. Filler between
// queued frames goes when the frame before it is printed.
bool skipFiller(Link& link) {
  if (link.queuedBytes > 0) return false;
  StreamReader& r = link.reader;
  bool filler = false;
  for (; r.begin < r.end && r.buffer[r.begin] == 0; ++r.begin) filler = true;
  return filler;
}

// Prints the "Received" lines of the frame at the buffer's head (after any filler) and
// drops it from the buffer: it is in the queue (or being relayed from memory) by now.
void showHead(Link& link) {
  StreamReader& r = link.reader;
  while (r.begin < r.end && r.buffer[r.begin] == 0) ++r.begin;
  const std::uint8_t size = r.buffer[r.begin];
  const std::span<const std::uint8_t> body(r.buffer.data() + r.begin + 1, size - 1u);
  // One message a line: the console's way out keeps line feeds only at a message's ends.
  consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), size));
  consoleWrite(fmt::format(FMT_COMPILE("Received data: {}\n"), formatBytes(body)));
  consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), body.size()));
  r.begin += size;
}

// Prints the lines of the oldest queued frame still held in the buffer.
void showOneQueued(Link& link) {
  StreamReader& r = link.reader;
  const std::size_t before = r.begin;
  showHead(link);
  link.queuedBytes -= std::min(link.queuedBytes, r.begin - before);
  // Filler after the last queued frame belongs to the unqueued part now.
  if (--link.unshown == 0) link.queuedBytes = 0;
}

// Prints every queued frame's lines still held in the buffer, oldest first.
void showQueued(Link& link) {
  while (link.unshown > 0) showOneQueued(link);
}

// Hands `take` each whole frame in the buffer after the queued part, with the buffer
// offset after it; returns whether filler bytes were passed on the way.
template <class Take>
bool forEachNotTaken(const Link& link, Take take) {
  const StreamReader& r = link.reader;
  bool filler = false;
  for (std::size_t at = r.begin + link.queuedBytes; at < r.end;) {
    const std::uint8_t size = r.buffer[at];
    if (size == 0) {
      ++at;
      filler = true;
      continue;
    }
    if (r.end - at < size) break;
    take(std::span<const std::uint8_t>(r.buffer.data() + at, size), at + size);
    at += size;
  }
  return filler;
}

// Whole frames in the buffer after the queued part, which neither the queue nor a
// relay from memory has taken yet.
std::size_t framesNotTaken(const Link& link) {
  std::size_t frames = 0;
  forEachNotTaken(link, [&](std::span<const std::uint8_t>, std::size_t) { ++frames; });
  return frames;
}

// Where a read that returns during a stop leaves what it brought. The stop takes the
// queue's lock for good; it opens this once it has the lock, queues what was handed in
// after its marks are written, and closes it then (or at its deadline): a read that
// returns later can only count what it brought, and the stop logs it.
struct StopDrain {
  enum class State { Idle, Taking, Open, Closed };
  std::mutex mu;
  State state = State::Idle;
  std::vector<std::vector<std::uint8_t>> frames;
};
StopDrain stopDrain;

void setStopDrain(StopDrain::State state) {
  std::lock_guard lock(stopDrain.mu);
  stopDrain.state = state;
}

// Closes the drain: what was handed in, for the stop to queue.
std::vector<std::vector<std::uint8_t>> closeStopDrain() {
  std::lock_guard lock(stopDrain.mu);
  stopDrain.state = StopDrain::State::Closed;
  return std::exchange(stopDrain.frames, {});
}

void logLostInStop(std::size_t lost) {
  if (lost == 0) return;
  logErrorAside(
      fmt::format("Receiver link: {} frame{} read during the stop, lost with it", lost, lost == 1 ? "" : "s"));
}

// The queue's lock again after a read. A stop may hold it by then, until the process
// ends: the whole frames the link read and did not queue go to the stop, or, once it no
// longer takes them, are counted as lost.
void retakeAfterRead(std::unique_lock<std::mutex>& hold, const Link& link) {
  while (!hold.try_lock()) {
    if (std::uncaught_exceptions() == 0) {
      std::unique_lock lock(stopDrain.mu);
      const StopDrain::State state = stopDrain.state;
      if (state == StopDrain::State::Open) {
        forEachNotTaken(link, [&](std::span<const std::uint8_t> frame, std::size_t) {
          stopDrain.frames.emplace_back(frame.begin(), frame.end());
        });
      }
      lock.unlock();
      if (state == StopDrain::State::Closed) logLostInStop(framesNotTaken(link));
      if (state == StopDrain::State::Open || state == StopDrain::State::Closed) {
        hold.lock();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads without the queue's lock.
Result<std::size_t> readStream(Link& link, Deadline deadline) {
  const std::size_t limit = readLimit(link);
  if (!relayHold) return io.readMore(link.reader, deadline, limit);
  struct Retake {
    std::unique_lock<std::mutex>* hold;
    const Link& link;
    ~Retake() { retakeAfterRead(*hold, link); }
  };
  relayHold->unlock();
  Retake retake{relayHold, link};
  return io.readMore(link.reader, deadline, limit);
}

// Appends every whole frame after the queued part to the queue, in one write. Frames
// the queue cannot take stay: left to TCP while posts will free room, marked stuck (to
// be relayed from memory) when the queue cannot be written or nothing it holds would
// free room. Returns whether filler bytes were passed. With `show`, the new frames are
// synced and their lines printed at once (read ahead while a post waits).
bool takeFrames(Link& link, bool show) {
  StreamReader& r = link.reader;
  bool filler = skipFiller(link);
  // A frame refused before is tried again only once per retry pause (readAhead).
  if (link.stuck) return filler;
  std::vector<std::span<const std::uint8_t>> frames;
  std::vector<std::size_t> ends;  // buffer offset after each frame
  filler = forEachNotTaken(link,
                           [&](std::span<const std::uint8_t> frame, std::size_t end) {
                             frames.push_back(frame);
                             ends.push_back(end);
                           }) ||
           filler;
  if (frames.empty()) return filler;
  if (!alarmQueue || (!alarmQueue->hasRoom() && alarmQueue->pending() == 0)) {
    link.stuck = true;
    return filler;
  }
  const std::size_t taken = alarmQueue->hasRoom() ? alarmQueue->append(frames) : 0;
  queueRefuses = taken < frames.size() && alarmQueue->hasRoom();
  if (taken > 0) {
    link.queuedBytes = ends[taken - 1] - r.begin;
    link.unshown += taken;
  }
  // Not taken though there is room: the disk refused it. No room and nothing that a
  // post would free: the queue cannot help either.
  if (taken < frames.size() && (alarmQueue->hasRoom() || alarmQueue->pending() == 0)) link.stuck = true;
  if (show && taken > 0) {
    alarmQueue->sync();
    showQueued(link);
  }
  reportAlarmsWaiting(queued());
  return filler;
}

void pauseUntil(Deadline until) {
  BlockingStep step("retry pause", until);
  consoleFlush();
  unlocked([&] { io.sleepUntil(until); });
}

Deadline retryTime() {
  return io.now() + std::chrono::seconds(std::max<std::int32_t>(1, readSetting(&Config::ReconnectInterval)));
}

// Keeps reading the receiver until `until` and queues what arrives, so nothing waits
// in volatile buffers while a post is retried. A frame that could not be queued is
// tried again once each time. A stream that ends only stops the reading.
void readAhead(Link& link, Deadline until) {
  showQueued(link);
  link.stuck = false;
  takeFrames(link, true);
  for (;;) {
    if (link.ended || link.stuck || readLimit(link) == 0) return pauseUntil(until);
    BlockingStep step("read-ahead", until);
    Result<std::size_t> got = readStream(link, until);
    if (!got) {
      if (got.error().message == kReadTimedOut) return;
      link.ended = readError(link, got.error().message);
    } else if (*got == 0) {
      link.ended = endOfStream(link);
    } else {
      takeFrames(link, true);
    }
  }
}

Result<FormData> formOf(std::span<const std::uint8_t> frame) {
  Result<LogEntry> entry = Deserialize(frame);
  if (!entry) return fail("deserialization error: " + entry.error().message);
  Result<FormData> form = convertToFormData(*entry);
  if (!form) return fail("JSON conversion error: " + form.error().message);
  return form;
}

// No post of a queued frame leaves before the frame is on the medium; a medium that
// cannot sync is logged and the alarm posted all the same.
void makeDurable() {
  if (alarmQueue && !alarmQueue->durable()) alarmQueue->sync();
}

// One post of the alarm; prints the error of a failed one.
bool postOnce(const FormData& form) {
  BlockingStep step("upload", kHttpRequestTimeout);
  makeDurable();
  MaybeError err = unlocked([&] { return io.upload(form); });
  if (!err) {
    reportDelivered();
    tellOfServer(uploadWentThrough(serverStory, std::max<std::size_t>(1, queued()), io.now()));
    return true;
  }
  // Each try is a warning; the log's line about the outage is the error.
  consoleWrite(fmt::format("Error: REST API error: {}\n", err->message), ConsolePriority::Warning);
  tellOfServer(uploadFailed(serverStory, err->message, io.now()));
  if (auto note = takeUnsetClockNote()) logError(*note);
  reportUploadError(err->message);
  consoleFlush();
  return false;
}

// Posts one queued alarm until the management server answers, reading the link ahead
// between tries; gives up when the link ends (its caller posts the rest after it) or
// after one try with no link.
bool deliver(const FormData& form, Link* link) {
  for (;;) {
    if (postOnce(form)) return true;
    if (!link) return false;
    readAhead(*link, retryTime());
    if (link->ended) return false;
  }
}

struct Posted {
  bool delivered = false;
  MaybeError badFrame;  // it could not be decoded or mapped: it has left the queue
};

// Posts the oldest queued frame, durable first, and lets it leave once answered.
Posted postOldest(Link* link) {
  std::optional<std::vector<std::uint8_t>> frame = alarmQueue->front();
  if (!frame) return {};
  makeDurable();
  // Its lines come just before its decoded ones, as when frames come one at a time.
  if (link && link->unshown > 0 && alarmQueue->pending() <= link->unshown) showOneQueued(*link);
  Result<FormData> form = formOf(*frame);
  if (!form) {
    alarmQueue->pop();
    reportAlarmsWaiting(queued());
    return {.badFrame = form.error()};
  }
  if (!deliver(*form, link)) return {};
  alarmQueue->pop();
  reportAlarmsWaiting(queued());
  return {.delivered = true, .badFrame = std::nullopt};
}

// Relays the stuck frame at the buffer's head straight from memory, as without a
// queue. While the server is away the queue is tried again once per pause: once the
// frame is in it, the queue posts it.
MaybeError relayStuck(Link& link) {
  StreamReader& r = link.reader;
  skipFiller(link);
  const std::vector<std::uint8_t> frame(r.buffer.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                        r.buffer.begin() + static_cast<std::ptrdiff_t>(r.begin + r.buffer[r.begin]));
  showHead(link);
  link.stuck = false;
  Result<FormData> form = formOf(frame);
  if (!form) return form.error();
  for (;;) {
    if (postOnce(*form)) return std::nullopt;
    const Deadline until = retryTime();
    if (alarmQueue && alarmQueue->hasRoom() && alarmQueue->append(frame)) {
      queueRefuses = false;
      alarmQueue->sync();
      return std::nullopt;
    }
    pauseUntil(until);
  }
}

// Waits for the next frame under the read deadline; only called with nothing queued.
MaybeError waitForFrame(Link& link) {
  Deadline deadline = io.now() + std::chrono::seconds(readSetting(&Config::ReadTimeout));
  bool marksWritten = false;
  for (;;) {
    // A deadline already gone fails the wait even with bytes at hand.
    if (io.now() >= deadline) return readError(link, std::string(kReadTimedOut));
    // What is already there is taken without waiting; the held-back delivered marks
    // go to the file before the agent blocks.
    BlockingStep step("wait for a frame", deadline);
    Result<std::size_t> got = readStream(link, marksWritten ? deadline : io.now());
    if (!got && got.error().message == kReadTimedOut && !marksWritten) {
      if (alarmQueue) alarmQueue->writeMarks();
      marksWritten = true;
      continue;
    }
    if (!got) return readError(link, got.error().message);
    if (*got == 0) return endOfStream(link);
    const bool filler = takeFrames(link, false);
    if (queued() > 0 || link.stuck) return std::nullopt;
    if (filler) deadline = io.now() + std::chrono::seconds(readSetting(&Config::ReadTimeout));
  }
}

// Posts what is queued, oldest first, until the queue is empty or a post fails.
void postQueuedAlarms() {
  while (queued() > 0) {
    Posted posted = postOldest(nullptr);
    if (posted.badFrame) {
      consoleWrite(fmt::format("Error: {}\n", posted.badFrame->message));
    } else if (!posted.delivered) {
      return;  // the server is away: the next link posts them first, reading ahead meanwhile
    }
  }
  if (alarmQueue) alarmQueue->writeMarks();
}

// Every call of the queue's file layer is a step the watchdog knows of, with room for a
// slow flash: a stray segment of some GiB read at start-up, or a sync that stalls,
// then keeps the keep-alives coming as long as each piece of it returns in time.
class SupervisedFiles final : public QueueFiles {
 public:
  explicit SupervisedFiles(std::unique_ptr<QueueFiles> files) : files_(std::move(files)) {}

  Result<std::vector<std::string>> list() override {
    BlockingStep step("alarm queue list", kFileStep);
    return files_->list();
  }
  Result<QueueFileInfo> inspect(const std::string& name) override {
    BlockingStep step("alarm queue inspect", kFileStep);
    return files_->inspect(name);
  }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    BlockingStep step("alarm queue read", kFileStep);
    return files_->read(name, offset, out);
  }
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    BlockingStep step("alarm queue write", kFileStep);
    return files_->append(name, data);
  }
  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    BlockingStep step("alarm queue truncate", kFileStep);
    return files_->truncate(name, size);
  }
  MaybeError sync(const std::string& name) override {
    BlockingStep step("alarm queue sync", kSyncStep);
    return files_->sync(name);
  }
  MaybeError syncDir() override {
    BlockingStep step("alarm queue sync", kSyncStep);
    return files_->syncDir();
  }
  MaybeError remove(const std::string& name) override {
    BlockingStep step("alarm queue remove", kFileStep);
    return files_->remove(name);
  }

 private:
  // One call reads or writes at most a segment's window (64 KiB and a record).
  static constexpr auto kFileStep = std::chrono::minutes(1);
  // A flush waits for everything the flash has pending; stalls of half a minute occur.
  static constexpr auto kSyncStep = std::chrono::minutes(2);
  std::unique_ptr<QueueFiles> files_;
};
}  // namespace

RelayIo realRelayIo() {
  return RelayIo{
      .connect = [](const std::string& address) { return tcpConnect(address); },
      .readMore = [](StreamReader& reader, Deadline deadline,
                     std::size_t max) { return readMore(reader, deadline, max); },
      .upload = [](const FormData& form) { return sendToRESTAPIForm(form); },
      .now = [] { return Clock::now(); },
      .sleepUntil = [](Deadline until) { std::this_thread::sleep_until(until); },
      .linkIndicator =
          [](bool on) {
            if (on) {
              setReciverConnectGPIO();
            } else {
              resetReciverConnectGPIO();
            }
          },
  };
}

void setRelayIoForTests(RelayIo relayIo) { io = std::move(relayIo); }

void openAlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits) {
  std::lock_guard lock(queueMutex);
  alarmQueue = std::make_unique<AlarmQueue>(std::make_unique<SupervisedFiles>(std::move(files)), limits);
  queueRefuses = false;
  const std::size_t saved = alarmQueue->recover();
  if (saved > 0) logInfo(fmt::format("Resending {} saved alarm{}", saved, saved == 1 ? "" : "s"));
  reportAlarmsWaiting(saved);
}

void closeAlarmQueueForTests() {
  std::lock_guard lock(queueMutex);
  alarmQueue.reset();
  queueRefuses = false;
  linkStory = {};
  serverStory = {};
  serverLines.resetForTests();
}

StopHold::~StopHold() {
  while (written && !written->load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (lock.owns_lock()) setStopDrain(StopDrain::State::Idle);
}

StopHold settleAlarmQueueForStop(std::chrono::milliseconds within) {
  const Deadline until = Clock::now() + within;
  StopHold hold;
  setStopDrain(StopDrain::State::Taking);
  hold.lock = std::unique_lock(queueMutex, std::defer_lock);
  if (!tryLockWithin(hold.lock, within)) {
    setStopDrain(StopDrain::State::Closed);
    logErrorAside("Alarm queue: still busy at the stop; alarms delivered since its last write may be posted again");
    return hold;
  }
  if (!alarmQueue) {
    setStopDrain(StopDrain::State::Closed);
    return hold;
  }
  setStopDrain(StopDrain::State::Open);
  // The write and its sync run beside the stop, which a flash stalling for half a minute
  // must not hold up: at the deadline the stop goes on and the process ends under them.
  // The lock, held until then, keeps the relay off the queue meanwhile. Frames the relay
  // read meanwhile follow the marks, with a sync of their own.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([queue = alarmQueue.get(), done] {
      queue->writeMarksDurably();
      const std::vector<std::vector<std::uint8_t>> read = closeStopDrain();
      if (!read.empty()) {
        const std::vector<std::span<const std::uint8_t>> frames(read.begin(), read.end());
        const std::size_t taken = queue->hasRoom() ? queue->append(frames) : 0;
        if (taken > 0) queue->sync();
        logLostInStop(read.size() - taken);
      }
      done->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& e) {
    logLostInStop(closeStopDrain().size());
    logErrorAside(fmt::format("Alarm queue: the delivered marks cannot be written at the stop: {}", e.what()));
    return hold;
  }
  hold.written = done;
  while (!done->load(std::memory_order_acquire)) {
    if (Clock::now() >= until) {
      logErrorAside(
          "Alarm queue: the delivered marks are not on flash by the end of the stop; alarms delivered "
          "since the last frame was queued may be posted again");
      logLostInStop(closeStopDrain().size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return hold;
}

Error runClient() {
  std::unique_lock hold(queueMutex);
  relayHold = &hold;
  struct Release {
    ~Release() { relayHold = nullptr; }
  } release;
  Result<Fd> conn = fail("no connection attempt");
  int attemptsMade = 0;
  // At least one attempt per series, so a file without max_retries still connects.
  for (int attempt = 1; attempt <= std::max<std::int32_t>(1, readSetting(&Config::MaxRetries)); ++attempt) {
    reportDialling(readSetting(&Config::ServerAddress), attempt);
    BlockingStep step("receiver connect", kConnectLimit);
    conn = unlocked([&] { return io.connect(readSetting(&Config::ServerAddress)); });
    attemptsMade = attempt;
    if (conn) break;
    consoleWrite(fmt::format("Connection attempt {} failed: {}\n", attempt, conn.error().message),
                 ConsolePriority::Warning);
    tell(linkDialFailed(linkStory, readSetting(&Config::ServerAddress), conn.error().message, io.now()));
    reportDialFailed(conn.error().message);
    const std::int32_t pause = readSetting(&Config::ReconnectInterval);
    BlockingStep pausing("reconnect pause", std::chrono::seconds(pause));
    unlocked([&] { io.sleepUntil(io.now() + std::chrono::seconds(std::max<std::int32_t>(0, pause))); });
  }
  if (!conn) {
    postQueuedAlarms();  // what was read before must not wait for the receiver
    return Error{fmt::format("failed to connect after {} attempts", attemptsMade)};
  }

  tell(linkConnected(linkStory, readSetting(&Config::ServerAddress), io.now()));
  consoleWrite("Connected to server\n");
  reportConnected(readSetting(&Config::ServerAddress));
  Error err = handleConnection(*conn);
  tell(linkLost(linkStory, err.message, io.now()));
  reportLinkDown(err.message);
  io.linkIndicator(false);
  conn->reset();
  postQueuedAlarms();
  return err;
}

Error handleConnection(Fd& conn) {
  io.linkIndicator(true);
  // Per-alarm console lines go out together before each wait instead of one by one.
  ConsoleBatch batch;
  Link link;
  link.reader.fd = conn.get();
  // The link's error: the first undecodable frame's, or how the stream ended.
  bool badFrame = false;
  // Queued frames still in the buffer get their lines before the link's error; what
  // they and the rest of the queue hold is posted once the link is closed (runClient).
  auto end = [&](Error err) {
    makeDurable();
    // Nothing should be left here by now; if it is, it is not lost without a word.
    if (const std::size_t left = framesNotTaken(link); left > 0) {
      logError(fmt::format("Receiver link: {} frame{} read but not relayed, lost with the link", left,
                           left == 1 ? "" : "s"));
    }
    showQueued(link);
    skipFiller(link);
    const StreamReader& r = link.reader;
    if (r.begin < r.end) consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), r.buffer[r.begin]));
    return err;
  };
  // A frame that cannot be decoded ends the link, but the whole frames read after it
  // are still queued or relayed from memory first: they were read, so they are kept.
  auto undecodable = [&](Error err) {
    if (!badFrame) link.ended = std::move(err);
    badFrame = true;
  };
  for (;;) {
    // Frames already at hand join the queue before the next post: one write and one
    // sync cover them all.
    takeFrames(link, false);
    // Frames of a file that could not be read back left the count: print what is left
    // of their lines, so the buffer holds only what the queue still counts. They are
    // on flash for a later start: synced first, as every frame before its lines.
    if (link.unshown > queued()) makeDurable();
    while (link.unshown > queued()) showOneQueued(link);
    // An ended link still has its whole frames taken: while they wait for room that
    // posts will free, the queue is posted from here rather than after the link.
    if (link.ended && !link.stuck && (queued() == 0 || framesNotTaken(link) == 0)) return end(*link.ended);
    if (queued() > 0) {
      Posted posted = postOldest(&link);
      if (posted.badFrame) {
        undecodable(*posted.badFrame);
        continue;
      }
      // A backlog older than what the buffer holds (saved alarms, a long outage): take
      // in what the receiver sent meanwhile, without waiting, so that it waits on
      // flash rather than in the socket. A plain burst reads on once it is posted.
      if (queued() > link.unshown) readAhead(link, io.now());
      continue;
    }
    if (link.stuck) {
      if (MaybeError err = relayStuck(link)) undecodable(*err);
      continue;
    }
    if (MaybeError err = waitForFrame(link)) return end(*err);
  }
}
