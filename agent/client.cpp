#include "client.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <thread>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "config.hpp"
#include "gpio.hpp"
#include "log_entry.hpp"
#include "logging.hpp"
#include "queue.hpp"
#include "rest_api.hpp"
#include "supervision.hpp"
#include "util/console.hpp"
#include "util/http_client.hpp"
#include "util/tcp.hpp"
#include "util/value_format.hpp"

namespace {
// Every frame read from the receiver waits here, on flash, until its post has a reply.
// Without it (not opened, or its files cannot be written) frames are relayed straight
// from memory, one at a time.
std::unique_ptr<AlarmQueue> alarmQueue;

// What a connect may take at worst: name lookup (a resolver's retries) and the kernel's
// SYN retries, about two minutes by default, for each address of the host.
constexpr auto kConnectLimit = std::chrono::minutes(5);

// The reading side of one receiver link.
struct Link {
  StreamReader reader;
  bool headSizeShown = false;  // "Received size" printed for the frame at the buffer's head
  bool stuck = false;          // the whole frame at the head could not be queued
  MaybeError ended;            // the stream has ended or failed: nothing more is read
};

std::span<const std::uint8_t> headOf(const StreamReader& r) {
  return {r.buffer.data() + r.begin, r.end - r.begin};
}

// The link's error for a failed read, by where in a frame the stream stopped.
Error readError(const Link& link, const std::string& reason) {
  return Error{(link.reader.begin == link.reader.end ? "error reading size: " : "error reading data: ") + reason};
}
Error endOfStream(const Link& link) {
  const std::size_t have = link.reader.end - link.reader.begin;
  if (have == 0) return Error{"error reading size: EOF"};
  return Error{have == 1 ? "error reading data: EOF" : "error reading data: unexpected EOF"};
}

bool queueHasRoom() { return alarmQueue && alarmQueue->hasRoom(); }
std::size_t queued() { return alarmQueue ? alarmQueue->pending() : 0; }

// Moves every whole frame in the buffer into the queue, printing each one once it is
// safely there. Stops at a frame the queue cannot take: left to TCP when the queue is
// full, marked stuck (to be relayed from memory) when it cannot be written. Returns
// whether filler bytes were passed.
bool takeFrames(Link& link) {
  StreamReader& r = link.reader;
  bool filler = false;
  while (!link.stuck && r.begin < r.end) {
    const std::uint8_t size = r.buffer[r.begin];
    if (size == 0) {
      ++r.begin;
      filler = true;
      continue;
    }
    if (!link.headSizeShown) {
      consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), size));
      link.headSizeShown = true;
    }
    if (r.end - r.begin < size) break;
    if (alarmQueue && !alarmQueue->hasRoom()) break;
    const std::span<const std::uint8_t> frame = headOf(r).first(size);
    const bool inQueue = alarmQueue && alarmQueue->append(frame);
    const std::span<const std::uint8_t> body = frame.subspan(1);
    consoleWrite(fmt::format(FMT_COMPILE("Received data: {}\nReceived size: {}\n"), formatBytes(body), body.size()));
    if (!inQueue) {
      link.stuck = true;
      break;
    }
    r.begin += size;
    link.headSizeShown = false;
  }
  reportAlarmsWaiting(queued());
  return filler;
}

void pauseUntil(Deadline until) {
  BlockingStep step("retry pause", until);
  consoleFlush();
  std::this_thread::sleep_until(until);
}

