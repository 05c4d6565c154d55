#pragma once
// File layers for the alarm queue's tests, in memory: one that fails like a full disk
// and loses power like a board, and one over it that records every operation that
// reaches the medium's cache, so that a test can rebuild each state a power cut may
// leave. Both keep the real layer's promises (the contract tests hold them to it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "queue.hpp"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// One directory's files as a power cut sees them.
struct Disk {
  struct File {
    Bytes content;
    std::size_t durableSize = 0;  // content[0, durableSize) has been synced
    bool durableEntry = false;    // the directory entry has been synced
  };
  std::map<std::string, File> files;
  std::map<std::string, File> removedNotSynced;               // may come back after a power cut
  int ops = 0;                                                // mutating calls so far
  std::function<void()> afterOp;                              // called after each mutating call
  std::function<MaybeError(const std::string& op)> failWith;  // injected failures
  // Reads of a name that succeed before every further one fails ("Permission denied").
  std::map<std::string, int> readsBeforeFailure;

  // The directory as it could look after losing power now.
  Disk powerCut(std::mt19937& rng) const {
    Disk after;
    auto keep = [&](const File& f) {
      File kept = f;
      const std::size_t extra = f.content.size() - std::min(f.durableSize, f.content.size());
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, extra)(rng);
      kept.content.resize(std::min(f.durableSize, f.content.size()) + n);
      // Some file systems show the lost part of a grown file as zeros.
      if (rng() % 4 == 0) kept.content.resize(f.content.size(), 0);
      kept.durableSize = kept.content.size();
      kept.durableEntry = true;
      return kept;
    };
    for (auto& [name, f] : files) {
      if (f.durableEntry || rng() % 2 == 0) after.files[name] = keep(f);
    }
    for (auto& [name, f] : removedNotSynced) {
      if (rng() % 2 == 0) after.files[name] = keep(f);
    }
    return after;
  }
};

class MemoryFiles final : public QueueFiles {
 public:
  explicit MemoryFiles(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

  Result<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    for (auto& [name, f] : disk_->files) names.push_back(name);
    return names;
  }
  Result<QueueFileInfo> inspect(const std::string& name) override {
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return std::unexpected(Error{"stat " + name + ": No such file or directory"});
    return QueueFileInfo{.regular = true, .size = it->second.content.size()};
  }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (MaybeError err = failure("read", name)) return std::unexpected(*err);
    if (auto left = disk_->readsBeforeFailure.find(name); left != disk_->readsBeforeFailure.end()) {
      if (left->second == 0) return std::unexpected(Error{"read " + name + ": Permission denied"});
      --left->second;
    }
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return std::unexpected(Error{"open " + name + ": No such file or directory"});
    const Bytes& c = it->second.content;
    if (offset >= c.size()) return 0;
    std::size_t n = std::min<std::size_t>(out.size(), c.size() - static_cast<std::size_t>(offset));
    std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    if (!disk_->files.count(name)) {
      if (MaybeError err = failure("open", name)) return err;
    }
    if (MaybeError err = failure("write", name)) return err;
    Bytes& c = disk_->files[name].content;
    c.insert(c.end(), data.begin(), data.end());
    return done();
  }
  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    if (MaybeError err = failure("truncate", name)) return err;
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return Error{"truncate " + name + ": No such file or directory"};
    const auto cut = static_cast<std::size_t>(size);  // a test file is small
    it->second.content.resize(cut);
    it->second.durableSize = std::min(it->second.durableSize, cut);
    return done();
  }
  MaybeError sync(const std::string& name) override {
    if (MaybeError err = failure("sync", name)) return err;
    auto it = disk_->files.find(name);
    if (it == disk_->files.end()) return Error{"open " + name + ": No such file or directory"};
    it->second.durableSize = it->second.content.size();
    return done();
  }
  MaybeError syncDir() override {
    if (MaybeError err = failure("sync", ".")) return err;
    for (auto& [name, f] : disk_->files) f.durableEntry = true;
    disk_->removedNotSynced.clear();
    return done();
  }
  MaybeError remove(const std::string& name) override {
    if (MaybeError err = failure("remove", name)) return err;
    auto it = disk_->files.find(name);
    if (it != disk_->files.end()) {
      if (it->second.durableEntry) disk_->removedNotSynced[name] = it->second;
      disk_->files.erase(it);
    }
    return done();
  }

 private:
  MaybeError failure(const std::string& op, const std::string& name) {
    if (!disk_->failWith) return std::nullopt;
    MaybeError err = disk_->failWith(op);
    if (err) err->message = op + " " + name + ": " + err->message;
    return err;
  }
  MaybeError done() {
    ++disk_->ops;
    if (disk_->afterOp) disk_->afterOp();
    return std::nullopt;
  }
  std::shared_ptr<Disk> disk_;
};

// ---- Recording ----

// One operation that changed what the medium may hold, in the order it was issued.
struct FileOp {
  enum class Kind { Append, Truncate, Sync, SyncDir, Remove };
  Kind kind = Kind::Append;
  std::string name;        // empty for SyncDir
  Bytes data;              // Append: the bytes written
  std::uint64_t size = 0;  // Truncate: the size cut back to
};

// Faults the recording layer injects; each count is used up by the calls it fails.
struct InjectedFaults {
  int createFails = 0;    // an append that would create its file fails first ("open ...: Permission denied")
  int writeFails = 0;     // an append writes half its bytes, then fails ("write ...: No space left on device")
  int syncFails = 0;      // a file's sync fails ("sync ...: Input/output error")
  int syncDirFails = 0;   // the directory's sync fails ("sync .: Input/output error")
  int truncateFails = 0;  // a truncate fails ("truncate ...: Input/output error")
  int removeFails = 0;    // a removal fails ("remove ...: Input/output error")
  std::set<std::string> unreadable;     // reads fail ("read ...: Permission denied"), as a file of mode 000
  std::map<std::string, int> injected;  // failures injected so far, by kind
};

// MemoryFiles over `disk`, recording each operation that succeeded (or the part of a
// failed write that reached the file) in `log`, and failing as `faults` say.
class RecordingFiles final : public QueueFiles {
 public:
  RecordingFiles(std::shared_ptr<Disk> disk, std::shared_ptr<std::vector<FileOp>> log,
                 std::shared_ptr<InjectedFaults> faults);

  Result<std::vector<std::string>> list() override { return inner_.list(); }
  Result<QueueFileInfo> inspect(const std::string& name) override { return inner_.inspect(name); }
  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override;
  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override;
  MaybeError truncate(const std::string& name, std::uint64_t size) override;
  MaybeError sync(const std::string& name) override;
  MaybeError syncDir() override;
  MaybeError remove(const std::string& name) override;

 private:
  std::shared_ptr<Disk> disk_;
  MemoryFiles inner_;
  std::shared_ptr<std::vector<FileOp>> log_;
  std::shared_ptr<InjectedFaults> faults_;
};

}  // namespace testing_support
