/*
 * Gives the queue its file operations within one directory, either the working directory with
 * writing allowed or a named one for reading only. Appends and cuts get their descriptor from
 * writer(), which keeps it open so that sync can flush through it and then decide whether to close
 * it. Reads keep one separate descriptor, reused while the same name is asked for. Removal drops
 * both kinds for its name before unlinking. In read-only mode the changing operations return an
 * error before they touch a file.
 */
#include "queue_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/file.hpp"

namespace {
// Opens a regular file without following a link and without blocking on a FIFO.
Result<Fd> openRegular(int dir, const std::string& name, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a peer, and O_NOFOLLOW makes it fail when
  // the last part of the name is a link. The mode counts only when the flags carry O_CREAT.
  Fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(systemError("open", name, errno));
  struct stat st {};
  // The type comes from the open descriptor, not from the name, so it belongs to the very file
  // that was opened even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("open", name, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + name + ": not a regular file");
  // Back to blocking: reads and writes of a regular file never wait anyway.
  ::fcntl(fd.get(), F_SETFL, flags & (O_APPEND));
  return fd;
}

class DirectoryFiles final : public QueueFiles {
 public:
  // `dirFd` is the directory `dirName` names (AT_FDCWD for the working directory).
  DirectoryFiles(std::string dirName, Fd dirFd, bool readOnly)
      : dirName_(std::move(dirName)), dirFd_(std::move(dirFd)), readOnly_(readOnly) {}

  Result<std::vector<std::string>> list() override {
    auto entries = listDirectory(dirName_, "kelvara.queue.");
    if (!entries) return std::unexpected(entries.error().error);
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (DirEntry& e : *entries) names.push_back(std::move(e.name));
    return names;
  }

  Result<QueueFileInfo> inspect(const std::string& name) override {
    struct stat st {};
    // A link is described itself, not its target, so it comes out as not regular.
    if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(systemError("stat", name, errno));
    return QueueFileInfo{.regular = S_ISREG(st.st_mode), .size = static_cast<std::uint64_t>(st.st_size)};
  }

  Result<std::size_t> read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!readFd_ || readName_ != name) {
      // The old descriptor and name go before the open, so a failed open leaves no name paired
      // with another file's descriptor.
      readFd_.reset();
      readName_.clear();
      auto fd = openRegular(dir(), name, O_RDONLY);
      if (!fd) return std::unexpected(fd.error());
      readFd_ = std::move(*fd);
      readName_ = name;
    }
    std::size_t got = 0;
    while (got < out.size()) {
      // pread may return less than asked, so the loop goes on from offset + got until the span is
      // full or the file ends. For a 100-byte file, 64 bytes asked at offset 90 give 10.
      ssize_t n = ::pread(readFd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(systemError("read", name, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  MaybeError append(const std::string& name, std::span<const std::uint8_t> data) override {
    if (readOnly_) return refused("write", name);
    Result<int> fd = writer(name);
    if (!fd) return fd.error();
    if (!writeAll(*fd, {reinterpret_cast<const char*>(data.data()), data.size()})) {
      return systemError("write", name, errno);
    }
    return std::nullopt;
  }

  MaybeError truncate(const std::string& name, std::uint64_t size) override {
    if (readOnly_) return refused("truncate", name);
    // The descriptor is in append mode, so the next append lands at the new end without a seek. A
    // missing file is created here, since writer() opens with O_CREAT.
    Result<int> fd = writer(name);
    if (!fd) return fd.error();
    if (::ftruncate(*fd, static_cast<off_t>(size)) != 0) return systemError("truncate", name, errno);
    return std::nullopt;
  }

  MaybeError sync(const std::string& name) override {
    if (readOnly_) return refused("sync", name);
    // Flushed through the descriptor that wrote it when it is still open: a write-back
    // error is reported there for certain. Otherwise through a fresh one, which on
    // Linux flushes the same file's pages.
    int fd = -1;
    Fd fresh;
    if (auto it = writers_.find(name); it != writers_.end()) {
      fd = it->second.get();
    } else {
      auto opened = openRegular(dir(), name, O_RDONLY);
      if (!opened) return opened.error();
      fresh = std::move(*opened);
      fd = fresh.get();
    }
    // A failed flush returns before the erase below, so a writer that was open stays open.
    if (::fdatasync(fd) != 0) return systemError("sync", name, errno);
    // Synced: only the file appended to last stays open.
    if (name != lastWriter_) writers_.erase(name);
    return std::nullopt;
  }

  MaybeError syncDir() override {
    if (readOnly_) return refused("sync", dirName_);
    // dir() may be AT_FDCWD, which fsync cannot take, so "." is opened to get a real descriptor.
    Fd d(::openat(dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d || ::fsync(d.get()) != 0) return systemError("sync", dirName_, errno);
    return std::nullopt;
  }

  MaybeError remove(const std::string& name) override {
    if (readOnly_) return refused("remove", name);
    // An open descriptor outlives the unlink: a cached one would go on serving the deleted file if
    // the same name were created again.
    if (readName_ == name) readFd_.reset(), readName_.clear();
    writers_.erase(name);
    // A file that is already gone counts as removed.
    if (::unlinkat(dir(), name.c_str(), 0) != 0 && errno != ENOENT) return systemError("remove", name, errno);
    return std::nullopt;
  }

 private:
  int dir() const { return dirFd_ ? dirFd_.get() : AT_FDCWD; }

  static Error refused(std::string_view op, std::string_view name) {
    return Error{fmt::format("{} {}: refused, the queue is open for reading only", op, name)};
  }

  // The descriptor that appends to `name`; files written since their last sync stay
  // open until it.
  Result<int> writer(const std::string& name) {
    // The map keeps ownership, so the returned number is good only until sync or remove erases the
    // entry.
    auto it = writers_.find(name);
    if (it == writers_.end()) {
      auto fd = openRegular(dir(), name, O_WRONLY | O_APPEND | O_CREAT);
      if (!fd) return std::unexpected(fd.error());
      it = writers_.emplace(name, std::move(*fd)).first;
    }
    lastWriter_ = name;
    return it->second.get();
  }

  std::string dirName_;
  Fd dirFd_;
  bool readOnly_ = false;
  Fd readFd_;
  // The name readFd_ was opened for; the two are set and cleared together.
  std::string readName_;
  std::map<std::string, Fd> writers_;
  std::string lastWriter_;
};
}  // namespace

// The empty Fd makes dir() fall back to AT_FDCWD.
std::unique_ptr<QueueFiles> workingDirQueueFiles() { return std::make_unique<DirectoryFiles>(".", Fd(), false); }

Result<std::unique_ptr<QueueFiles>> readOnlyQueueFiles(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open directory", dir, errno));
  return std::make_unique<DirectoryFiles>(dir, std::move(fd), true);
}