// Keeps reading the receiver until `until` and queues what arrives, so nothing waits
// in volatile buffers while a post is retried. A stream that ends only stops the reading.
void readAhead(Link& link, Deadline until) {
  for (;;) {
    if (link.ended || link.stuck || !queueHasRoom()) return pauseUntil(until);
    BlockingStep step("read-ahead", until);
    Result<std::size_t> got = readMore(link.reader, until);
    if (!got) {
      if (got.error().message == kReadTimedOut) return;
      link.ended = readError(link, got.error().message);
    } else if (*got == 0) {
      link.ended = endOfStream(link);
    } else {
      takeFrames(link);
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

// Posts one alarm until the management server answers; between tries it reads the
// link ahead when there is one (and `once` is not set, which gives up after one try).
bool deliver(const FormData& form, Link* link, bool once = false) {
  for (;;) {
    BlockingStep step("upload", kHttpRequestTimeout);
    MaybeError err = sendToRESTAPIForm(form);
    if (!err) {
      reportDelivered();
      return true;
    }
    consoleWrite(fmt::format("Error: REST API error: {}\n", err->message));
    reportUploadError(err->message);
    consoleFlush();
    if (once) return false;
    Deadline until = Clock::now() + std::chrono::seconds(std::max<std::int32_t>(1, readSetting(&Config::ReconnectInterval)));
    if (!link) {
      pauseUntil(until);
    } else {
      readAhead(*link, until);
      if (link->ended) return false;  // the link is over: its caller posts the rest after it
    }
  }
}

struct Posted {
  bool delivered = false;
  MaybeError badFrame;  // it could not be decoded or mapped: it has left the queue
};

// Posts the oldest queued frame, durable first, and lets it leave once answered.
Posted postOldest(Link* link, bool once = false) {
  std::optional<std::vector<std::uint8_t>> frame = alarmQueue->front();
  if (!frame) return {};
  Result<FormData> form = formOf(*frame);
  if (!form) {
    alarmQueue->pop();
    reportAlarmsWaiting(queued());
    return {.badFrame = form.error()};
  }
  alarmQueue->syncFront();
  if (!deliver(*form, link, once)) return {};
  alarmQueue->pop();
  reportAlarmsWaiting(queued());
  return {.delivered = true, .badFrame = std::nullopt};
}

// Relays the stuck frame at the buffer's head straight from memory, as without a queue.
MaybeError relayStuck(Link& link) {
  StreamReader& r = link.reader;
  const std::span<const std::uint8_t> frame = headOf(r).first(r.buffer[r.begin]);
  Result<FormData> form = formOf(frame);
  r.begin += frame.size();
  link.headSizeShown = false;
  link.stuck = false;
  if (!form) return form.error();
  deliver(*form, nullptr);
  return std::nullopt;
}

// Waits for the next frame under the read deadline; only called with nothing queued.
MaybeError waitForFrame(Link& link) {
  Deadline deadline = Clock::now() + std::chrono::seconds(readSetting(&Config::ReadTimeout));
  for (;;) {
    // A deadline already gone fails the wait even with bytes at hand.
    if (Clock::now() >= deadline) return readError(link, std::string(kReadTimedOut));
    BlockingStep step("wait for a frame", deadline);
    Result<std::size_t> got = readMore(link.reader, deadline);
    if (!got) return readError(link, got.error().message);
    if (*got == 0) return endOfStream(link);
    const bool filler = takeFrames(link);
    if (queued() > 0 || link.stuck) return std::nullopt;
    if (filler) deadline = Clock::now() + std::chrono::seconds(readSetting(&Config::ReadTimeout));
  }
}

// Posts what is queued, oldest first, until the queue is empty or a post fails.
void postQueuedAlarms() {
  while (queued() > 0) {
    Posted posted = postOldest(nullptr, true);
    if (posted.badFrame) {
      consoleWrite(fmt::format("Error: {}\n", posted.badFrame->message));
    } else if (!posted.delivered) {
      return;  // the server is away: the next link posts them first, reading ahead meanwhile
    }
  }
}
}  // namespace

void openAlarmQueue(std::unique_ptr<QueueFiles> files, QueueLimits limits) {
  alarmQueue = std::make_unique<AlarmQueue>(std::move(files), limits);
  const std::size_t saved = alarmQueue->recover();
  if (saved > 0) logInfo(fmt::format("Resending {} saved alarm{}", saved, saved == 1 ? "" : "s"));
  reportAlarmsWaiting(saved);
}

void closeAlarmQueueForTests() { alarmQueue.reset(); }

Error runClient() {
  Result<Fd> conn = fail("no connection attempt");
  int attemptsMade = 0;
  // At least one attempt per series, so a file without max_retries still connects.
  for (int attempt = 1; attempt <= std::max<std::int32_t>(1, readSetting(&Config::MaxRetries)); ++attempt) {
    reportDialling(readSetting(&Config::ServerAddress), attempt);
    BlockingStep step("receiver connect", kConnectLimit);
    conn = tcpConnect(readSetting(&Config::ServerAddress));
    attemptsMade = attempt;
    if (conn) break;
    consoleWrite(fmt::format("Connection attempt {} failed: {}\n", attempt, conn.error().message));
    const std::int32_t pause = readSetting(&Config::ReconnectInterval);
    BlockingStep pausing("reconnect pause", std::chrono::seconds(pause));
    pauseSeconds(pause);
  }
  if (!conn) {
    postQueuedAlarms();  // what was read before must not wait for the receiver
    return Error{fmt::format("failed to connect after {} attempts", attemptsMade)};
  }

  consoleWrite("Connected to server\n");
  reportConnected(readSetting(&Config::ServerAddress));
  Error err = handleConnection(*conn);
  resetReciverConnectGPIO();
  conn->reset();
  postQueuedAlarms();
  return err;
}

Error handleConnection(Fd& conn) {
  setReciverConnectGPIO();
  // Per-alarm console lines go out together before each wait instead of one by one.
  ConsoleBatch batch;
  Link link;
  link.reader.fd = conn.get();
  for (;;) {
    // Frames already at hand join the queue before the next post: one sync covers them.
    takeFrames(link);
    // What the ended link left queued is posted once it is closed (runClient).
    if (link.ended && !link.stuck) return *link.ended;
    if (queued() > 0) {
      Posted posted = postOldest(&link);
      if (posted.badFrame) return *posted.badFrame;
      // A backlog: take in what the receiver sent meanwhile, without waiting.
      if (queued() > 0) readAhead(link, Clock::now());
      continue;
    }
    if (link.stuck) {
      if (MaybeError err = relayStuck(link)) return *err;
      continue;
    }
    if (MaybeError err = waitForFrame(link)) return *err;
  }
}
