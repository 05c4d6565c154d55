// The real relay loop (link reading, queue, upload, pauses, marks) driven by a seeded,
// deterministic simulation: a receiver, a management server, a clock and the queue's
// in-memory file layer, with faults, stops and crashes injected at random. After every
// step it checks the promises of docs/promises.md, and nothing else about the relay: a
// failure names the promise by its number and prints its seed and the last steps.
//
// KELVARA_SIM_SECONDS=N [KELVARA_SIM_SEED=S] runs seeds from S for N seconds
// (scripts/simulate does that). KELVARA_SIM_TRACE=1 traces every step and the queue's
// log lines, and at a failure lists the records of every file.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "client.hpp"
#include "config.hpp"
#include "queue.hpp"
#include "supervision.hpp"
#include "support/config_edit.hpp"
#include "support/memory_queue_files.hpp"
#include "util/console.hpp"

using testing_support::Bytes;
using testing_support::Disk;
using testing_support::editConfig;
using testing_support::MemoryFiles;

namespace {

// Unwinding from a seam: the process dies here (its memory is gone).
struct SimCrash {};
// The stop path has run; the process ends.
struct SimStop {};
// A check failed: the run is over.
struct SimFailed {};

// Console output (stdout) goes to a memory file while the simulation runs, so that it
// can see which frames had their "Received data" line printed and what was logged.
class ConsoleTap {
 public:
  ConsoleTap() {
    std::fflush(stdout);
    fd_ = ::memfd_create("sim-console", 0);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~ConsoleTap() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fd_);
  }
  ConsoleTap(const ConsoleTap&) = delete;
  ConsoleTap& operator=(const ConsoleTap&) = delete;
  // Whole lines written since the last call.
  std::vector<std::string> lines() {
    const off_t size = ::lseek(fd_, 0, SEEK_CUR);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size > 0 && ::pread(fd_, text.data(), text.size(), 0) != size) text.clear();
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    partial_ += text;
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string partial_;
};

// A decodable frame tells its number in its zone name: "F0000042".
Bytes goodFrame(int id, std::size_t size) {
  Bytes f(size, 0);
  f[0] = static_cast<std::uint8_t>(size);
  f[2] = 26;  // date: 2026-12-17 10:00:00
  f[3] = 12;
  f[4] = 17;
  f[5] = 10;
  f[8] = 1;
  const std::string zone = fmt::format("F{:07}", id);
  std::copy(zone.begin(), zone.end(), f.begin() + 16);
  return f;
}
// Too short to decode: "deserialization error".
Bytes badFrame() {
  Bytes f(10, 7);
  f[0] = 10;
  return f;
}

// The frame number in a "Received data: [...]" line (the body, without the length byte).
std::optional<int> idOfPrinted(const std::string& line) {
  constexpr std::string_view kPrefix = "Received data: [";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::vector<int> body;
  for (std::size_t at = kPrefix.size(); at < line.size() && line[at] != ']';) {
    char* end = nullptr;
    body.push_back(static_cast<int>(std::strtol(line.c_str() + at, &end, 10)));
    at = static_cast<std::size_t>(end - line.c_str());
    if (at < line.size() && line[at] == ' ') ++at;
  }
  if (body.size() < 23 || body[15] != 'F') return std::nullopt;
  int id = 0;
  for (std::size_t i = 16; i < 23; ++i) id = id * 10 + (body[i] - '0');
  return id;
}

// After a process crash at most the marks held back are lost: the queue's bound on
// them and the post in flight. A queue without such a bound has none to check.
template <class Limits>
std::size_t heldMarksBound(const Limits& limits) {
  if constexpr (requires { limits.maxHeldMarks; }) {
    return limits.maxHeldMarks + 1;  // and the post in flight
  } else {
    return std::numeric_limits<std::size_t>::max();
  }
}

// How likely each event is at a step; a scripted test sets them to 0 and drives the
// world itself.
struct Odds {
  double crash = 1.0 / 500;        // at any step; half of them cut the power
  double stop = 1.0 / 700;         // at a wait of the relay (SIGTERM)
  double fileFault = 1.0 / 120;    // a fault spell of the file layer starts or ends
  double linkDrop = 1.0 / 80;      // per read
  double partialRead = 1.0 / 3;    // per read: the kernel hands over only part of what was sent
  double connectFails = 1.0 / 10;  // per connection attempt
  double outage = 1.0 / 60;        // per post: the server goes away for a while
  double badFrame = 1.0 / 40;      // per frame sent
  // Per post the server answers: the reply comes too late (it took the post), the
  // connection drops before the reply, or it takes a while.
  double lateReply = 0.04;
  double droppedReply = 0.04;
  double slowReply = 0.08;
};

// What the queue's files hold when a seed starts.
enum class StartState {
  Empty,
  AtBound,          // every segment it may hold, the first full, every other with one frame
  BelowBound,       // one segment fewer
  OlderWriter,      // an older writer's marks, kinds 2 and 3, across two files
  HighestNumber,    // a segment of the highest number but one
  Unreadable,       // a segment that cannot be read at the start
  DiskFull,         // the disk is full from the start
  RealSizeBacklog,  // segments of 64 KiB, one past the read window, a backlog in them
  kCount
};
const char* startName(StartState s) {
  static const char* names[] = {"empty",          "at the bound",    "one below the bound", "older writer's marks",
                                "highest number", "unreadable file", "disk full",           "real-size backlog"};
  return names[static_cast<int>(s)];
}

