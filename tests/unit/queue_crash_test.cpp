// The crash-state explorer. Scripted workloads drive the real AlarmQueue as the
// receiver link does, over a file layer that records every operation. Then, at every
// point of that record, each state the medium may hold after a power cut there is
// rebuilt, the real recovery runs on it, and the promises of docs/promises.md are
// checked, each failure naming its number: every alarm whose "Received data" line was
// printed (appended, then a sync that returned true) and that the server had not
// answered comes back (3); in the state a dying process leaves, every frame taken too (4)
// and at most the held marks and the post in flight repeated (2); after a stop, even
// with the power cut right after it, nothing repeated (1); in the receiver's order (5);
// nothing made up (6); no segment made past the bound (7).
//
// KELVARA_EXPLORE_SIZE=N (scripts/explore) makes every workload N times longer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "queue.hpp"
#include "support/memory_queue_files.hpp"

namespace {
using testing_support::Bytes;
using testing_support::Disk;
using testing_support::FileOp;
using testing_support::InjectedFaults;
using testing_support::MemoryFiles;
using testing_support::RecordingFiles;

// ---- Frames that tell themselves apart ----

std::size_t frameSize(int id) { return static_cast<std::size_t>(id % 5 == 0 ? 64 : 9 + (id * 37) % 200); }

std::uint8_t frameByte(int id, std::size_t i) {
  return i == 0 ? static_cast<std::uint8_t>(frameSize(id)) : static_cast<std::uint8_t>(id >> (8 * ((i - 1) % 4)));
}

Bytes frame(int id) {
  Bytes f(frameSize(id), 0);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = frameByte(id, i);
  return f;
}

// The id of a frame made by frame(), or nothing if these bytes are not one.
std::optional<int> frameId(const Bytes& f) {
  if (f.size() < 5) return std::nullopt;
  const int id = f[1] | (f[2] << 8) | (f[3] << 16) | (f[4] << 24);
  if (id < 0 || f.size() != frameSize(id)) return std::nullopt;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != frameByte(id, i)) return std::nullopt;
  }
  return id;
}

