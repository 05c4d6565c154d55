/*
 * Reads whole files, lists directories by name prefix and replaces files through a temporary one,
 * returning failures as values. Replacing a file and recognising a leftover temporary one share
 * tempPrefix and the random-part length, so the two must change together. Descriptors and the
 * directory stream have owners that close them on early returns.
 */
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/fd.hpp"

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;  // mkostemp's XXXXXX

EntryType typeOf(unsigned char dType) {
  switch (dType) {
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

}  // namespace

std::expected<std::vector<DirEntry>, ListError> listDirectory(const std::string& dir, std::string_view prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return std::unexpected(ListError{systemError("open directory", dir, errno), true});
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // value left by an earlier call must be cleared.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    EntryType type = typeOf(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type to a stat; an entry gone meanwhile is Other.
      struct stat st {};
      // Links are not followed, so a symlink is reported as one, just as DT_LNK would be.
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), type});
  }
  // A listing cut short would pass for a directory with fewer entries.
  if (errno != 0) return std::unexpected(ListError{systemError("read directory", dir, errno), false});
  return entries;
}

Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string tempPrefix(std::string_view path) { return std::string(path) + std::string(kTempInfix); }

bool isTempNameOf(std::string_view name, std::string_view target) {
  const std::string prefix = tempPrefix(target);
  // For target "a" the prefix "a.tmp-" has 6 characters, so "a.tmp-Ab12Cd" with 12 passes and
  // "a.tmp-Ab12C" with 11 does not.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandomChars) return false;
  name.remove_prefix(prefix.size());
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string parentDirectory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // For "/a" nothing is left before the slash, which means the root; "x//a" gives "x".
  return dir.empty() ? "/" : std::string(dir);
}

MaybeError replaceWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  // mkostemp needs the six X's at the end and overwrites them in place, so tmp then names the real
  // file. Staying beside path keeps the rename within one directory.
  std::string tmp = tempPrefix(path) + std::string(kTempRandomChars, 'X');
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return systemError("create temporary file for", path, errno);

  auto failWith = [&](std::string_view op, std::string_view subject) {
    // errno is read first, because the close and unlink below may overwrite it.
    Error err = systemError(op, subject, errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates 0600, and the umask must not decide the mode either.
  if (::fchmod(fd.get(), mode) != 0) return failWith("chmod", tmp);
  if (!writeAll(fd.get(), content)) return failWith("write", tmp);
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failWith("sync", tmp);
  // release gives up ownership first, so neither failWith nor the destructor closes the same
  // number again.
  if (::close(fd.release()) != 0) return failWith("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename", tmp + " " + path);

  Fd dir(::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return std::nullopt;
}