// What the seeds of one test covered, printed at its end.
struct Coverage {
  std::size_t seeds = 0;
  std::size_t steps = 0;
  std::size_t delivered = 0;
  std::map<std::string, std::size_t> starts;  // by start state and parameters
  std::map<std::string, std::size_t> events;  // faults injected, by kind
  void print(double seconds) const {
    std::string text = fmt::format("{} seeds, {} steps, {} alarms delivered, {:.1f} s\n  start states:", seeds, steps,
                                   delivered, seconds);
    for (const auto& [what, n] : starts) text += fmt::format(" {} {};", what, n);
    text += "\n  injected:";
    for (const auto& [what, n] : events) text += fmt::format(" {} {};", what, n);
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

enum class FileFault {
  DiskFull,
  WriteEio,
  CreateEacces,
  CreateEmfile,
  ShortWrite,
  SyncFails,
  Unreadable,
  TruncateFails,
  RemoveFails,
  kCount
};
const char* faultName(FileFault f) {
  static const char* names[] = {"disk full",    "write EIO",  "create EACCES",        "create EMFILE",
                                "short writes", "sync fails", "a segment unreadable", "truncate fails",
                                "remove fails"};
  return names[static_cast<int>(f)];
}

class World;

// The queue's file layer: the in-memory one the contract tests hold to the real one's
// promises, with faults and crashes injected in front of it.
class SimFiles final : public QueueFiles {
 public:
  SimFiles(World& world, std::shared_ptr<Disk> disk) : world_(world), disk_(disk), inner_(std::move(disk)) {}
  Result<std::vector<std::string>> list() override;
  Result<QueueFileInfo> inspect(const std::string& name) override;
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override;
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override;
  MaybeError truncate(const std::string& name, std::uint64_t size) override;
  MaybeError sync(const std::string& name) override;
  MaybeError syncDir() override;
  MaybeError remove(const std::string& name) override;

 private:
  // The failure the next write meets, if any (some bytes of it may reach the file).
  MaybeError refuse(const std::string& name, std::span<const std::uint8_t> data);
  World& world_;
  std::shared_ptr<Disk> disk_;
  MemoryFiles inner_;
};

class World {
 public:
  World(std::uint64_t seed, Odds odds) : seed_(seed), rng_(seed), odds_(odds) {
    // Small and large settings both: how much one read takes, the segments' size and
    // number, the deliveries whose marks may be held back.
    limits_ = QueueLimits{.segmentBytes = pick<std::size_t>({600, 1024, 4096, 64 * 1024}),
                          .maxSegments = pick<std::size_t>({2, 3, 8, 32}),
                          .maxHeldMarks = pick<std::size_t>({1, 8, 64})};
    readCap_ = pick<std::size_t>({64, 512, 4096});
    framesToSend_ = 150 + static_cast<int>(rng_() % 250);
    startState_ = rng_() % 3 == 0 ? StartState::Empty
                                  : static_cast<StartState>(1 + rng_() % (static_cast<int>(StartState::kCount) - 1));
    now_ = Clock::now();
    nextBurstAt_ = now_;
    watchStepsForTests();
    setRelayIoForTests(RelayIo{
        .connect = [this](const std::string&) { return connect(); },
        .readMore = [this](StreamReader& r, Deadline d, std::size_t max) { return readMore(r, d, max); },
        .upload = [this](const FormData& form, HttpWatch* watch) { return upload(form, watch); },
        .now = [this] { return now_; },
        .sleepUntil = [this](Deadline until) { sleepUntil(until); },
        .linkIndicator = [](bool) {},
    });
    editConfig([](Config& c) {
      c = Config{};
      c.ServerAddress = "receiver:20000";
      c.MaxRetries = 2;
      c.ReadTimeout = 5;
      c.ReconnectInterval = 1;
      c.RestAPIEndpoint = "http://server/alarm";
    });
  }
  ~World() {
    stopSupervisionForTests();
    closeAlarmQueueForTests();
    setRelayIoForTests(realRelayIo());
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Runs the relay until every frame is sent and all is settled; false if a check failed
  // (the failure is reported with the seed and the trace).
  bool run(std::size_t maxSteps = 60000) {
    maxSteps_ = maxSteps;
    try {
      start();
      while (!settled_) {
        relayOnce();
        if (calm_) settleOnce();
      }
      finalChecks();
    } catch (const SimFailed&) {
      return false;
    }
    return !failed_;
  }

  void addTo(Coverage& c) const {
    ++c.seeds;
    c.steps += steps_;
    c.delivered += answered_.size();
    ++c.starts[startName(startState_)];
    ++c.starts[fmt::format("segments of {}", limits_.segmentBytes)];
    ++c.starts[fmt::format("at most {} segments", limits_.maxSegments)];
    ++c.starts[fmt::format("{} marks held", limits_.maxHeldMarks)];
    ++c.starts[fmt::format("reads of {}", readCap_)];
    for (const auto& [what, n] : events_) c.events[what] += n;
  }

  // ---- Knobs for scripted tests ----
  QueueLimits& limits() { return limits_; }
  void sendFrames(std::vector<Bytes> frames) { scripted_ = std::move(frames); }
  // Frames sent in a burst of their own, after those before.
  void sendLater(std::vector<Bytes> frames) { laterBursts_.push_back(std::move(frames)); }
  void fileFault(FileFault f, bool on) {
    trace(std::string(on ? "begins: " : "ends: ") + faultName(f));
    if (on) {
      faults_.insert(f);
    } else {
      faults_.erase(f);
    }
  }
  void serverDownFor(Clock::duration d) { serverDownUntil_ = now_ + d; }
  void serverSlowBy(Clock::duration d) { serverDelay_ = d; }
  // Called at every step (after the checks): a scripted test's own events.
  std::function<void(World&, const char* seam)> onStep;
  std::size_t answered() const { return answered_.size(); }
  std::size_t repeats() const { return repeats_; }
  std::vector<int> firstDeliveries() const { return firstOrder_; }
  // The stop, as the signal waiter runs it, from inside the current seam.
  [[noreturn]] void stop() {
    trace("stop (SIGTERM)");
    ++events_["stop"];
    // What the stop could not write or sync (the file layer failing then, logged) may be
    // posted again; nothing else.
    stopping_ = true;
    fileFailedInStop_ = false;
    {
      auto held = settle();
      if (!held) fail("promise 9: the stop could not take the queue's lock");
    }
    stopping_ = false;
    checkOnlyInMemory("stop", false);
    std::string files;
    for (const auto& [name, file] : disk_->files) files += fmt::format(" {}:{}", name, file.content.size());
    trace("stopped; files:" + files);
    allowRepeatsAfterStop(fileFailedInStop_);
    // Sometimes the power goes right after the stop: what it synced must hold.
    if (!calm_ && chance(0.25)) {
      trace("power cut after the stop");
      ++events_["power cut right after a stop"];
      pendingPowerCut_ = true;
      // A stop whose sync failed leaves what a plain power cut does.
      stopThenCut_ = !fileFailedInStop_;
      if (fileFailedInStop_) {
        allowRepeatsAfterCrash(true);
        // The stop could not sync them (logged): the cut may take them.
        const std::vector<int> unsynced = printedNotSynced();
        unsyncedAtCut_.insert(unsynced.begin(), unsynced.end());
      }
    }
    throw SimStop{};
  }
  // The stop writes its marks on a thread of its own, which a crash thrown from the file
  // layer must not unwind.
  StopHold settle() {
    stopWriting_ = true;
    StopHold held = settleAlarmQueueForStop(std::chrono::seconds(5));
    stopWriting_ = false;
    return held;
  }
  [[noreturn]] void crash(bool powerCut) {
    trace(powerCut ? "power cut" : "process crash");
    ++events_[powerCut ? "power cut" : "process crash"];
    // A crash between a read and its write may lose that read.
    crashWindow_.insert(readSinceWait_.begin(), readSinceWait_.end());
    readSinceWait_.clear();
    checkOnlyInMemory(powerCut ? "power cut" : "process crash", powerCut);
    pendingPowerCut_ = powerCut;
    allowRepeatsAfterCrash(powerCut);
    throw SimCrash{};
  }

  // What the run now ending held only in memory (read whole, neither answered nor in a
  // queue file) is lost with it: at most the frame whose post is in flight, besides what
  // was read before a failure could be known. A power cut also takes what the queue took
  // of them but has not synced.
  void checkOnlyInMemory(const char* end, bool powerCut) {
    std::vector<int> held;
    for (const auto& [id, epoch] : handedWhole_) {
      if (epoch != epoch_ || answered_.count(id) || refusedAtOnset_.count(id) || crashWindow_.count(id) ||
          damagedFrames_.count(id) || placeOf(id)) {
        continue;
      }
      held.push_back(id);
    }
    if (powerCut) {
      for (int id : printedNotSynced()) {
        if (refusedAtOnset_.count(id) || damagedFrames_.count(id)) continue;
        // A sync failed (logged) in the run that queued it or in this one: promise 3 lets
        // the cut take it. Else its sync is yet to come, which only the frame in flight
        // may wait for.
        const auto queuedIn = queuedAfterPrint_.find(id);
        if (syncFailed_ || (queuedIn != queuedAfterPrint_.end() && syncFailedRuns_.count(queuedIn->second))) {
          unsyncedAtCut_.insert(id);
        } else {
          held.push_back(id);
        }
      }
    }
    if (held.size() > 1) {
      fail(fmt::format("promise 4: {} frames only in memory at a {} (frames {} and {}), more than the one in flight",
                       held.size(), end, held[0], held[1]));
    }
    lostInFlight_.insert(held.begin(), held.end());
  }

  // Frames printed while only in memory (relayed from it) and taken by the queue since,
  // in this run or an earlier one, not yet synced: a power cut may take them.
  std::vector<int> printedNotSynced() {
    std::vector<int> ids;
    for (const auto& [id, p] : printed_) {
      if (p.written || answered_.count(id)) continue;
      if (const std::optional<Place> place = placeOf(id); place && !place->durable) ids.push_back(id);
    }
    return ids;
  }

  // Frames of this run read whole, neither answered nor in a queue file.
  std::vector<int> onlyInMemory() {
    std::vector<int> held;
    for (const auto& [id, epoch] : handedWhole_) {
      if (epoch == epoch_ && !answered_.count(id) && !placeOf(id)) held.push_back(id);
    }
    return held;
  }

  // ---- Used by the file layer ----
  void maybeCrash() {
    if (stopWriting_) return;
    if (!calm_ && chance(odds_.crash)) crash(rng_() % 2 == 0);
  }
  bool faulty(FileFault f) const { return faults_.count(f) > 0; }
  const std::set<std::string>& unreadable() const { return unreadable_; }
  void step(const char* seam, bool relayWaits);
  // A file call may stall for as long as the medium likes (a flash erase, a stray file of
  // gigabytes): the watchdog must know of it as a step, or it ends the agent.
  void fileCall(const char* op) {
    if (!currentStepForTests())
      fail(fmt::format("promise 8: queue file call {} outside a step the watchdog knows of", op));
  }
  void fail(const std::string& what) {
    if (failed_) throw SimFailed{};
    failed_ = true;
    std::string text =
        fmt::format("seed {} failed at step {} (t={:.1f} s): {}\nlast steps:\n", seed_, steps_, seconds(now_), what);
    for (const std::string& t : trace_) text += "  " + t + "\n";
    if (std::getenv("KELVARA_SIM_TRACE")) {
      for (const auto& [name, file] : disk_->files) {
        text += fmt::format("  file {} ({} bytes, {} durable):", name, file.content.size(), file.durableSize);
        const QueueFileScan scan = scanQueueFile(file.content);
        for (const QueueRecord& r : scan.records) {
          if (r.kind == kQueueFrameRecord) {
            text += fmt::format(" F{}:{}", r.seq, r.frame.size() >= 24 ? frameId(r.frame) : -1);
          } else {
            text += fmt::format(" M{}({}..{}]", r.kind, r.floor, r.seq);
          }
        }
        text += "\n";
      }
    }
    // Standard output is the simulated console while the world lives.
    std::fputs(text.c_str(), stderr);
    ADD_FAILURE() << text;
    throw SimFailed{};
  }
  void trace(std::string what) {
    trace_.push_back(fmt::format("#{} t={:.1f} {}", steps_, seconds(now_), what));
    // Every step, for comparing two runs of one seed.
    static const bool all = std::getenv("KELVARA_SIM_TRACE") != nullptr;
    if (all) std::fprintf(stderr, "%s\n", trace_.back().c_str());
    if (trace_.size() > 60) trace_.pop_front();
  }
  std::mt19937_64& rng() { return rng_; }
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

 private:
  template <class T>
  T pick(std::initializer_list<T> from) {
    return *(from.begin() + static_cast<std::ptrdiff_t>(rng_() % from.size()));
  }
  double seconds(Deadline t) const { return std::chrono::duration<double>(t - start_).count(); }

  void start() {
    start_ = now_;
    // A scripted test reads as the agent does, up to its whole buffer.
    if (scripted_) startState_ = StartState::Empty, readCap_ = 4096;
    if (startState_ == StartState::RealSizeBacklog) limits_.segmentBytes = 64 * 1024;
    preset();
    trace(fmt::format("seed {}: segments of {} bytes, at most {}, {} marks held, reads of {}; starts {}; {} frames",
                      seed_, limits_.segmentBytes, limits_.maxSegments, limits_.maxHeldMarks, readCap_,
                      startName(startState_), scripted_ ? scripted_->size() : static_cast<std::size_t>(framesToSend_)));
    restart();
  }

  // ---- Start states ----
  static std::string segment(std::uint64_t n) { return fmt::format("kelvara.queue.{:010}", n); }
  // A frame an earlier run queued (and printed), or delivered, in `file`; its number
  // comes before every frame the receiver sends.
  void presetFrame(const std::string& file, std::uint64_t seq, bool delivered = false) {
    const int id = ++sent_;
    ++framesToSend_;
    encodeQueueRecord(disk_->files[file].content, kQueueFrameRecord, seq, goodFrame(id, 40 + (id * 37) % 216));
    if (delivered) {
      answered_.insert(id);
    } else {
      printed_[id] = Printed{.epoch = 0, .written = true, .durable = true};
    }
  }
  void preset() {
    const std::uint64_t run = std::uint64_t{1} << 32;
    switch (startState_) {
      case StartState::Empty:
      case StartState::kCount: break;
      case StartState::AtBound:
      case StartState::BelowBound: {
        const std::size_t files = limits_.maxSegments - (startState_ == StartState::BelowBound ? 1 : 0);
        std::uint64_t seq = run;
        while (disk_->files[segment(1)].content.size() + kQueueMaxRecord < limits_.segmentBytes) {
          presetFrame(segment(1), seq++);
        }
        for (std::uint64_t n = 2; n <= files; ++n) presetFrame(segment(n), n * run);
        break;
      }
      case StartState::OlderWriter: {
        // (0, 2] and (3, 4], extended to (3, 5] from the next file: 3 and 6 to 9 are left.
        for (std::uint64_t seq = 1; seq <= 6; ++seq) presetFrame(segment(1), seq, seq != 3 && seq != 6);
        encodeQueueRecord(disk_->files[segment(1)].content, kQueueRangeRecord, 0);
        encodeQueueRecord(disk_->files[segment(1)].content, kQueueDeliveredRecord, 2);
        encodeQueueRecord(disk_->files[segment(1)].content, kQueueRangeRecord, 3);
        encodeQueueRecord(disk_->files[segment(1)].content, kQueueDeliveredRecord, 4);
        encodeQueueRecord(disk_->files[segment(2)].content, kQueueDeliveredRecord, 5);
        for (std::uint64_t seq = 7; seq <= 9; ++seq) presetFrame(segment(2), seq);
        break;
      }
      case StartState::HighestNumber:
        for (std::uint64_t seq = 1; seq <= 3; ++seq)
          presetFrame(segment(std::numeric_limits<std::uint64_t>::max() - 1), seq);
        break;
      case StartState::Unreadable:
        presetFrame(segment(1), 1);
        presetFrame(segment(1), 2);
        presetFrame(segment(2), 2 * run);
        unreadable_.insert(segment(1));
        break;
      case StartState::DiskFull:
        presetFrame(segment(1), 1);
        faults_.insert(FileFault::DiskFull);
        break;
      case StartState::RealSizeBacklog: {
        std::uint64_t seq = run;
        while (disk_->files[segment(1)].content.size() < 66 * 1024) presetFrame(segment(1), seq++);
        while (disk_->files[segment(2)].content.size() < 8 * 1024) presetFrame(segment(2), seq++);
        break;
      }
    }
    for (auto& [name, file] : disk_->files) {
      file.durableSize = file.content.size();
      file.durableEntry = true;
    }
  }

  // Opens the queue as the agent does at start-up; a crash there starts it again.
  void restart() {
    for (;;) {
      try {
        closeAlarmQueueForTests();
        if (pendingPowerCut_) {
          // After a stop that synced, what the stop kept counts as a stop's.
          if (!stopThenCut_) cutEpochs_.insert(epoch_);
          // A frame never printed is promised nothing by a power cut: one queued but not
          // synced, by this run or by an earlier one whose file this run recovered, may go.
          for (const auto& [id, epoch] : handedWhole_) {
            if (answered_.count(id) || printed_.count(id)) continue;
            if (const std::optional<Place> place = placeOf(id); place && !place->durable) unsyncedAtCut_.insert(id);
          }
          std::mt19937 cut(static_cast<std::mt19937::result_type>(rng_()));
          *disk_ = disk_->powerCut(cut);
          pendingPowerCut_ = false;
          stopThenCut_ = false;
        }
        ++epoch_;
        indexedAt_ = -1;
        syncFailed_ = faulty(FileFault::SyncFails);
        if (syncFailed_) syncFailedRuns_.insert(epoch_);
        writeFailedSinceRestart_ = false;
        troubleLogged_ = false;  // a new process logs its failures anew
        removeTroubleLogged_ = false;
        conn_.reset();
        linkRead_.clear();
        keptAside_.clear();
        keptAsideAtStart_ = false;
        stopping_ = false;
        const std::optional<std::string> damaged = calm_ || !chance(0.15) ? std::nullopt : damageSynced();
        skippedReported_.clear();
        refusedReads_.clear();
        openAlarmQueue(std::make_unique<SimFiles>(*this, disk_), limits_);
        readConsole();
        // A file the start could not read (logged as kept) has nothing to report yet, even
        // if it became readable before the start ended.
        if (damaged && disk_->files.count(*damaged) && !unreadable_.count(*damaged) && !refusedReads_.count(*damaged) &&
            !skippedReported_.count(*damaged)) {
          fail("damage allowance: the damaged record of " + *damaged + " was not reported at the start");
        }
        // The marks of a file that cannot be read now do not count this run (logged).
        // Gone from the files: no longer a repeat a power cut could cause.
        std::erase_if(unboundedRepeats_, [&](int id) { return !placeOf(id); });
        if (keptAsideAtStart_) {
          boundRepeats_ = false;
          allowed_.insert(answered_.begin(), answered_.end());
          unboundedRepeats_.insert(answered_.begin(), answered_.end());
        }
        return;
      } catch (const SimCrash&) {
        readConsole();
      } catch (const SimStop&) {
        readConsole();
      }
    }
  }

  // One round of the agent's relay loop: the link, then the pause after it.
  void relayOnce() {
    try {
      Error err = runClient();
      trace("link ended: " + err.message);
      // Every whole frame the link read has been queued or relayed by the time it ends,
      // so its lines are printed.
      readConsole();
      for (int id : linkRead_) {
        if (!printed_.count(id))
          fail(fmt::format("promise 4: frame {} was read whole, and the link ended without it", id));
      }
      linkRead_.clear();
      sleepUntil(now_ + std::chrono::seconds(1));
    } catch (const SimCrash&) {
      readConsole();
      restart();
    } catch (const SimStop&) {
      readConsole();
      restart();
    }
    readConsole();
  }

  // Once the receiver has sent everything: faults end, the server stays, a restart
  // reads again what could not be read, and the relay posts what is left.
  void settleOnce() {
    if (!settling_) {
      settling_ = true;
      settleSteps_ = steps_;
      trace("calm: faults end; restart");
      faults_.clear();
      unreadable_.clear();
      pendingPowerCut_ = false;
      // An orderly restart: what it posts again is what a stop would.
      { auto held = settle(); }
      inFlight_.reset();
      allowRepeatsAfterStop(disk_->files.size() >= limits_.maxSegments);
      restart();
      return;
    }
    // A whole round of the link without a post: nothing is left to deliver.
    if (uploadCalls_ == uploadsAtLastRound_) {
      settled_ = true;
      return;
    }
    uploadsAtLastRound_ = uploadCalls_;
    if (steps_ - settleSteps_ > 40000)
      fail("promises 3 and 4: the relay does not deliver what it holds once every fault has ended");
  }

  void finalChecks() {
    readConsole();
    for (const auto& [id, p] : printed_) {
      if (answered_.count(id)) continue;
      // Only a power cut takes what was written but not synced (a failing sync), and
      // only a restart what was relayed from memory: the frame in flight, what was read
      // before a failure could be known, or a read the process ended before its next wait.
      const bool excused =
          damagedFrames_.count(id) || (p.durable   ? false
                                       : p.written ? powerCutSince(p.epoch)
                                                   : lostInFlight_.count(id) || refusedAtOnset_.count(id) ||
                                                         unsyncedAtCut_.count(id) || crashWindow_.count(id));
      if (!excused) fail(fmt::format("promise {}: frame {} was printed but never delivered", p.written ? 3 : 4, id));
    }
    for (const auto& [id, epoch] : handedWhole_) {
      // Only a power cut may take a frame read whole and never printed.
      if (!answered_.count(id) && !printed_.count(id) && !cutEpochs_.count(epoch) && !unsyncedAtCut_.count(id) &&
          !lostInFlight_.count(id) && !refusedAtOnset_.count(id) && !damagedFrames_.count(id) &&
          !crashWindow_.count(id)) {
        fail(fmt::format("promise 4: frame {} was read whole but never delivered", id));
      }
    }
  }
  // Damages one synced record of one file (a byte flipped, or a region inside it torn)
  // and allows for what that may cost (docs/promises.md): its frame, or posting again
  // what its mark covered (an older writer's: anything up to its number, and up to the
  // number of the first older mark after it). Returns the file's name.
  std::optional<std::string> damageSynced() {
    std::vector<std::tuple<std::string, std::size_t, QueueRecord>> records;
    for (const auto& [name, file] : disk_->files) {
      const Bytes& c = file.content;
      const std::span<const std::uint8_t> synced(c.data(), std::min(file.durableSize, c.size()));
      for (std::size_t at = 0; at < synced.size();) {
        QueueScanStep st = scanQueueRecord(synced, at);
        if (st.record)
          records.emplace_back(name,
                               st.next - (kQueueRecordHeader + 8 + st.record->frame.size() +
                                          (st.record->kind == kQueueMarkRecord ? 8 : 0)),
                               *st.record);
        at = st.next;
      }
    }
    if (records.empty()) return std::nullopt;
    const std::size_t pick = rng_() % records.size();
    auto [name, at, rec] = records[pick];
    const std::size_t size = kQueueRecordHeader + 8 + rec.frame.size() + (rec.kind == kQueueMarkRecord ? 8 : 0);
    // Recovery cannot tell what the damaged bytes were: the first older mark after them
    // counts only its own alarm, and those up to its number may be posted again.
    std::uint64_t floor = 0;
    std::uint64_t through = 0;
    if (rec.kind != kQueueFrameRecord) {
      floor = rec.kind == kQueueMarkRecord ? rec.floor : 0;
      through = rec.seq;
    }
    for (std::size_t i = pick + 1; i < records.size(); ++i) {
      if (std::get<2>(records[i]).kind != kQueueDeliveredRecord) continue;
      through = std::max(through, std::get<2>(records[i]).seq);
      break;
    }
    if (rec.kind == kQueueFrameRecord && rec.frame.size() >= 24) damagedFrames_.insert(frameId(rec.frame));
    if (through > floor) {
      for (const auto& [n, file] : disk_->files) {
        for (const QueueRecord& r : scanQueueFile(file.content).records) {
          if (r.kind != kQueueFrameRecord || r.seq <= floor || r.seq > through || r.frame.size() < 24) continue;
          const int id = frameId(r.frame);
          if (!answered_.count(id)) continue;
          allowed_.insert(id);
          unboundedRepeats_.insert(id);
        }
      }
    }
    Bytes& c = disk_->files[name].content;
    const bool torn = rng_() % 2 == 0;
    if (torn) {
      std::fill(c.begin() + static_cast<std::ptrdiff_t>(at + 3), c.begin() + static_cast<std::ptrdiff_t>(at + size - 2),
                0);
    } else {
      c[at + size / 2] ^= 0x40;
    }
    ++events_[torn ? "synced record torn" : "synced byte flipped"];
    trace(fmt::format("damaged the record at {} of {} ({})", at, name, torn ? "torn" : "a byte flipped"));
    indexedAt_ = -1;
    return name;
  }
  bool powerCutSince(int epoch) const { return cutEpochs_.lower_bound(epoch) != cutEpochs_.end(); }

  // Where each frame is in the files, rebuilt when they have changed.
  struct Place {
    std::string file;
    bool durable = false;
  };
  std::optional<Place> placeOf(int id) {
    if (indexedAt_ != disk_->ops || index_.empty()) {
      index_.clear();
      for (const auto& [name, file] : disk_->files) {
        const Bytes& c = file.content;
        for (std::size_t at = 0; at < c.size();) {
          QueueScanStep s = scanQueueRecord(c, at);
          if (s.record && s.record->kind == kQueueFrameRecord && s.record->frame.size() >= 24) {
            index_[frameId(s.record->frame)] =
                Place{.file = name, .durable = file.durableEntry && s.next <= file.durableSize};
          }
          at = s.next;
        }
      }
      indexedAt_ = disk_->ops;
    }
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  static int frameId(std::span<const std::uint8_t> f) {
    int n = 0;
    for (std::size_t i = 17; i < 24; ++i) n = n * 10 + (f[i] - '0');
    return n;
  }

  // ---- Console ----
  void readConsole() {
    for (std::string& line : tap_.lines()) {
      if (std::getenv("KELVARA_SIM_TRACE") &&
          (line.find("Alarm queue") != std::string::npos || line.find("Resending") != std::string::npos))
        trace("console: " + line);
      if (auto id = idOfPrinted(line)) {
        // Printed only once on flash, unless the queue could not take it (logged).
        const std::optional<Place> place = placeOf(*id);
        if (!place && !troubleLogged_ && !removeTroubleLogged_)
          fail(fmt::format("promise 4: frame {} printed, not in the queue, no failure logged", *id));
        if (place && !place->durable && !syncFailed_)
          fail(fmt::format("promise 3: frame {} printed before it was synced", *id));
        printed_.try_emplace(
            *id, Printed{.epoch = epoch_, .written = place.has_value(), .durable = place && place->durable});
      } else if (line.find("its alarms are sent once it can be read") != std::string::npos) {
        // Its frames come later than the ones after them: they leave the order check.
        const auto at = line.find("kelvara.queue.");
        const std::string name = line.substr(at, line.find_first_of(": ", at) - at);
        keptAside_.insert(name);
        keptAsideAtStart_ = true;
        placeOf(0);
        for (const auto& [kept, place] : index_) {
          if (place.file == name) outOfOrder_.insert(kept);
        }
      } else if (line.find("delivered alarms stay on flash") != std::string::npos) {
        // A failed removal: the queue still takes frames, unless the files it could not
        // remove leave it no room (then it relays from memory). No line says it ended.
        trace("logged: " + line);
        removeTroubleLogged_ = true;
      } else if (line.find("alarms are relayed without the queue") != std::string::npos ||
                 line.find("no segment number left") != std::string::npos) {
        trace("logged: " + line);
        troubleLogged_ = true;
      } else if (const auto at = line.find("unreadable bytes in "); at != std::string::npos) {
        skippedReported_.insert(line.substr(at + std::string_view("unreadable bytes in ").size()));
      } else if (line.find("writing works again") != std::string::npos) {
        trace("logged: " + line);
        troubleLogged_ = false;
      } else if (line.find("read but not relayed") != std::string::npos) {
        fail("promise 4: frames were dropped: " + line);
      }
      if (consoleLines_.size() < 20000) consoleLines_.push_back(std::move(line));
    }
  }

  // ---- Repeats ----
  void allowRepeatsAfterCrash(bool powerCut) {
    allowed_.insert(answered_.begin(), answered_.end());
    crashRepeats_ = 0;
    // Marks that a failing file layer would not take are held past the bound.
    boundRepeats_ = !powerCut && !writeFailedSinceRestart_;
    // What a power cut may repeat stays so until it is posted, whatever comes after.
    if (!boundRepeats_) unboundedRepeats_.insert(answered_.begin(), answered_.end());
  }
  void allowRepeatsAfterStop(bool filesFailed) {
    if (filesFailed) return allowRepeatsAfterCrash(false);
    // A file kept unread for a while may hold frames delivered before it became so.
    for (int id : outOfOrder_) {
      if (answered_.count(id)) allowed_.insert(id);
    }
    if (inFlight_) allowed_.insert(*inFlight_);
  }

  // ---- The receiver ----
  Result<Fd> connect() {
    step("connect", true);
    if (chance(odds_.connectFails)) {
      ++events_["connect refused"];
      trace("connect refused");
      return ::fail("connect receiver:20000: Connection refused");
    }
    conn_ = Conn{};
    linkRead_.clear();
    trace("connected");
    // A descriptor of its own, which the relay watches during posts; it is never read.
    return Fd(::eventfd(0, EFD_CLOEXEC));
  }

  // Frames the receiver sends next, into the current connection.
  void sendBurst() {
    if (scripted_) {
      for (const Bytes& f : *scripted_) queueFrame(f);
      scripted_->clear();
      if (!laterBursts_.empty()) {
        scripted_ = std::move(laterBursts_.front());
        laterBursts_.erase(laterBursts_.begin());
        return;
      }
      receiverDone_ = true;
      return;
    }
    // One draw per statement: the order of two in one expression is the compiler's.
    const std::uint64_t draw = rng_();
    const std::uint64_t most = rng_() % 4 == 0 ? 60 : 6;
    const int n = 1 + static_cast<int>(draw % most);
    for (int i = 0; i < n && sent_ < framesToSend_; ++i) {
      if (rng_() % 10 == 0) conn_->pending.push_back(0);  // filler
      if (chance(odds_.badFrame)) {
        ++events_["undecodable frame"];
        queueFrame(badFrame());
        continue;
      }
      const std::size_t size = rng_() % 3 == 0 ? 40 + rng_() % 216 : 64;
      queueFrame(goodFrame(++sent_, size));
    }
    if (sent_ >= framesToSend_) receiverDone_ = true;
  }
  void queueFrame(const Bytes& f) {
    Conn& c = *conn_;
    c.pending.insert(c.pending.end(), f.begin(), f.end());
    if (f.size() >= 40) c.frameEnds.push_back({c.streamOffset + c.pending.size(), frameId(f)});
  }

  Result<std::size_t> readMore(StreamReader& r, Deadline deadline, std::size_t max) {
    step("read", true);
    if (r.begin > 0) {
      std::memmove(r.buffer.data(), r.buffer.data() + r.begin, r.end - r.begin);
      r.end -= r.begin;
      r.begin = 0;
    }
    if (r.end == r.buffer.size()) fail("the relay read on with its buffer full");
    if (max == 0) fail("a read of nothing");
    if (!conn_) fail("a read without a connection");
    Conn& c = *conn_;
    if (c.dropped) {
      trace("link gone");
      if (rng_() % 2 == 0) return 0;
      return ::fail("read: Connection reset by peer");
    }
    if (c.pending.empty() && !calm_) {
      if (receiverDone_) {
        calm_ = true;
      } else if (nextBurstAt_ <= std::max(deadline, now_)) {
        now_ = std::max(now_, nextBurstAt_);
        sendBurst();
        nextBurstAt_ = now_ + std::chrono::milliseconds(rng_() % 4 == 0 ? rng_() % 60000 : rng_() % 3000);
      }
    }
    if (c.pending.empty()) {
      now_ = std::max(now_, deadline);
      return ::fail(std::string(kReadTimedOut));
    }
    const std::size_t space = std::min({r.buffer.size() - r.end, max, readCap_});
    std::size_t n = std::min(space, c.pending.size());
    if (chance(odds_.partialRead)) n = 1 + rng_() % n;
    if (chance(odds_.linkDrop)) {
      ++events_["link drop"];
      c.dropped = true;
      n = rng_() % (n + 1);  // the link drops, maybe inside a frame
    }
    std::copy_n(c.pending.begin(), n, r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end));
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(n));
    r.end += n;
    c.streamOffset += n;
    std::string whole;
    while (!c.frameEnds.empty() && c.frameEnds.front().first <= c.streamOffset) {
      handedWhole_[c.frameEnds.front().second] = epoch_;
      linkRead_.push_back(c.frameEnds.front().second);
      whole += fmt::format(" {}", c.frameEnds.front().second);
      readSinceWait_.push_back(c.frameEnds.front().second);
      c.frameEnds.pop_front();
    }
    now_ += std::chrono::microseconds(50);
    trace(fmt::format("read {} bytes{}{}", n, whole.empty() ? "" : ", whole frames" + whole,
                      c.dropped ? ", then the link drops" : ""));
    if (n == 0) return c.dropped ? Result<std::size_t>(0) : ::fail(std::string(kReadTimedOut));
    return n;
  }

  // ---- The management server ----
  MaybeError upload(const FormData& form, HttpWatch* watch) {
    const std::string& zone = form.at("zoneNm");
    const int id = std::stoi(zone.substr(1));
    ++uploadCalls_;
    step("upload", true);
    now_ += std::chrono::milliseconds(5);
    // While the post waits the receiver's bytes arrive, and the relay reads them.
    for (int reads = static_cast<int>(rng_() % 4); reads > 0 && watch && watch->fds[0] >= 0; --reads) {
      trace("readable during the post");
      watch->onReadable(watch->fds[0]);
    }
    if (now_ < serverDownUntil_) {
      trace(fmt::format("post {}: server away", id));
      return rng_() % 2 ? Error{"HTTP 503 Service Unavailable"} : Error{"Couldn't connect to server"};
    }
    if (chance(odds_.outage)) {
      serverDownUntil_ = now_ + std::chrono::seconds(5 + rng_() % 300);
      ++events_["server outage"];
      trace(fmt::format("post {}: server goes away", id));
      return Error{"Couldn't connect to server"};
    }
    now_ += serverDelay_;
    const double roll = static_cast<double>(rng_() % 100) / 100;
    if (roll < odds_.lateReply) {
      // Slow: it took the post, but no reply within the upload's time.
      now_ += std::chrono::seconds(30);
      received(id);
      allowed_.insert(id);
      lateReplies_.insert(id);
      ++events_["reply too late"];
      trace(fmt::format("post {}: taken, reply too late", id));
      return Error{"Timeout was reached"};
    }
    if (roll < odds_.lateReply + odds_.droppedReply) {
      ++events_["reply dropped"];
      trace(fmt::format("post {}: dropped", id));
      return Error{"Recv failure: Connection reset by peer"};
    }
    if (roll < odds_.lateReply + odds_.droppedReply + odds_.slowReply) now_ += std::chrono::seconds(1 + rng_() % 20);
    received(id);
    trace(fmt::format("post {}: answered", id));
    // The stop or the crash comes while the reply is on its way.
    inFlight_ = id;
    if (onStep) onStep(*this, "answered");
    if (!calm_ && chance(odds_.stop)) stop();
    if (!calm_ && chance(odds_.crash)) crash(rng_() % 2 == 0);
    inFlight_.reset();
    return std::nullopt;
  }

  void received(int id) {
    ++uploads_[id];
    if (answered_.count(id)) {
      if (!allowed_.count(id))
        fail(fmt::format("promise 1: frame {} posted again, neither after a crash nor in flight at a stop", id));
      allowed_.erase(id);
      ++repeats_;
      // Its reply never came: this post repeats it, not a crash.
      if (lateReplies_.erase(id) > 0) return;
      if (unboundedRepeats_.erase(id) > 0) return;
      if (boundRepeats_ && ++crashRepeats_ > repeatBound()) {
        fail(fmt::format("promise 2: {} alarms posted again after a process crash (at most {})", crashRepeats_,
                         repeatBound()));
      }
      return;
    }
    if (!firstOrder_.empty() && id < firstOrder_.back() && !outOfOrder_.count(id)) {
      fail(fmt::format("promise 5: frame {} delivered first after frame {}", id, firstOrder_.back()));
    }
    if (!outOfOrder_.count(id)) firstOrder_.push_back(id);
    answered_.insert(id);
    crashRepeats_ = 0;
    boundRepeats_ = false;
  }

  // After a process crash at most the marks held back are lost: the queue's bound on
  // them, one read's worth, and the post in flight.
  std::size_t repeatBound() const { return heldMarksBound(limits_); }

  void sleepUntil(Deadline until) {
    step("pause", true);
    now_ = std::max(now_, until);
  }

  void changeFaults() {
    if (calm_ || !chance(odds_.fileFault)) return;
    const auto f = static_cast<FileFault>(rng_() % static_cast<int>(FileFault::kCount));
    if (f == FileFault::Unreadable) {
      if (!unreadable_.empty()) {
        trace("segments readable again");
        unreadable_.clear();
      } else if (!disk_->files.empty()) {
        auto it = disk_->files.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng_() % disk_->files.size()));
        unreadable_.insert(it->first);
        ++events_["a segment unreadable"];
        trace(it->first + " unreadable");
      }
      return;
    }
    if (faults_.erase(f)) {
      trace(std::string("ends: ") + faultName(f));
    } else {
      faults_.insert(f);
      ++events_[faultName(f)];
      trace(std::string("begins: ") + faultName(f));
    }
  }

