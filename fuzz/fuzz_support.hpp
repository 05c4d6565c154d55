#pragma once
// Helpers shared by the fuzz targets. Each target checks an invariant of its parser and
// stops the process with a message when it does not hold, so libFuzzer keeps the input
// as a crash and the corpus replay fails on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] void fail(const char* file, int line, const char* what);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the whole file, or stops the process.
void writeFile(const char* path, std::string_view content);

// The agent's console lines (every frame is printed) would drown libFuzzer's own
// output and slow it down; they go to /dev/null.
void silenceConsole();

// Makes a fresh directory under $TMPDIR (or /tmp) the working directory, where the
// agent keeps config.yaml. It is removed at exit, also after a broken invariant or a
// sanitizer report.
void enterScratchDirectory();

}  // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? void() : ::fuzz::fail(__FILE__, __LINE__, #condition))
