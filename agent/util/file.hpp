#pragma once
// Whole-file reading and replacing, and directory listings by name prefix: the file
// operations that several modules need, with their errors as values.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

enum class EntryType { Regular, Directory, Symlink, Other };

struct DirEntry {
  std::string name;  // the name alone, without the directory
  EntryType type;
};

// The entries of `dir` whose names begin with `prefix` ("" for all), "." and ".."
// never, in the order the directory gives them. A failure to open or to read the
// directory is an error ("open directory <dir>: <reason>", "read directory <dir>:
// <reason>"), never a shorter list. `openFailed` tells the two apart for a caller
// that treats a directory it cannot open as empty.
struct ListError {
  Error error;
  bool openFailed = false;
};
std::expected<std::vector<DirEntry>, ListError> listDirectory(const std::string& dir, std::string_view prefix);

// The whole content of `path` ("open <path>: <reason>", "read <path>: <reason>").
Result<std::string> readWholeFile(const std::string& path);

// Replaces `path` with `content` so that a reader, or a power cut, sees either the
// old file or the whole new one: a temporary file beside it (tempPrefix(path) and
// six letters or digits), written, synced, given `mode` whatever the umask, renamed
// over `path`, then the directory synced. The temporary file is removed on failure.
// The directory sync only makes the rename durable sooner, and some file systems
// refuse it, so its outcome is not an error.
MaybeError replaceWholeFile(const std::string& path, std::string_view content, mode_t mode);

// The name every temporary file of replaceWholeFile(path) begins with.
std::string tempPrefix(std::string_view path);

// Whether `name` (a name alone, no directory) is one replaceWholeFile(name) may leave
// behind after a crash: tempPrefix(name) then exactly six letters or digits.
bool isTempNameOf(std::string_view name, std::string_view target);

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string parentDirectory(std::string_view path);