  // Promise 7, at each write: no new segment while the queue holds its bound (files it
  // logged as kept for a later start are not its), and none grown past its size but by
  // marks at that bound.
  void checkBound(const std::string& name, std::span<const std::uint8_t> data) {
    std::size_t held = 0;
    for (const auto& [n, f] : disk_->files) held += keptAside_.count(n) ? 0 : 1;
    auto it = disk_->files.find(name);
    const bool made = it == disk_->files.end();
    if (made && held >= limits_.maxSegments) fail(fmt::format("promise 7: {} made with {} segments held", name, held));
    held += made ? 1 : 0;
    // The newest stays open to the marks when no segment can follow it: those come on
    // top of its size.
    const bool noneCanFollow =
        held >= limits_.maxSegments || name == segment(std::numeric_limits<std::uint64_t>::max());
    std::size_t& extra = marksOnTop_[name];
    if (noneCanFollow) {
      for (const QueueRecord& r : scanQueueFile(data).records)
        extra += r.kind == kQueueMarkRecord ? kQueueMarkBytes : 0;
    }
    const std::size_t size = (made ? 0 : it->second.content.size()) + data.size();
    if (size > std::max(limits_.segmentBytes, kQueueMaxRecord + 4 * kQueueMarkBytes) + extra) {
      fail(fmt::format("promise 7: {} grows to {} bytes, past {} and {} of marks written at the bound", name, size,
                       limits_.segmentBytes, extra));
    }
  }
  std::map<std::string, std::size_t> marksOnTop_;