// Standard output (the queue's log lines) goes nowhere while one lives: hundreds of
// thousands of recoveries log what they find.
class Quiet {
 public:
  Quiet() : saved_(::dup(1)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

// ---- The workload: the link's use of the queue, and what it has promised ----

// What a power cut between one recorded operation and the next must not break.
struct Promise {
  std::set<int> mustSurvive;  // shown and not answered at some moment in that span
  std::size_t answered = 0;   // the first so many of Relay::answeredAt() by the end of that span
  std::set<int> taken;        // appended and not answered: a process that dies keeps them
  // Answered when a stop's write and sync of the marks returned true; the next run may
  // answer more before it writes anything, which promise 2 covers.
  std::optional<std::size_t> answeredAtStop;
};

class Relay {
 public:
  Relay(std::string name, QueueLimits limits) : name_(std::move(name)), limits_(limits) { promises_.emplace_back(); }

  // A start of the agent: recovery, as the agent runs it.
  void start() {
    ++events_["start"];
    if (!faults_->unreadable.empty()) ++events_["file unreadable"];
    queue_ = std::make_unique<AlarmQueue>(std::make_unique<RecordingFiles>(disk_, log_, faults_), limits_);
    unshown_.clear();  // an earlier run's unsynced frames were never shown
    keptAside_.insert(faults_->unreadable.begin(), faults_->unreadable.end());
    queue_->recover();
    settle();
  }
  // A stop, through the call the agent's stop makes: the marks held back are written and
  // synced with everything appended. Then the process ends.
  void stop() {
    ++events_["stop"];
    const bool ok = queue_->writeMarksDurably();
    settle();
    // A failure there is logged, and its repeats are excused (promise 1).
    if (ok) promises_.back().answeredAtStop = answeredAt_.size();
    queue_.reset();
    unshown_.clear();
    taken_.clear();
  }
  // The process ends without a word (a crash or a kill).
  void kill() {
    ++events_["process crash"];
    queue_.reset();
    unshown_.clear();
    taken_.clear();
  }

  // One read of `n` new frames from the receiver: one append, then a sync, after which
  // their lines are printed. What the queue cannot take is relayed from memory.
  // Frames the queue had no room for stay with the receiver (the link leaves them in the
  // socket) and come first in the next read; frames a failed write refused are relayed
  // from memory, with the failure logged.
  void read(int n) {
    if (!queue_->hasRoom()) return;  // the link stops reading; TCP holds the receiver back
    std::vector<int> ids = socket_;
    for (int i = 0; i < n; ++i) ids.push_back(nextId_++);
    socket_.clear();
    std::vector<Bytes> frames;
    for (int id : ids) frames.push_back(frame(id));
    std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
    const InjectedFaults before = *faults_;
    const std::size_t taken = queue_->append(spans);
    settle();
    const bool injected = before.createFails != faults_->createFails || before.writeFails != faults_->writeFails;
    if (taken < spans.size() && queue_->hasRoom() && !injected && driverFailure_.empty()) {
      // The link would relay the rest from memory with no failure logged.
      driverFailure_ = fmt::format(
          "promise 4: append took {} of {} frames with no failure while hasRoom() stayed true "
          "(op {})",
          taken, spans.size(), log_->size());
    }
    for (int id : ids) attempted_.insert(id);
    for (std::size_t i = 0; i < taken; ++i) {
      unshown_.push_back(ids[i]);
      taken_.insert(ids[i]);
      freshTaken_.push_back(ids[i]);
    }
    if (!injected) socket_.assign(ids.begin() + static_cast<std::ptrdiff_t>(taken), ids.end());
    note();
    syncAndShow();
  }

  // Up to `n` posts of the oldest queued alarm; `answered` says whether the server
  // replies. A post is made only once the queue is durable.
  void post(int n, bool answered = true) {
    for (int i = 0; i < n; ++i) {
      std::optional<Bytes> f = queue_->front();
      settle();
      if (!f) return;
      if (!queue_->durable()) syncAndShow();
      if (!answered) return;
      if (auto id = frameId(*f)) {
        mustSurvive_.erase(*id);
        taken_.erase(*id);
        markAnswered(*id);
      }
      note();
      queue_->pop();
      settle();
    }
  }
  void drain() { post(1 << 30); }
  // The link is about to wait for the receiver: the held marks go to the file first.
  void idle() {
    queue_->writeMarks();
    settle();
  }

  // ---- Files an earlier run (or an older writer) left, all synced: a start state ----
  // A frame record of sequence number `seq` in `file`; a frame not `delivered` was
  // shown by that run and must come.
  void presetFrame(const std::string& file, std::uint64_t seq, bool delivered = false) {
    const int id = nextId_++;
    encodeQueueRecord(initial_[file], kQueueFrameRecord, seq, frame(id));
    attempted_.insert(id);
    if (delivered) {
      markAnswered(id);
    } else {
      mustSurvive_.insert(id);
      fresh_.push_back(id);
    }
  }
  void presetMark(const std::string& file, std::uint64_t floor, std::uint64_t through) {
    encodeQueueMark(initial_[file], floor, through);
  }
  // An older writer's mark: kind 3 starts a range after `seq`, kind 2 extends it to `seq`.
  void presetOldMark(const std::string& file, std::uint8_t kind, std::uint64_t seq) {
    encodeQueueRecord(initial_[file], kind, seq);
  }
  std::size_t presetSize(const std::string& file) { return initial_[file].size(); }
  // The files go on the medium as an orderly stop left them: what was delivered before
  // must not come again, even after a power cut.
  void presetDone() {
    for (const auto& [name, content] : initial_) {
      disk_->files[name] = Disk::File{.content = content, .durableSize = content.size(), .durableEntry = true};
    }
    note();
    promises_.back().answeredAtStop = answeredAt_.size();
  }
  const std::map<std::string, Bytes>& initial() const { return initial_; }

  InjectedFaults& faults() { return *faults_; }
  // What the workload did and the faults it injected, by kind.
  std::string events() const {
    std::map<std::string, int> all = events_;
    for (const auto& [what, n] : faults_->injected) all[what] += n;
    std::string out;
    for (const auto& [what, n] : all) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", what, n);
    return out;
  }
  // The oldest segment file there is now.
  std::string oldestSegment() const { return disk_->files.empty() ? "" : disk_->files.begin()->first; }

  const std::string& name() const { return name_; }
  const QueueLimits& limits() const { return limits_; }
  const std::vector<FileOp>& log() const { return *log_; }
  // promises()[p] holds after the first p operations.
  const std::vector<Promise>& promises() const { return promises_; }
  const std::set<int>& attempted() const { return attempted_; }
  const std::string& driverFailure() const { return driverFailure_; }
  // Whether `id` was among the first `n` alarms answered.
  bool answeredBy(int id, std::size_t n) const {
    auto it = answeredAt_.find(id);
    return it != answeredAt_.end() && it->second < n;
  }
  // Files made unreadable at some time: the queue keeps them aside, outside its bound.
  const std::set<std::string>& keptAside() const { return keptAside_; }

 private:
  void markAnswered(int id) { answeredAt_.try_emplace(id, answeredAt_.size()); }
  void syncAndShow() {
    const bool synced = queue_->sync();
    settle();
    if (synced) {
      for (int id : unshown_) mustSurvive_.insert(id);
      fresh_.insert(fresh_.end(), unshown_.begin(), unshown_.end());
      unshown_.clear();
      note();
    }
  }
  // The promise may have grown: the span since the last operation must keep it too.
  void note() {
    Promise& now = promises_.back();
    // What is new since the last note: each span's promise only grows.
    now.mustSurvive.insert(fresh_.begin(), fresh_.end());
    now.taken.insert(freshTaken_.begin(), freshTaken_.end());
    fresh_.clear();
    freshTaken_.clear();
    now.answered = answeredAt_.size();
  }
  // Operations issued by the last call: each starts a span of its own.
  void settle() {
    note();
    while (promises_.size() <= log_->size()) {
      promises_.push_back({.mustSurvive = mustSurvive_,
                           .answered = answeredAt_.size(),
                           .taken = taken_,
                           .answeredAtStop = std::nullopt});
    }
  }

  std::string name_;
  QueueLimits limits_;
  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
  std::shared_ptr<std::vector<FileOp>> log_ = std::make_shared<std::vector<FileOp>>();
  std::shared_ptr<InjectedFaults> faults_ = std::make_shared<InjectedFaults>();
  std::unique_ptr<AlarmQueue> queue_;
  int nextId_ = 1;
  std::set<int> attempted_;
  std::vector<int> unshown_;  // taken, not yet covered by a sync
  std::set<int> taken_;       // taken by the queue in this run, not answered
  std::vector<int> socket_;   // read by the link and left in the socket: no room
  std::set<int> mustSurvive_;
  std::map<int, std::size_t> answeredAt_;  // each answered alarm and how many were before it
  std::vector<int> fresh_;                 // shown since the last note
  std::vector<int> freshTaken_;            // taken since the last note
  std::vector<Promise> promises_;
  std::string driverFailure_;
  std::set<std::string> keptAside_;
  std::map<std::string, Bytes> initial_;
  std::map<std::string, int> events_;
};

// ---- What a power cut may leave ----

// A file as the record has made it, and how much of it is surely on the medium.
struct ModelFile {
  Bytes content;
  std::size_t durable = 0;        // synced prefix
  bool durableEntry = false;      // its directory entry has been synced
  std::vector<std::size_t> cuts;  // sizes a cut may leave past `durable`: record ends and mid-records
};

struct Model {
  std::map<std::string, ModelFile> files;
  std::map<std::string, ModelFile> removed;  // removed since the last directory sync

  void apply(const FileOp& op) {
    switch (op.kind) {
      case FileOp::Kind::Append: {
        ModelFile& f = files[op.name];
        std::size_t at = 0;
        while (at + kQueueRecordHeader <= op.data.size()) {
          const std::size_t size = kQueueRecordHeader + (op.data[at + 4] | (op.data[at + 5] << 8));
          f.cuts.push_back(f.content.size() + at + size / 2);
          if (at + size > op.data.size()) break;
          f.cuts.push_back(f.content.size() + at + size);
          at += size;
        }
        f.cuts.push_back(f.content.size() + op.data.size());
        f.content.insert(f.content.end(), op.data.begin(), op.data.end());
        break;
      }
      case FileOp::Kind::Truncate: {
        ModelFile& f = files[op.name];
        f.content.resize(static_cast<std::size_t>(op.size));
        f.durable = std::min(f.durable, f.content.size());
        std::erase_if(f.cuts, [&](std::size_t c) { return c > f.content.size(); });
        break;
      }
      case FileOp::Kind::Sync: {
        ModelFile& f = files[op.name];
        f.durable = f.content.size();
        f.cuts.clear();
        break;
      }
      case FileOp::Kind::SyncDir:
        for (auto& [name, f] : files) f.durableEntry = true;
        removed.clear();
        break;
      case FileOp::Kind::Remove: {
        auto it = files.find(op.name);
        if (it == files.end()) break;
        if (it->second.durableEntry) removed[op.name] = it->second;
        files.erase(it);
        break;
      }
    }
  }
};

// One file's fate in a power cut: absent, or its first `size` bytes (the part past the
// synced prefix read back as zeros, if `zeros`).
struct Fate {
  bool present = true;
  std::size_t size = 0;
  bool zeros = false;
};

// A file's possible fates, what the running system saw first and the worst last.
std::vector<Fate> fatesOf(const ModelFile& f, bool wasRemoved) {
  std::vector<Fate> out;
  if (wasRemoved) out.push_back({.present = false});
  out.push_back({.size = f.content.size()});
  std::set<std::size_t> sizes(f.cuts.begin(), f.cuts.end());
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    if (*it > f.durable && *it < f.content.size()) out.push_back({.size = *it});
  }
  if (f.content.size() > f.durable) {
    out.push_back({.size = f.content.size(), .zeros = true});
    out.push_back({.size = f.durable});
  }
  if (!f.durableEntry && !wasRemoved) out.push_back({.present = false});
  return out;
}

// ---- The search ----

std::string segment(std::uint64_t number) { return fmt::format("kelvara.queue.{:010}", number); }

struct Outcome {
  std::uint64_t states = 0;
  std::size_t points = 0;
  std::uint64_t damaged = 0;  // of the states, those with synced bytes damaged
  std::string failure;        // empty if every state kept the promise
};

// Per-file fates are combined in full while there are at most this many
// combinations; beyond, each file's fates are tried with every other file as the
// running system saw it and again with every other file at its worst, plus those two.
constexpr std::size_t kFullProductCap = 256;

class Explorer {
 public:
  explicit Explorer(const Relay& relay) : relay_(relay) {}

