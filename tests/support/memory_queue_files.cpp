/*
 * Puts scripted failures and an operation log in front of the in-memory file layer. A mutating
 * call first looks at its fault count; if one is due, it uses it up, tallies it in injected and
 * returns an error without forwarding, except that a short write still forwards half its data.
 * Other calls go to the inner layer and are logged once they succeed, so the log replays the
 * changes in order. An empty MaybeError means success.
 */
#include "memory_queue_files.hpp"

namespace testing_support {

// disk_ is declared before inner_, so it copies the pointer before inner_ moves it away. Swapping
// the two members would leave disk_ null.
RecordingFiles::RecordingFiles(std::shared_ptr<Disk> disk, std::shared_ptr<std::vector<FileOp>> log,
                               std::shared_ptr<InjectedFaults> faults)
    : disk_(disk), inner_(std::move(disk)), log_(std::move(log)), faults_(std::move(faults)) {}

Result<std::size_t> RecordingFiles::read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) {
  // Unlike the counts, this set is not used up: a name fails on each read while it is listed.
  if (faults_->unreadable.count(name)) {
    ++faults_->injected["read fails"];
    return std::unexpected(Error{"read " + name + ": Permission denied"});
  }
  return inner_.read(name, offset, out);
}

MaybeError RecordingFiles::append(const std::string& name, std::span<const std::uint8_t> data) {
  // Tested before the short write, so one call spends one fault. With both counts at 1, the first
  // append to a new file fails at open and the second creates it with half its data.
  if (!disk_->files.count(name) && faults_->createFails > 0) {
    --faults_->createFails;
    ++faults_->injected["create fails"];
    return Error{"open " + name + ": Permission denied"};
  }
  if (faults_->writeFails > 0) {
    --faults_->writeFails;
    ++faults_->injected["write cut short"];
    // A write cut short by a full disk: part of it is in the file.
    const auto part = data.first(data.size() / 2);
    // Of 7 bytes, 3 reach the file and the log; of 1 byte, none do and nothing is logged, yet the
    // call still fails.
    if (!part.empty() && !inner_.append(name, part))
      log_->push_back({.kind = FileOp::Kind::Append, .name = name, .data = Bytes(part.begin(), part.end())});
    return Error{"write " + name + ": No space left on device"};
  }
  MaybeError err = inner_.append(name, data);
  if (!err) log_->push_back({.kind = FileOp::Kind::Append, .name = name, .data = Bytes(data.begin(), data.end())});
  return err;
}

MaybeError RecordingFiles::truncate(const std::string& name, std::uint64_t size) {
  if (faults_->truncateFails > 0) {
    --faults_->truncateFails;
    ++faults_->injected["truncate fails"];
    return Error{"truncate " + name + ": Input/output error"};
  }
  MaybeError err = inner_.truncate(name, size);
  if (!err) log_->push_back({.kind = FileOp::Kind::Truncate, .name = name, .data = {}, .size = size});
  return err;
}

MaybeError RecordingFiles::sync(const std::string& name) {
  // The fault is spent only on a file that exists; a missing one goes on to the inner layer, which
  // reports its own error.
  if (faults_->syncFails > 0 && disk_->files.count(name)) {
    --faults_->syncFails;
    ++faults_->injected["sync fails"];
    return Error{"sync " + name + ": Input/output error"};
  }
  MaybeError err = inner_.sync(name);
  if (!err) log_->push_back({.kind = FileOp::Kind::Sync, .name = name, .data = {}, .size = 0});
  return err;
}

MaybeError RecordingFiles::syncDir() {
  if (faults_->syncDirFails > 0) {
    --faults_->syncDirFails;
    ++faults_->injected["directory sync fails"];
    return Error{"sync .: Input/output error"};
  }
  MaybeError err = inner_.syncDir();
  if (!err) log_->push_back({.kind = FileOp::Kind::SyncDir, .name = {}, .data = {}, .size = 0});
  return err;
}

MaybeError RecordingFiles::remove(const std::string& name) {
  if (faults_->removeFails > 0) {
    --faults_->removeFails;
    ++faults_->injected["remove fails"];
    return Error{"remove " + name + ": Input/output error"};
  }
  // Looked up beforehand because the entry is gone afterwards. The inner layer also succeeds for a
  // missing name, and that must not be logged as a change.
  const bool existed = disk_->files.count(name) > 0;
  MaybeError err = inner_.remove(name);
  if (!err && existed) log_->push_back({.kind = FileOp::Kind::Remove, .name = name, .data = {}, .size = 0});
  return err;
}

}  // namespace testing_support