  friend class SimFiles;
  struct Conn {
    Bytes pending;  // sent by the receiver, not yet read
    std::deque<std::pair<std::size_t, int>> frameEnds;
    std::size_t streamOffset = 0;
    bool dropped = false;
  };
  struct Printed {
    int epoch = 0;
    bool written = false;  // in a queue file when printed
    bool durable = false;  // and synced
  };
  std::map<int, Printed> printed_;
  std::map<int, Place> index_;
  int indexedAt_ = -1;
  std::set<int> outOfOrder_;  // in a file kept for later: delivered after later frames
  std::set<int> cutEpochs_;   // runs that ended with a power cut
  bool syncFailed_ = false;   // a sync has failed since the last restart
  std::set<int> syncFailedRuns_;
  bool writeFailedSinceRestart_ = false;

  std::uint64_t seed_;
  std::size_t readCap_ = 4096;
  StartState startState_ = StartState::Empty;
  std::mt19937_64 rng_;
  Odds odds_;
  QueueLimits limits_;
  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
  ConsoleTap tap_;
  std::deque<std::string> trace_;
  std::vector<std::string> consoleLines_;
  Deadline now_;
  Deadline start_;
  std::size_t steps_ = 0;
  std::size_t maxSteps_ = 0;
  bool failed_ = false;
  int epoch_ = 0;
  bool pendingPowerCut_ = false;