  Outcome run() {
    Outcome out;
    Model model;
    for (const auto& [name, content] : relay_.initial()) {
      model.files[name] = ModelFile{.content = content, .durable = content.size(), .durableEntry = true, .cuts = {}};
    }
    if (!relay_.driverFailure().empty()) {
      out.failure = relay_.driverFailure();
      return out;
    }
    for (std::size_t p = 0; p <= relay_.log().size(); ++p) {
      if (p > 0) {
        out.failure = checkBound(model, relay_.log()[p - 1], p);
        if (!out.failure.empty()) return out;
        model.apply(relay_.log()[p - 1]);
      }
      ++out.points;
      if (!explorePoint(model, p, out)) break;
    }
    return out;
  }

 private:
  struct Entry {
    std::string name;
    const ModelFile* file;
    std::vector<Fate> fates;
  };

  // Promise 7, at each write: no new segment while the queue holds its bound, and none
  // grown past its size but by marks at that bound.
  std::string checkBound(const Model& model, const FileOp& op, std::size_t p) const {
    if (op.kind != FileOp::Kind::Append) return "";
    const QueueLimits& limits = relay_.limits();
    const auto heldBefore = static_cast<std::size_t>(
        std::ranges::count_if(model.files, [&](const auto& f) { return !relay_.keptAside().count(f.first); }));
    auto it = model.files.find(op.name);
    const bool made = it == model.files.end();
    if (made && heldBefore >= limits.maxSegments) {
      return fmt::format("{}: operation {}: promise 7: {} made with {} segments held", relay_.name(), p, op.name,
                         heldBefore);
    }
    const std::size_t held = heldBefore + (made ? 1 : 0);
    // The newest stays open to the marks when no segment can follow it: those come on
    // top of its size.
    const bool noneCanFollow =
        held >= limits.maxSegments || op.name == segment(std::numeric_limits<std::uint64_t>::max());
    std::size_t& extra = marksOnTop_[op.name];
    if (noneCanFollow) {
      for (const QueueRecord& r : scanQueueFile(op.data).records)
        extra += r.kind == kQueueMarkRecord ? kQueueMarkBytes : 0;
    }
    const std::size_t size = (made ? 0 : it->second.content.size()) + op.data.size();
    if (size <= limits.segmentBytes + extra) return "";
    return fmt::format(
        "{}: operation {}: promise 7: {} grows to {} bytes, past {} and {} of marks written at the bound",
        relay_.name(), p, op.name, size, limits.segmentBytes, extra);
  }
  mutable std::map<std::string, std::size_t> marksOnTop_;

