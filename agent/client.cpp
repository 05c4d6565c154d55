#include "client.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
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
#include "relay_reading.hpp"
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

// The receiver's socket holds about one read's worth (the kernel doubles this for its
// own bookkeeping): what the relay cannot take yet waits with the receiver, whose send
// blocks, and not in a buffer that a stop or a crash would take with it.
constexpr int kReceiveBuffer = 2048;

// What a connect may take at worst: name lookup (a resolver's retries) and the kernel's
// SYN retries, about two minutes by default, for each address of the host.
constexpr auto kConnectLimit = std::chrono::minutes(5);

// Queued frames whose "Received" lines are not printed yet, oldest first, each as read
// (its length byte first). They are printed just before their posts, or at once while
// the server is away. Its size bounds how far the relay reads ahead of its posts.
struct Unshown {
  std::array<std::uint8_t, 16 * 1024> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t frames = 0;

  std::size_t room() const { return bytes.size() - (end - begin); }
  void push(std::span<const std::uint8_t> frame) {
    if (bytes.size() - end < frame.size()) {
      std::memmove(bytes.data(), bytes.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    std::memcpy(bytes.data() + end, frame.data(), frame.size());
    end += frame.size();
    ++frames;
  }
  std::span<const std::uint8_t> front() const { return {bytes.data() + begin, bytes[begin]}; }
  void pop() {
    begin += bytes[begin];
    if (--frames == 0) clear();
  }
  void clear() { begin = end = frames = 0; }
};

// The reading side of one receiver link. The reader's buffer holds only what is not
// queued yet.
struct Link {
  StreamReader reader;
  Unshown unshown;
  std::size_t notSynced = 0;  // the newest queued frames, taken since the last sync
  bool stuck = false;         // the first frame not queued could not be: relay it from memory
  MaybeError ended;           // the stream has ended or failed: nothing more is read
};

std::size_t queued() { return alarmQueue ? alarmQueue->pending() : 0; }

std::size_t untakenBytes(const Link& link) { return link.reader.end - link.reader.begin; }
Error readError(const Link& link, const std::string& reason) { return ::readError(untakenBytes(link), reason); }
Error endOfStream(const Link& link) { return ::endOfStream(untakenBytes(link)); }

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

std::size_t restOfOneFrame(const Link& link) {
  const StreamReader& r = link.reader;
  return ::restOfOneFrame(std::span<const std::uint8_t>(r.buffer.data() + r.begin, r.end - r.begin));
}

std::size_t readLimit(const Link& link) {
  const std::size_t untaken = untakenBytes(link);
  const bool keeps = !withoutQueue();
  return ::readLimit(ReadRoom{
      .untaken = untaken,
      .readerSpace = link.reader.buffer.size() - untaken,
      .linesRoom = link.unshown.room(),
      .queueKeeps = keeps,
      .queued = queued(),
      .frameRoom = keeps ? alarmQueue->frameRoom() : 0,
      .hasRoom = keeps && alarmQueue->hasRoom(),
      .restOfOneFrame = restOfOneFrame(link),
  });
}

// Filler bytes at the buffer's head are passed over; true if any were.
bool skipFiller(Link& link) {
  StreamReader& r = link.reader;
  bool filler = false;
  for (; r.begin < r.end && r.buffer[r.begin] == 0; ++r.begin) filler = true;
  return filler;
}

// A frame's "Received" lines, its length byte first.
void printFrame(std::span<const std::uint8_t> frame) {
  const std::span<const std::uint8_t> body = frame.subspan(1);
  // One message a line: the console's way out keeps line feeds only at a message's ends.
  consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), frame.size()));
  consoleWrite(fmt::format(FMT_COMPILE("Received data: {}\n"), formatBytes(body)));
  consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), body.size()));
}

// Prints the lines of the frame at the reader's head (after any filler) and drops it
// from the buffer: it is being relayed from memory.
void showHead(Link& link) {
  StreamReader& r = link.reader;
  while (r.begin < r.end && r.buffer[r.begin] == 0) ++r.begin;
  const std::uint8_t size = r.buffer[r.begin];
  printFrame(std::span<const std::uint8_t>(r.buffer.data() + r.begin, size));
  r.begin += size;
}

