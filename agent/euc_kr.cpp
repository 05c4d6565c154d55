// EUC-KR to UTF-8, following the WHATWG decoder byte for byte so names from the
// receiver read the same here as in any browser, malformed ones included.
#include "euc_kr.hpp"

#include <cstddef>
#include <cstdint>

#include "euc_kr_table.hpp"
#include "util/text.hpp"

namespace {

constexpr char32_t kReplacement = U'\uFFFD';

}  // namespace

Result<std::string> decodeEUCKR(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 3 / 2);
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t lead = b[i];
    if (lead < 0x80) {
      appendUtf8(out, lead);
      ++i;
      continue;
    }
    if (lead == 0x80 || lead == 0xFF) {
      appendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    if (i + 1 == b.size()) {  // a lead byte cut off by the end of the name
      appendUtf8(out, kReplacement);
      break;
    }
    const std::uint8_t trail = b[i + 1];
    char32_t cp = 0;
    if (trail >= 0x41 && trail <= 0xFE) {
      cp = eucKrIndexCodePoint(std::size_t{lead - 0x81u} * 190 + (trail - 0x41u));
    }
    if (cp != 0) {
      appendUtf8(out, cp);
      i += 2;
    } else {
      appendUtf8(out, kReplacement);
      // An ASCII trail byte is not part of a broken pair but a character of its own.
      i += trail < 0x80 ? 1 : 2;
    }
  }
  return out;
}