  bool explorePoint(const Model& model, std::size_t p, Outcome& out) {
    std::vector<Entry> entries;
    for (const auto& [name, f] : model.files) entries.push_back({name, &f, fatesOf(f, false)});
    for (const auto& [name, f] : model.removed) entries.push_back({name, &f, fatesOf(f, true)});
    std::size_t product = 1;
    for (const Entry& e : entries) product = std::min(product * e.fates.size(), kFullProductCap + 1);

    std::vector<std::size_t> choice(entries.size(), 0);
    auto check = [&] {
      ++out.states;
      std::string failure = recoverAndCheck(entries, choice, p);
      if (failure.empty()) return true;
      out.failure = failure;
      return false;
    };
    // Synced bytes damaged, in the state the running system saw: a byte flipped, or a
    // region inside a record torn. At the start every record of a small queue; later
    // one record of one file, a different one at each point.
    std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> records;  // entry, offset, size
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ModelFile& f = *entries[i].file;
      if (!entries[i].fates[0].present) continue;
      for (std::size_t at = 0; at + kQueueRecordHeader <= f.durable;) {
        const std::size_t size = kQueueRecordHeader + (f.content[at + 4] | (f.content[at + 5] << 8));
        if (at + size > f.durable) break;
        records.push_back({i, {at, size}});
        at += size;
      }
    }
    constexpr std::size_t kDamageAllAtStart = 64;
    std::vector<std::size_t> chosen;
    if (p == 0 && records.size() <= kDamageAllAtStart) {
      for (std::size_t k = 0; k < records.size(); ++k) chosen.push_back(k);
    } else if (!records.empty()) {
      chosen.push_back((p * 7919) % records.size());
    }
    for (std::size_t k : chosen) {
      const auto& [i, where] = records[k];
      const auto [at, size] = where;
      for (const bool torn : {false, true}) {
        ++out.states;
        ++out.damaged;
        const Damage damage{.file = entries[i].name,
                            .offset = torn ? at + 3 : at + size / 2,
                            .length = torn ? size - 5 : 1,
                            .record = at,
                            .recordSize = size};
        std::string failure = recoverAndCheck(entries, choice, p, &damage);
        if (!failure.empty()) {
          out.failure = failure;
          return false;
        }
      }
    }
    if (product <= kFullProductCap) {
      for (;;) {
        if (!check()) return false;
        std::size_t i = 0;
        for (; i < choice.size(); ++i) {
          if (++choice[i] < entries[i].fates.size()) break;
          choice[i] = 0;
        }
        if (i == choice.size()) return true;
      }
    }
    for (const bool othersWorst : {false, true}) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t k = 0; k < entries.size(); ++k) choice[k] = othersWorst ? entries[k].fates.size() - 1 : 0;
        const std::size_t base = choice[i];
        for (std::size_t fate = 0; fate < entries[i].fates.size(); ++fate) {
          if (fate == base && i > 0) continue;  // that state was checked with the first file
          choice[i] = fate;
          if (!check()) return false;
        }
      }
    }
    return true;
  }

  // Synced bytes damaged: [offset, offset + length) of the record at `record`.
  struct Damage {
    std::string file;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t record = 0;
    std::size_t recordSize = 0;
  };

  // What a damaged record may cost (docs/promises.md): its frame lost, or what its mark
  // covered posted again. An older writer's marks depend on the ones before them: a
  // damaged one may repeat any frame up to its number, and since recovery cannot tell
  // what the damaged bytes were, the first older mark after any damage may repeat any
  // frame up to its own number.
  struct Allowance {
    std::set<int> lost;
    std::set<int> repeated;
  };
  Allowance allowanceOf(const std::vector<Entry>& entries, const Damage& d) const {
    Allowance a;
    std::uint64_t floor = 0;
    std::uint64_t through = 0;
    bool nextOlderSeen = false;
    bool after = false;
    for (const Entry& e : entries) {
      const std::span<const std::uint8_t> content(e.file->content);
      for (std::size_t at = 0; at < content.size();) {
        const QueueScanStep step = scanQueueRecord(content, at);
        if (!step.record) break;
        const std::size_t start = at + step.skipped;
        at = step.next;
        const QueueRecord& rec = *step.record;
        if (e.name == d.file && start == d.record) {
          after = true;
          if (rec.kind == kQueueFrameRecord) {
            if (auto id = frameId(Bytes(rec.frame.begin(), rec.frame.end()))) a.lost.insert(*id);
          } else {
            floor = rec.kind == kQueueMarkRecord ? rec.floor : 0;
            through = rec.seq;
          }
        } else if (after && !nextOlderSeen && rec.kind == kQueueDeliveredRecord) {
          nextOlderSeen = true;
          through = std::max(through, rec.seq);
        }
      }
    }
    for (const Entry& e : entries) {
      for (const QueueRecord& r : scanQueueFile(e.file->content).records) {
        if (r.kind != kQueueFrameRecord || r.seq <= floor || r.seq > through) continue;
        if (auto id = frameId(Bytes(r.frame.begin(), r.frame.end()))) a.repeated.insert(*id);
      }
    }
    return a;
  }

  std::string recoverAndCheck(const std::vector<Entry>& entries, const std::vector<std::size_t>& choice, std::size_t p,
                              const Damage* damage = nullptr) {
    auto disk = std::make_shared<Disk>();
    bool asSeen = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Fate& fate = entries[i].fates[choice[i]];
      asSeen = asSeen && choice[i] == 0;
      if (!fate.present) continue;
      Disk::File& f = disk->files[entries[i].name];
      const Bytes& content = entries[i].file->content;
      f.content.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(fate.size));
      if (fate.zeros)
        std::fill(f.content.begin() + static_cast<std::ptrdiff_t>(entries[i].file->durable), f.content.end(), 0);
      if (damage && damage->file == entries[i].name) {
        for (std::size_t at = damage->offset; at < damage->offset + damage->length; ++at) {
          f.content[at] = damage->length == 1 ? static_cast<std::uint8_t>(f.content[at] ^ 0x40) : 0;
        }
      }
      f.durableSize = f.content.size();
      f.durableEntry = true;
    }
    const Allowance allowance = damage ? allowanceOf(entries, *damage) : Allowance{};
    AlarmQueue q(std::make_unique<MemoryFiles>(disk), relay_.limits());
    q.recover();
    std::vector<int> got;
    std::string failure;
    while (auto f = q.front()) {
      std::optional<int> id = frameId(*f);
      if (!id || !relay_.attempted().count(*id)) {
        failure = "promise 6: a frame that was never appended came back";
        break;
      }
      if (!got.empty() && *id <= got.back()) {
        failure = fmt::format("promise 5: alarm {} came back after alarm {}", *id, got.back());
        break;
      }
      got.push_back(*id);
      q.pop();
    }
    const Promise& promise = relay_.promises()[p];
    if (failure.empty()) {
      for (int id : promise.mustSurvive) {
        if (!std::binary_search(got.begin(), got.end(), id) && !allowance.lost.count(id)) {
          failure = fmt::format("promise 3: alarm {} was shown and not answered, and is lost", id);
          break;
        }
      }
    }
    if (failure.empty() && asSeen) {
      for (int id : promise.taken) {
        if (!std::binary_search(got.begin(), got.end(), id) && !allowance.lost.count(id)) {
          failure = fmt::format("promise 4: alarm {} was taken and not answered, and a process crash loses it", id);
          break;
        }
      }
    }
    const auto repeats = static_cast<std::size_t>(std::ranges::count_if(
        got, [&](int id) { return relay_.answeredBy(id, promise.answered) && !allowance.repeated.count(id); }));
    if (failure.empty() && promise.answeredAtStop) {
      // The stop synced its marks: not even a power cut right after it repeats one.
      const auto stopRepeats = std::ranges::count_if(
          got, [&](int id) { return relay_.answeredBy(id, *promise.answeredAtStop) && !allowance.repeated.count(id); });
      if (stopRepeats > 0) {
        failure = fmt::format("promise 1: {} answered alarms would be posted again after a stop{}", stopRepeats,
                              asSeen ? "" : " and a power cut");
      }
    }
    if (failure.empty() && asSeen && repeats > relay_.limits().maxHeldMarks + 1) {
      // A process that dies repeats at most the marks held back and the post in flight.
      failure = fmt::format("promise 2: {} answered alarms would be posted again after a process crash (at most {})",
                            repeats, relay_.limits().maxHeldMarks + 1);
    }
    if (failure.empty()) return "";
    std::string state;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Fate& fate = entries[i].fates[choice[i]];
      state += fmt::format(
          "\n  {}: {} ({} bytes, {} synced{})", entries[i].name,
          fate.present ? fmt::format("{} bytes{}", fate.size, fate.zeros ? ", tail zeros" : "") : std::string("absent"),
          entries[i].file->content.size(), entries[i].file->durable,
          entries[i].file->durableEntry ? "" : ", entry not synced");
    }
    if (damage) {
      state += fmt::format("\n  damaged: {} bytes at {} of {}, in the record at {} ({} bytes)", damage->length,
                           damage->offset, damage->file, damage->record, damage->recordSize);
    }
    return fmt::format("{}: after operation {} of {}: {}; files:{}", relay_.name(), p, relay_.log().size(), failure,
                       state);
  }

  const Relay& relay_;
};

