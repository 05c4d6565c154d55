// decodeEUCKR against a reference written straight from the WHATWG Encoding Standard's
// EUC-KR decoder, over the same index file read at start: same UTF-8 for any bytes.
// The reference is meant to be slow and plainly right, not clever.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "euc_kr.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace {

std::map<std::uint32_t, char32_t> eucKrIndex;  // pointer -> code point

void loadIndex() {
  std::FILE* file = std::fopen(KELVARA_SOURCE_DIR "/third_party/whatwg/index-euc-kr.txt", "r");
  if (!file) fuzz::fail(__FILE__, __LINE__, "cannot open index-euc-kr.txt");
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    unsigned pointer = 0;
    unsigned codePoint = 0;
    // The committed index file; a misread line shows in the entry count checked below.
    if (line[0] != '#' && std::sscanf(line, " %u 0x%x", &pointer, &codePoint) == 2) {  // NOLINT(cert-err34-c)
      eucKrIndex[pointer] = codePoint;
    }
  }
  std::fclose(file);
  if (eucKrIndex.size() != 17048) fuzz::fail(__FILE__, __LINE__, "index-euc-kr.txt: not 17048 entries");
}

// The standard's steps, one byte at a time, with its "restore byte to the queue".
std::u32string referenceDecode(std::span<const std::uint8_t> bytes) {
  constexpr char32_t kError = U'\uFFFD';  // replacement mode: every error is U+FFFD
  std::deque<std::uint8_t> queue(bytes.begin(), bytes.end());
  std::uint8_t lead = 0x00;
  std::u32string out;
  for (;;) {
    if (queue.empty()) {
      if (lead != 0x00) out += kError;
      return out;
    }
    const std::uint8_t byte = queue.front();
    queue.pop_front();
    if (lead != 0x00) {
      const std::uint8_t previousLead = lead;
      std::optional<std::uint32_t> pointer;
      lead = 0x00;
      if (byte >= 0x41 && byte <= 0xFE) pointer = (previousLead - 0x81u) * 190 + (byte - 0x41u);
      std::optional<char32_t> codePoint;
      if (pointer && eucKrIndex.contains(*pointer)) codePoint = eucKrIndex.at(*pointer);
      if (codePoint) {
        out += *codePoint;
        continue;
      }
      if (byte <= 0x7F) queue.push_front(byte);
      out += kError;
      continue;
    }
    if (byte <= 0x7F) {
      out += byte;
      continue;
    }
    if (byte >= 0x81 && byte <= 0xFE) {
      lead = byte;
      continue;
    }
    out += kError;
  }
}

// The oracle's code points in UTF-8, by the encoder the unit tests check at every
// length boundary: the oracle judges the decoding, not the encoding.
std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadIndex();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Result<std::string> decoded = decodeEUCKR(bytes);
  FUZZ_CHECK(decoded.has_value());  // replacement mode never fails
  FUZZ_CHECK(isValidUtf8(*decoded));
  FUZZ_CHECK(*decoded == utf8(referenceDecode(bytes)));
  return 0;
}