  // Receiver
  std::optional<Conn> conn_;
  std::optional<std::vector<Bytes>> scripted_;
  std::vector<std::vector<Bytes>> laterBursts_;
  int framesToSend_ = 0;
  int sent_ = 0;
  bool receiverDone_ = false;
  Deadline nextBurstAt_;
  std::map<int, int> handedWhole_;         // frame → epoch it was read whole in
  std::vector<int> linkRead_;              // frames read whole on the current link
  std::vector<int> readSinceWait_;         // read whole since the relay last waited
  std::set<int> crashWindow_;              // read whole, the process gone before the next wait
  std::set<int> damagedFrames_;            // in a synced record that was damaged
  std::set<std::string> refusedReads_;     // files a read was refused of since the start
  std::set<std::string> skippedReported_;  // files whose skipped bytes were logged since the start
  std::set<int> refusedAtOnset_;           // only in memory when a write failed while none was logged
  std::set<int> lostInFlight_;             // the one frame only in memory when its run ended
  std::map<int, int> queuedAfterPrint_;    // printed from memory, then queued: the run that queued it
  std::set<int> unsyncedAtCut_;  // queued, unsynced at a cut: never printed, or printed from memory with a sync failed

  // Server
  Deadline serverDownUntil_{};
  Clock::duration serverDelay_{};
  std::optional<int> inFlight_;
  std::set<int> answered_;
  std::map<int, std::size_t> uploads_;
  std::vector<int> firstOrder_;
  std::set<int> allowed_;  // may be posted again
  std::set<int> unboundedRepeats_;
  std::set<int> lateReplies_;  // taken by the server, the reply lost: posted again  // may be posted again after a
                               // power cut or a failing write
  std::size_t repeats_ = 0;
  std::size_t crashRepeats_ = 0;
  bool boundRepeats_ = false;