// ---- The workloads ----

int sizeFactor() {
  const char* v = std::getenv("KELVARA_EXPLORE_SIZE");
  const long n = v ? std::strtol(v, nullptr, 10) : 1;
  return static_cast<int>(std::clamp(n, 1L, 1000L));
}

// Reads ahead in an outage while the oldest post fails, then drains with reads
// between posts; segments roll over and delivered ones go; a stop and a restart.
void outageAndDrain(Relay& r, int size) {
  r.start();
  r.read(3);
  r.post(1);
  for (int i = 0; i < 6 * size; ++i) {
    r.post(1, false);
    r.read(1 + i % 4);
  }
  for (int i = 0; i < 4 * size; ++i) {
    r.post(3);
    r.read(2);
  }
  r.idle();
  r.stop();
  r.start();
  r.read(2);
  r.post(5);
  r.read(4);
  r.drain();
  r.kill();
}

// A segment that cannot be read for a whole run in which many alarms come and go,
// then can be read again: its alarms must still come.
void unreadableSegment(Relay& r, int size) {
  r.start();
  r.read(3);
  r.stop();
  r.faults().unreadable.insert(r.oldestSegment());
  r.start();
  for (int i = 0; i < 10 * size; ++i) {
    r.read(4);
    r.post(4);
  }
  r.stop();
  r.faults().unreadable.clear();
  r.start();
  r.drain();
  r.kill();
}