// Prints the lines of the oldest queued frame not printed yet.
void showOneQueued(Link& link) {
  printFrame(link.unshown.front());
  link.unshown.pop();
}

// Prints every queued frame's lines not printed yet, oldest first.
void showQueued(Link& link) {
  while (link.unshown.frames > 0) showOneQueued(link);
}

// Hands `take` each whole frame in the buffer after the queued part, with the buffer
// offset after it; returns whether filler bytes were passed on the way.
template <class Take>
bool forEachNotTaken(const Link& link, Take take) {
  const StreamReader& r = link.reader;
  bool filler = false;
  for (std::size_t at = r.begin; at < r.end;) {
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
// The stop also wakes the relay's waits on the receiver, the server and its pauses
// (`wakeFd`). Just before it closes the drain, it asks (`asked`) the relay, if it is out
// in such a wait (`relayOut`), for what the socket holds then, and waits a moment for it
// (`handed`): the later the socket is drained, the fewer frames the receiver hands over
// that go with the process.
struct StopDrain {
  enum class State { Idle, Taking, Open, Closed };
  std::mutex mu;
  std::condition_variable changed;
  State state = State::Idle;
  bool relayOut = false;
  bool asked = false;
  bool handed = false;
  std::thread::id relay;  // the thread that runs the relay; a stop on it cannot be handed anything
  std::vector<std::vector<std::uint8_t>> frames;
  // The frame relayed from memory (the queue could not take it), if any: the stop
  // queues it first, or logs it as lost.
  std::optional<std::vector<std::uint8_t>> fromMemory;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};
StopDrain stopDrain;

void setRelayOut(bool out) {
  std::lock_guard lock(stopDrain.mu);
  stopDrain.relayOut = out;
  if (!out) stopDrain.changed.notify_all();
}

void setStopDrain(StopDrain::State state) {
  std::lock_guard lock(stopDrain.mu);
  stopDrain.state = state;
  stopDrain.changed.notify_all();
}

// Closes the drain: what was handed in, for the stop to queue. The relay, if it is out in
// a wait the stop woke (and not the stopper itself, as in a simulation), drains the
// socket first, for at most until `until`.
std::vector<std::vector<std::uint8_t>> closeStopDrain(Deadline until, std::thread::id stopper) {
  std::unique_lock lock(stopDrain.mu);
  if (stopDrain.state == StopDrain::State::Open && stopDrain.relayOut && stopDrain.relay != stopper) {
    stopDrain.asked = true;
    stopDrain.changed.notify_all();
    stopDrain.changed.wait_until(lock, until, [] { return stopDrain.handed || !stopDrain.relayOut; });
  }
  stopDrain.state = StopDrain::State::Closed;
  stopDrain.changed.notify_all();
  std::vector<std::vector<std::uint8_t>> frames = std::exchange(stopDrain.frames, {});
  if (stopDrain.fromMemory) frames.insert(frames.begin(), *std::exchange(stopDrain.fromMemory, std::nullopt));
  return frames;
}

// While a frame is relayed from memory, the stop knows of it.
struct HeldFromMemory {
  explicit HeldFromMemory(const std::vector<std::uint8_t>& frame) {
    std::lock_guard lock(stopDrain.mu);
    stopDrain.fromMemory = frame;
  }
  ~HeldFromMemory() {
    std::lock_guard lock(stopDrain.mu);
    stopDrain.fromMemory.reset();
  }
  HeldFromMemory(const HeldFromMemory&) = delete;
  HeldFromMemory& operator=(const HeldFromMemory&) = delete;
};

void logLostInStop(std::size_t lost) {
  if (lost == 0) return;
  logErrorAside(
      fmt::format("Receiver link: {} frame{} read during the stop, lost with it", lost, lost == 1 ? "" : "s"));
}

// For the stop: every whole frame the link has read and not queued, and then what the
// socket holds as the stop begins (not what the receiver sends meanwhile: that stays
// with it), read without waiting. The queued frames' lines are not printed now.
std::vector<std::vector<std::uint8_t>> drainForStop(Link& link) {
  std::vector<std::vector<std::uint8_t>> frames;
  StreamReader& r = link.reader;
  std::size_t waiting = bytesWaiting(r.fd);
  link.unshown.clear();
  for (;;) {
    std::size_t after = r.begin;
    forEachNotTaken(link, [&](std::span<const std::uint8_t> frame, std::size_t end) {
      frames.emplace_back(frame.begin(), frame.end());
      after = end;
    });
    r.begin = after;
    if (link.ended || waiting == 0) return frames;
    Result<std::size_t> got = io.readMore(r, io.now(), std::min(waiting, r.buffer.size() - (r.end - r.begin)));
    if (!got || *got == 0) return frames;
    waiting -= std::min(waiting, *got);
  }
}

// The woken relay waits for the stop to ask (after its marks), then hands in the link's
// frames, read and not queued, and what the socket holds then. A stop that closed
// meanwhile takes nothing more: what the link holds is counted as lost.
void handToStop(Link& link) {
  std::unique_lock lock(stopDrain.mu);
  stopDrain.changed.wait(lock, [] { return stopDrain.asked || stopDrain.state != StopDrain::State::Open; });
  const StopDrain::State state = stopDrain.state;
  lock.unlock();
  if (state == StopDrain::State::Closed) return logLostInStop(framesNotTaken(link));
  if (state != StopDrain::State::Open) return;
  std::vector<std::vector<std::uint8_t>> drained = drainForStop(link);
  lock.lock();
  if (stopDrain.state == StopDrain::State::Open) {
    std::move(drained.begin(), drained.end(), std::back_inserter(stopDrain.frames));
    drained.clear();
  }
  stopDrain.handed = true;
  stopDrain.changed.notify_all();
  lock.unlock();
  logLostInStop(drained.size());
}

// The queue's lock again after a wait out of it. A stop may hold it by then, until the
// process ends: what the link holds goes to the stop (handToStop), or, once the stop
// takes nothing more, is counted as lost.
void retakeAfterRead(std::unique_lock<std::mutex>& hold, Link& link) {
  // A crash thrown through a simulated post may find the lock already taken again.
  if (hold.owns_lock()) return;
  while (!hold.try_lock()) {
    if (std::uncaught_exceptions() == 0) {
      std::unique_lock lock(stopDrain.mu);
      const StopDrain::State state = stopDrain.state;
      lock.unlock();
      if (state == StopDrain::State::Open) handToStop(link);
      if (state == StopDrain::State::Closed) logLostInStop(framesNotTaken(link));
      if (state == StopDrain::State::Open || state == StopDrain::State::Closed) {
        hold.lock();
        setRelayOut(false);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  setRelayOut(false);
}

// Lets go of the queue for a wait the stop wakes.
void leaveQueue() {
  if (!relayHold) return;
  setRelayOut(true);
  relayHold->unlock();
}

// Runs a wait on the receiver or the server (which the stop wakes) out of the queue's
// lock; what the link read by then goes to the stop, if one has come meanwhile.
template <class Wait>
auto outOfQueue(Link& link, Wait&& wait) {
  struct Retake {
    Link& link;
    ~Retake() {
      if (relayHold) retakeAfterRead(*relayHold, link);
    }
  };
  leaveQueue();
  Retake retake{link};
  return wait();
}

// Reads without the queue's lock.
Result<std::size_t> readStream(Link& link, Deadline deadline) {
  for (;;) {
    const std::size_t limit = readLimit(link);
    Result<std::size_t> got = outOfQueue(link, [&] { return io.readMore(link.reader, deadline, limit); });
    // Woken by a stop that let the relay go on (only where the process goes on, in tests).
    if (got || got.error().message != kReadWoken) return got;
  }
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
  // As many as the unprinted lines can hold; the rest wait in the reader's buffer.
  std::size_t lines = link.unshown.room();
  filler = forEachNotTaken(link,
                           [&](std::span<const std::uint8_t> frame, std::size_t end) {
                             if (frame.size() > lines) {
                               lines = 0;
                               return;
                             }
                             lines -= frame.size();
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
  for (std::size_t i = 0; i < taken; ++i) link.unshown.push(frames[i]);
  if (taken > 0) r.begin = ends[taken - 1];
  link.notSynced += taken;
  // Not taken though there is room: the disk refused it. No room and nothing that a
  // post would free: the queue cannot help either.
  if (taken < frames.size() && (alarmQueue->hasRoom() || alarmQueue->pending() == 0)) link.stuck = true;
  if (show && taken > 0) {
    alarmQueue->sync();
    link.notSynced = 0;
    showQueued(link);
  }
  reportAlarmsWaiting(queued());
  return filler;
}

// No post of a queued frame leaves before the frame is on the medium; a medium that
// cannot sync is logged and the alarm posted all the same.
void makeDurable(Link* link = nullptr) {
  if (alarmQueue && !alarmQueue->durable()) alarmQueue->sync();
  if (link) link->notSynced = 0;
}

// The same for the oldest queued frame only: frames read while the post before it
// waited join the sync before their own lines and post, one sync for many of them.
void makeFrontDurable(Link* link) {
  if (!link || frontNeedsSync(link->notSynced, queued())) makeDurable(link);
}

// A pause with a link is one the stop wakes, to drain the link.
void pauseUntil(Deadline until, Link& link) {
  BlockingStep step("retry pause", until);
  consoleFlush();
  outOfQueue(link, [&] { io.sleepUntil(until); });
}

Deadline retryTime() {
  return io.now() + std::chrono::seconds(std::max<std::int32_t>(1, readSetting(&Config::ReconnectInterval)));
}

// Keeps reading the receiver until `until` and queues what arrives, so nothing waits
// in volatile buffers while a post is retried. A frame that could not be queued is
// tried again once each time. A stream that ends only stops the reading.
void readAhead(Link& link, Deadline until) {
  makeDurable(&link);  // frames read during the post
  showQueued(link);
  link.stuck = false;
  takeFrames(link, true);
  for (;;) {
    if (link.ended || link.stuck || readLimit(link) == 0) return pauseUntil(until, link);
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

// While a post waits on the server the relay goes on reading the receiver, and what it
// reads joins the queue at once (synced before its lines and its post): the socket holds
// only what arrived in the last moments, and a stop or a crash finds the rest on flash.
// It reads only what the queue can keep; the rest stays with the receiver.
struct PostWatch {
  Link& link;
  HttpWatch watch;
  std::size_t limit = 0;  // of the next read, worked out under the queue's lock
};

// Under the queue's lock: whether to watch the receiver, and for how much.
void watchReceiver(PostWatch& w) {
  const Link& link = w.link;
  // Without a queue that can keep them, what is read now a stop would lose.
  w.limit = link.ended || link.stuck || withoutQueue() ? 0 : readLimit(link);
  w.watch.fds[0] = w.limit > 0 ? link.reader.fd : -1;
}

// Out of the queue's lock, from inside the post: the receiver has bytes, or the stop has
// woken the relay (then the retake hands everything to it and, in the agent, never returns).
void readWhilePosting(PostWatch& w, bool receiver) {
  Link& link = w.link;
  std::optional<Result<std::size_t>> got;
  if (receiver && w.limit > 0) got = io.readMore(link.reader, io.now(), w.limit);
  if (relayHold) retakeAfterRead(*relayHold, link);
  if (got && !*got) {
    const std::string& why = got->error().message;
    if (why != kReadTimedOut && why != kReadWoken) link.ended = readError(link, why);
  } else if (got && **got == 0) {
    link.ended = endOfStream(link);
  } else if (got) {
    takeFrames(link, false);
  }
  watchReceiver(w);
  leaveQueue();
}

// One post of the alarm, reading the link meanwhile if there is one; prints the error
// of a failed one.
bool postOnce(const FormData& form, Link* link) {
  BlockingStep step("upload", kHttpRequestTimeout);
  makeFrontDurable(link);
  std::optional<PostWatch> watching;
  if (link) {
    PostWatch& w = watching.emplace(PostWatch{.link = *link, .watch = {}});
    w.watch.fds[1] = stopDrain.wakeFd;
    w.watch.onReadable = [&w](int fd) { readWhilePosting(w, fd != w.watch.fds[1]); };
    watchReceiver(w);
  }
  MaybeError err = link ? outOfQueue(*link, [&] { return io.upload(form, &watching->watch); })
                        : unlocked([&] { return io.upload(form, nullptr); });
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
    if (postOnce(form, link)) return true;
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
  makeFrontDurable(link);
  // Its lines come just before its decoded ones, as when frames come one at a time.
  if (link && link->unshown.frames > 0 && alarmQueue->pending() <= link->unshown.frames) showOneQueued(*link);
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
  const HeldFromMemory held(frame);
  for (;;) {
    if (postOnce(*form, &link)) return std::nullopt;
    const Deadline until = retryTime();
    if (alarmQueue && alarmQueue->hasRoom() && alarmQueue->append(frame)) {
      queueRefuses = false;
      makeDurable(&link);
      return std::nullopt;
    }
    pauseUntil(until, link);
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
      .connect = [](const std::string& address) { return tcpConnect(address, kReceiveBuffer); },
      .readMore = [](StreamReader& reader, Deadline deadline,
                     std::size_t max) { return readMore(reader, deadline, max, stopDrain.wakeFd); },
      .upload = [](const FormData& form, HttpWatch* watch) { return sendToRESTAPIForm(form, watch); },
      .now = [] { return Clock::now(); },
      .sleepUntil = [](Deadline until) { (void)waitReadableOrWoken(-1, stopDrain.wakeFd, until); },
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
  if (!lock.owns_lock()) return;
  std::uint64_t wakes = 0;
  (void)!::read(stopDrain.wakeFd, &wakes, sizeof wakes);
  std::lock_guard drain(stopDrain.mu);
  stopDrain.state = StopDrain::State::Idle;
  stopDrain.asked = false;
  stopDrain.handed = false;
  stopDrain.changed.notify_all();
}

// At the stop's deadline the relay still gets this long to count what the socket holds.
constexpr auto kLastDrain = std::chrono::milliseconds(100);

StopHold settleAlarmQueueForStop(std::chrono::milliseconds within) {
  const Deadline until = Clock::now() + within;
  StopHold hold;
  setStopDrain(StopDrain::State::Taking);
  const std::uint64_t wake = 1;
  (void)!::write(stopDrain.wakeFd, &wake, sizeof wake);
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
    std::thread([queue = alarmQueue.get(), done, until, stopper = std::this_thread::get_id()] {
      queue->writeMarksDurably();
      const std::vector<std::vector<std::uint8_t>> read = closeStopDrain(until, stopper);
      if (!read.empty()) {
        const std::vector<std::span<const std::uint8_t>> frames(read.begin(), read.end());
        const std::size_t taken = queue->hasRoom() ? queue->append(frames) : 0;
        if (taken > 0) queue->sync();
        logLostInStop(read.size() - taken);
      }
      done->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& e) {
    logLostInStop(closeStopDrain(Clock::now() + kLastDrain, std::this_thread::get_id()).size());
    logErrorAside(fmt::format("Alarm queue: the delivered marks cannot be written at the stop: {}", e.what()));
    return hold;
  }
  hold.written = done;
  while (!done->load(std::memory_order_acquire)) {
    if (Clock::now() >= until) {
      logErrorAside(
          "Alarm queue: the delivered marks are not on flash by the end of the stop; alarms delivered "
          "since the last frame was queued may be posted again");
      logLostInStop(closeStopDrain(Clock::now() + kLastDrain, std::this_thread::get_id()).size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return hold;
}

Error runClient() {
  std::unique_lock hold(queueMutex);
  relayHold = &hold;
  {
    std::lock_guard drain(stopDrain.mu);
    stopDrain.relay = std::this_thread::get_id();
  }
  struct Release {
    ~Release() {
      relayHold = nullptr;
      std::lock_guard drain(stopDrain.mu);
      stopDrain.relay = {};
      stopDrain.relayOut = false;
    }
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
    makeDurable(&link);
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
    if (link.unshown.frames > queued()) makeDurable(&link);
    while (link.unshown.frames > queued()) showOneQueued(link);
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
      if (queued() > link.unshown.frames) readAhead(link, io.now());
      continue;
    }
    if (link.stuck) {
      if (MaybeError err = relayStuck(link)) undecodable(*err);
      continue;
    }
    if (MaybeError err = waitForFrame(link)) return end(*err);
  }
}