  // Files
  std::set<FileFault> faults_;
  std::set<std::string> unreadable_;
  std::set<std::string> keptAside_;  // logged as kept for a later start: outside the queue's bound
  bool keptAsideAtStart_ = false;
  bool stopping_ = false;
  bool fileFailedInStop_ = false;
  bool stopThenCut_ = false;
  std::map<std::string, std::size_t> events_;  // faults injected, by kind
  bool troubleLogged_ = false;                 // a failed write: the relay reads only what it posts next
  bool removeTroubleLogged_ = false;           // a failed removal

  // The end
  bool calm_ = false;
  std::atomic<bool> stopWriting_{false};  // the stop's marks are being written (settle)
  bool settling_ = false;
  bool settled_ = false;
  std::size_t settleSteps_ = 0;
  std::size_t uploadCalls_ = 0;
  std::size_t uploadsAtLastRound_ = 0;
};

void World::step(const char* seam, bool relayWaits) {
  if (stopWriting_) return;
  ++steps_;
  // Back at a wait: what was read before has had its chance to reach the queue.
  if (relayWaits) readSinceWait_.clear();
  // What the relay has printed is seen now, not when its batch ends.
  consoleFlush();
  readConsole();
  if (!settling_ && steps_ > maxSteps_) calm_ = true;
  if (onStep) onStep(*this, seam);
  if (calm_) return;
  changeFaults();
  if (chance(odds_.crash)) crash(rng_() % 2 == 0);
  if (relayWaits && chance(odds_.stop)) stop();
}