// A new segment that could not be created (EACCES, EMFILE) while a sync happens, then
// created: its directory entry must still be synced.
void failedCreate(Relay& r, int size) {
  r.start();
  r.read(3);
  r.stop();
  for (int i = 0; i < size; ++i) {
    r.start();
    r.faults().createFails = 1;
    r.read(2);
    r.post(1);
    r.read(3);
    r.post(1);
    r.stop();
  }
  r.start();
  r.drain();
  r.kill();
}

// Writes cut short by a full disk and syncs that fail, between good ones. A failed
// directory sync is owed still: the next sync that says yes has made the new file's name
// durable too.
void failingWritesAndSyncs(Relay& r, int size) {
  r.start();
  for (int i = 0; i < 3 * size; ++i) {
    r.read(3);
    r.faults().writeFails = 1;
    r.read(4);
    r.post(2);
    // Cut short, and the part written cannot be cut off: it stays in the file.
    r.faults().writeFails = 1;
    r.faults().truncateFails = 1;
    r.read(3);
    r.read(2);
    r.post(1);
    r.faults().syncFails = 1;
    r.faults().syncDirFails = 1;  // at the next new segment's sync, wherever it comes
    r.read(2);
    r.read(1);
    r.post(2);
  }
  r.drain();
  r.kill();
}

// Removals of delivered segments fail for a while: the files stay and fill the bound,
// and the queue takes frames again once a removal works.
void failingRemoves(Relay& r, int size) {
  r.start();
  r.faults().removeFails = 4 * size;
  for (int i = 0; i < 2 * size; ++i) {
    r.read(3);
    r.post(3);
  }
  r.faults().removeFails = 0;
  r.read(2);
  r.drain();
  r.kill();
}

// A long backlog, up to the queue's bound, drained with no new frames: marks must reach
// the file as it drains.
void backlogDrain(Relay& r, int size) {
  r.start();
  r.read(1);
  for (int i = 0; i < 4 * size; ++i) {
    r.post(1, false);
    r.read(60);
  }
  r.drain();
  r.kill();
}

// Segments that fill to within a frame and its marks of their limit.
void tightSegments(Relay& r, int size) {
  r.start();
  for (int i = 0; i < 20 * size; ++i) {
    r.read(1 + i % 3);
    r.post(1 + (i + 1) % 3);
  }
  r.drain();
  r.kill();
}

// ---- Workloads that start from a boundary state ----

// `files` segments left by an earlier run, all synced: the first full of frames, every
// other one holding one.
void presetFullQueue(Relay& r, std::size_t files) {
  const std::size_t room = r.limits().segmentBytes - kQueueMaxRecord;
  std::uint64_t seq = std::uint64_t{1} << 32;
  while (r.presetSize(segment(1)) < room) r.presetFrame(segment(1), seq++);
  for (std::uint64_t n = 2; n <= files; ++n) r.presetFrame(segment(n), n << 32);
  r.presetDone();
}

// The queue starts at its bound (or one below, by the limits): deliveries, a stop, a
// crash, and reads once there is room.
void startsFull(Relay& r, int size) {
  presetFullQueue(r, 4);
  r.start();
  r.read(2);
  r.post(3 * size);
  r.stop();
  r.start();
  r.post(3 * size);
  r.idle();
  r.kill();
  r.start();
  r.post(2 * size);
  r.read(3);
  r.post(1);
  r.stop();
  r.start();
  r.drain();
  r.read(4);
  r.drain();
  r.idle();
  r.stop();
}

// A segment of the highest number there is: one more file can be made, then none, and
// frames are relayed without the queue.
void highestNumber(Relay& r, int size) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  r.presetFrame(segment(kLast - 1), 1);
  r.presetFrame(segment(kLast - 1), 2);
  r.presetDone();
  r.start();
  r.read(3);
  r.post(2);
  for (int i = 0; i < 3 * size; ++i) {
    r.read(4);
    r.post(3);
  }
  r.idle();
  r.stop();
  r.start();
  r.drain();
  r.kill();
}

// The disk is full at the start: the first writes fail (part of one stays), then
// there is room again.
void diskFullAtStart(Relay& r, int size) {
  r.presetFrame(segment(3), 3ULL << 32);
  r.presetFrame(segment(3), (3ULL << 32) + 1);
  r.presetDone();
  r.faults().writeFails = 2;
  r.faults().truncateFails = 1;
  r.start();
  r.read(2);
  r.post(1);
  r.read(2);
  for (int i = 0; i < 2 * size; ++i) {
    r.read(3);
    r.post(2);
  }
  r.idle();
  r.stop();
  r.start();
  r.drain();
  r.kill();
}

// A queue left by the older writer (range starts, kind 3, and marks extending the last
// one, kind 2, across files), then marks of this one: only what none covers comes.
void olderWriter(Relay& r, int size) {
  const std::string a = segment(1);
  const std::string b = segment(2);
  for (std::uint64_t seq = 1; seq <= 8; ++seq) r.presetFrame(a, seq, seq <= 3 || seq >= 5);
  r.presetOldMark(a, kQueueRangeRecord, 0);
  r.presetOldMark(a, kQueueDeliveredRecord, 3);
  r.presetOldMark(a, kQueueRangeRecord, 4);
  r.presetOldMark(a, kQueueDeliveredRecord, 6);
  for (std::uint64_t seq = 9; seq <= 13; ++seq) r.presetFrame(b, seq, seq <= 11);
  r.presetOldMark(b, kQueueDeliveredRecord, 10);  // extends (4, 6] in the file before to (4, 10]
  r.presetMark(b, 10, 11);                        // written after the upgrade
  r.presetDone();
  r.start();
  r.read(3);
  r.post(2);
  r.stop();
  r.start();
  for (int i = 0; i < 2 * size; ++i) {
    r.read(2);
    r.post(2);
  }
  r.kill();
  r.start();
  r.drain();
  r.kill();
}