Result<QueueFileInfo> SimFiles::inspect(const std::string& name) {
  world_.fileCall("inspect");
  return inner_.inspect(name);
}

Result<std::vector<std::string>> SimFiles::list() {
  world_.fileCall("list");
  world_.step("list", false);
  return inner_.list();
}

Result<std::size_t> SimFiles::read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) {
  world_.fileCall("read");
  world_.step("file read", false);
  if (world_.unreadable().count(name)) {
    world_.refusedReads_.insert(name);
    return std::unexpected(Error{"open " + name + ": Permission denied"});
  }
  return inner_.read(name, offset, out);
}

MaybeError SimFiles::append(const std::string& name, std::span<const std::uint8_t> data) {
  world_.fileCall("append");
  world_.step("file write", false);
  world_.checkBound(name, data);
  // Taken before the write, which may leave part of it in the file.
  const std::vector<int> inMemory = world_.troubleLogged_ ? std::vector<int>{} : world_.onlyInMemory();
  MaybeError failed = refuse(name, data);
  if (failed) {
    world_.trace(failed->message);
    world_.writeFailedSinceRestart_ = true;
    world_.fileFailedInStop_ = world_.fileFailedInStop_ || world_.stopping_;
    // What was read before the failure could be known (the failed write's frames among
    // them) cannot be undone: relayed from memory, as without a queue. Once the failure
    // is logged, only the frame posted next is read.
    if (!world_.troubleLogged_) world_.refusedAtOnset_.insert(inMemory.begin(), inMemory.end());
  }
  if (failed) return failed;
  // A write leads with all the marks held back, unless more are held than one write
  // takes (after a spell of failed writes): those go in pieces of four, marks alone, and
  // until the last piece is written a crash may repeat what the others cover.
  const QueueFileScan written = scanQueueFile(data);
  const auto markRecords =
      std::ranges::count_if(written.records, [](const QueueRecord& r) { return r.kind == kQueueMarkRecord; });
  if (markRecords < 4 || markRecords < static_cast<std::ptrdiff_t>(written.records.size())) {
    world_.writeFailedSinceRestart_ = false;
  }
  MaybeError err = inner_.append(name, data);
  for (const QueueRecord& rec : scanQueueFile(data).records) {
    if (err || rec.kind != kQueueFrameRecord || rec.frame.size() < 24) continue;
    const int id = World::frameId(rec.frame);
    if (auto p = world_.printed_.find(id); p != world_.printed_.end() && !p->second.written)
      world_.queuedAfterPrint_.try_emplace(id, world_.epoch_);
  }
  const auto marks = std::ranges::count_if(scanQueueFile(data).records,
                                           [](const QueueRecord& r) { return r.kind == kQueueMarkRecord; });
  world_.trace(fmt::format("write {} bytes to {}{}", data.size(), name,
                           marks > 0 ? fmt::format(" ({} marks)", marks) : std::string()));
  world_.maybeCrash();  // after the write
  return err;
}

MaybeError SimFiles::refuse(const std::string& name, std::span<const std::uint8_t> data) {
  if (!disk_->files.count(name)) {
    if (world_.faulty(FileFault::CreateEacces)) return Error{"open " + name + ": Permission denied"};
    if (world_.faulty(FileFault::CreateEmfile)) return Error{"open " + name + ": Too many open files"};
  }
  if (world_.faulty(FileFault::WriteEio)) return Error{"write " + name + ": Input/output error"};
  if (world_.faulty(FileFault::DiskFull) || world_.faulty(FileFault::ShortWrite)) {
    // Part of it reaches the file before the failure.
    const std::size_t part = world_.rng()() % data.size();
    if (MaybeError err = inner_.append(name, data.first(part))) return err;
    return Error{"write " + name + ": No space left on device"};
  }
  return std::nullopt;
}