// A file that cannot be read at the start, beside readable ones; readable again later.
// The second began its run: unread, the run's numbers it used are known only by its name.
void unreadableAtStart(Relay& r, int size, std::uint64_t unreadable) {
  r.presetFrame(segment(1), 1);
  r.presetFrame(segment(1), 2);
  r.presetFrame(segment(2), 2ULL << 32);
  r.presetFrame(segment(2), (2ULL << 32) + 1);
  r.presetDone();
  r.faults().unreadable.insert(segment(unreadable));
  r.start();
  for (int i = 0; i < 2 * size; ++i) {
    r.post(2);
    r.read(3);
  }
  r.idle();
  r.stop();
  r.faults().unreadable.clear();
  r.start();
  r.drain();
  r.kill();
}
void oldestUnreadableAtStart(Relay& r, int size) { unreadableAtStart(r, size, 1); }
void newestUnreadableAtStart(Relay& r, int size) { unreadableAtStart(r, size, 2); }

// Segments of the real size, one larger than a read window (grown by marks at the
// bound, or left so): a large backlog drained, a restart in the middle of it.
void realSizeBacklog(Relay& r, int size) {
  std::uint64_t seq = std::uint64_t{1} << 32;
  // Past the read window of 64 KiB and the largest record.
  while (r.presetSize(segment(1)) < 66 * 1024) r.presetFrame(segment(1), seq++);
  while (r.presetSize(segment(2)) < 4 * 1024) r.presetFrame(segment(2), seq++);
  r.presetDone();
  r.start();
  r.post(70 * size);
  r.kill();
  r.start();
  r.post(40 * size);
  r.read(30);
  r.post(70 * size);
  r.stop();
  r.start();
  r.post(100 * size);
  r.kill();
}

struct Workload {
  const char* name;
  QueueLimits limits;
  void (*script)(Relay&, int);
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = {
      {"outage and drain", {.segmentBytes = 600, .maxSegments = 12}, outageAndDrain},
      {"unreadable segment", {.segmentBytes = 600, .maxSegments = 64}, unreadableSegment},
      {"failed create", {.segmentBytes = 600, .maxSegments = 16}, failedCreate},
      {"failing writes and syncs", {.segmentBytes = 600, .maxSegments = 16}, failingWritesAndSyncs},
      {"failing removes", {.segmentBytes = 600, .maxSegments = 4}, failingRemoves},
      {"backlog drain", {.segmentBytes = 12000, .maxSegments = 2}, backlogDrain},
      {"tight segments", {.segmentBytes = 400, .maxSegments = 8}, tightSegments},
      {"starts at the bound", {.segmentBytes = 600, .maxSegments = 4, .maxHeldMarks = 2}, startsFull},
      {"starts one below the bound", {.segmentBytes = 600, .maxSegments = 5, .maxHeldMarks = 2}, startsFull},
      {"highest segment number", {.segmentBytes = 600, .maxSegments = 8}, highestNumber},
      {"disk full at the start", {.segmentBytes = 600, .maxSegments = 8}, diskFullAtStart},
      {"older writer's marks", {.segmentBytes = 600, .maxSegments = 8, .maxHeldMarks = 3}, olderWriter},
      {"unreadable at the start", {.segmentBytes = 600, .maxSegments = 3}, oldestUnreadableAtStart},
      {"newest unreadable at start", {.segmentBytes = 600, .maxSegments = 3}, newestUnreadableAtStart},
      {"real-size backlog", {.segmentBytes = 64 * 1024, .maxSegments = 8}, realSizeBacklog},
  };
  return all;
}

TEST(QueueCrashStates, EveryPowerCutKeepsEveryShownAlarmInOrderAndInventsNone) {
  const int size = sizeFactor();
  std::uint64_t states = 0;
  std::uint64_t damaged = 0;
  std::size_t points = 0;
  const auto began = std::chrono::steady_clock::now();
  for (const Workload& w : workloads()) {
    SCOPED_TRACE(w.name);
    const auto start = std::chrono::steady_clock::now();
    Outcome out;
    std::string events;
    {
      Quiet quiet;
      Relay relay(w.name, w.limits);
      w.script(relay, size);
      events = relay.events();
      out = Explorer(relay).run();
      if (std::getenv("KELVARA_EXPLORE_OPS") && !out.failure.empty()) {
        for (const FileOp& op : relay.log()) {
          std::fprintf(stderr, "op %d %s %zu %llu\n", static_cast<int>(op.kind), op.name.c_str(), op.data.size(),
                       static_cast<unsigned long long>(op.size));
        }
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("explored %-26s %4zu points, %8llu states (%llu damaged) in %.2f s%s\n  %s\n", w.name, out.points,
                static_cast<unsigned long long>(out.states), static_cast<unsigned long long>(out.damaged), seconds,
                out.failure.empty() ? "" : ": FOUND A FAULT", events.c_str());
    EXPECT_EQ(out.failure, "");
    states += out.states;
    points += out.points;
    damaged += out.damaged;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "explored %zu workloads, %zu points, %llu crash states (%llu with synced bytes damaged) in %.2f s "
      "(workload size %d)\n",
      workloads().size(), points, static_cast<unsigned long long>(states), static_cast<unsigned long long>(damaged),
      seconds, size);
}

}  // namespace