MaybeError SimFiles::truncate(const std::string& name, std::uint64_t size) {
  world_.fileCall("truncate");
  world_.step("file truncate", false);
  if (world_.faulty(FileFault::TruncateFails)) {
    world_.trace("truncate " + name + " fails");
    world_.fileFailedInStop_ = world_.fileFailedInStop_ || world_.stopping_;
    return Error{"truncate " + name + ": Input/output error"};
  }
  return inner_.truncate(name, size);
}

MaybeError SimFiles::sync(const std::string& name) {
  world_.fileCall("sync");
  world_.step("file sync", false);
  world_.trace("sync " + name);
  if (world_.faulty(FileFault::SyncFails)) {
    world_.syncFailed_ = true;
    world_.syncFailedRuns_.insert(world_.epoch_);
    world_.fileFailedInStop_ = world_.fileFailedInStop_ || world_.stopping_;
    return Error{"sync " + name + ": Input/output error"};
  }
  return inner_.sync(name);
}

MaybeError SimFiles::syncDir() {
  world_.fileCall("syncDir");
  world_.step("directory sync", false);
  if (world_.faulty(FileFault::SyncFails)) {
    world_.syncFailed_ = true;
    world_.syncFailedRuns_.insert(world_.epoch_);
    world_.fileFailedInStop_ = world_.fileFailedInStop_ || world_.stopping_;
    return Error{"sync .: Input/output error"};
  }
  return inner_.syncDir();
}

MaybeError SimFiles::remove(const std::string& name) {
  world_.fileCall("remove");
  world_.step("file remove", false);
  world_.trace("remove " + name);
  if (world_.faulty(FileFault::RemoveFails)) {
    world_.trace("remove " + name + " fails");
    world_.fileFailedInStop_ = world_.fileFailedInStop_ || world_.stopping_;
    return Error{"remove " + name + ": Input/output error"};
  }
  return inner_.remove(name);
}

std::uint64_t envNumber(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : otherwise;
}

TEST(RelaySimulation, FixedSeedsKeepEveryPromise) {
  const auto began = std::chrono::steady_clock::now();
  Coverage coverage;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    World world(seed, Odds{});
    EXPECT_TRUE(world.run()) << "seed " << seed;
    world.addTo(coverage);
  }
  coverage.print(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

TEST(RelaySimulation, SeedsFromTheEnvironment) {
  const std::uint64_t seconds = envNumber("KELVARA_SIM_SECONDS", 0);
  if (seconds == 0) GTEST_SKIP() << "KELVARA_SIM_SECONDS not set (scripts/simulate sets it)";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t seed = envNumber("KELVARA_SIM_SEED", 1000);
  const auto began = std::chrono::steady_clock::now();
  Coverage coverage;
  for (; std::chrono::steady_clock::now() < until; ++seed) {
    World world(seed, Odds{});
    const bool clean = world.run();
    world.addTo(coverage);
    ASSERT_TRUE(clean) << "seed " << seed;
  }
  coverage.print(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  std::fprintf(stderr, "seeds run clean up to seed %llu\n", static_cast<unsigned long long>(seed - 1));
}

}  // namespace

namespace {

// Nothing at random: the tests below make their own events.
constexpr Odds kScripted{.crash = 0,
                         .stop = 0,
                         .fileFault = 0,
                         .linkDrop = 0,
                         .partialRead = 0,
                         .connectFails = 0,
                         .outage = 0,
                         .badFrame = 0,
                         .lateReply = 0,
                         .droppedReply = 0,
                         .slowReply = 0};

std::vector<Bytes> framesNumbered(int from, int to) {
  std::vector<Bytes> out;
  for (int id = from; id <= to; ++id) out.push_back(goodFrame(id, 64));
  return out;
}

TEST(RelaySimulation, AStopWhileABacklogDrainsRepeatsAtMostThePostInFlight) {
  // 400 alarms queued in an outage; the server comes back answering slowly; the stop
  // comes after 133 answers, once while a post waits for its reply and once between
  // posts. The marks of what was answered reach the medium before the process ends.
  for (const bool duringPost : {true, false}) {
    SCOPED_TRACE(duringPost ? "stop while the reply is on its way" : "stop between posts");
    World world(7, kScripted);
    world.limits() = QueueLimits{.segmentBytes = 4096, .maxSegments = 16};
    world.sendFrames(framesNumbered(1, 400));
    world.serverDownFor(std::chrono::seconds(120));
    world.serverSlowBy(std::chrono::seconds(2));
    bool stopped = false;
    world.onStep = [&](World& w, const char* seam) {
      if (stopped || w.answered() < 133) return;
      if (duringPost ? std::string_view(seam) == "answered" : std::string_view(seam) == "upload") {
        stopped = true;
        w.stop();
      }
    };
    ASSERT_TRUE(world.run());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(world.answered(), 400u);
    EXPECT_EQ(world.repeats(), duringPost ? 1u : 0u);
  }
}

TEST(RelaySimulation, AFrameQueuedAfterItWasRelayedFromMemoryMayGoWithAPowerCutWhenItsSyncFailed) {
  // Writes fail, so frame 2 (read after the failure was logged) is relayed from memory
  // while the server is away; then the queue takes it but cannot sync it (logged), and
  // the power goes. Promise 3 lets the cut take it; a check that still counted it as
  // only in memory would blame the relay for losing it.
  World world(5, kScripted);
  world.sendFrames(framesNumbered(1, 1));
  world.sendLater(framesNumbered(2, 2));
  world.fileFault(FileFault::WriteEio, true);
  int stage = 0;
  int uploads = 0;
  world.onStep = [&](World& w, const char* seam) {
    const std::string_view at(seam);
    if (stage == 0 && w.answered() == 1) {
      w.serverDownFor(std::chrono::minutes(5));
      stage = 1;
    } else if (stage == 1 && at == "upload") {
      stage = 2;  // frame 2, refused by the queue, posted from memory
    } else if (stage == 2 && at == "pause") {
      // Its post has failed: the queue takes it at the next try, unsynced.
      w.fileFault(FileFault::WriteEio, false);
      w.fileFault(FileFault::SyncFails, true);
      stage = 3;
    } else if (stage == 3 && at == "upload" && ++uploads == 2) {
      // Posted from the queue now: the frame is in a file, not on flash.
      stage = 4;
      w.crash(true);
    }
  };
  ASSERT_TRUE(world.run());
  EXPECT_EQ(stage, 4);
  EXPECT_EQ(world.firstDeliveries(), std::vector<int>{1});  // the cut took frame 2
}

TEST(RelaySimulation, FramesReadAfterAnUndecodableOneAreKeptWhenTheQueueIsFull) {
  // A queue of two 600-byte segments takes 12 frames (a frame is read only while the
  // largest record fits); the rest stay in the socket and go with the link the bad frame
  // ends. Every decodable frame read is still posted, in order.
  World world(3, kScripted);
  world.limits() = QueueLimits{.segmentBytes = 600, .maxSegments = 2};
  std::vector<Bytes> frames = framesNumbered(1, 2);
  frames.push_back(badFrame());
  for (Bytes& f : framesNumbered(3, 19)) frames.push_back(std::move(f));
  world.sendFrames(frames);
  world.serverDownFor(std::chrono::seconds(30));
  ASSERT_TRUE(world.run());
  std::vector<int> expected;
  for (int id = 1; id <= 12; ++id) expected.push_back(id);
  EXPECT_EQ(world.firstDeliveries(), expected);
  EXPECT_EQ(world.repeats(), 0u);
}

}  // namespace
