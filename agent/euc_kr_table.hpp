#pragma once
// The EUC-KR index, generated at build time from third_party/whatwg/index-euc-kr.txt.
#include <cstddef>
#include <cstdint>

// Pointers run over lead bytes 0x81..0xFE times trail bytes 0x41..0xFE.
inline constexpr std::size_t kEucKrPointerCount = 126 * 190;

// The code point the index gives for `pointer`, or 0 where it has none (every EUC-KR
// code point is a non-zero BMP value, so 16 bits hold them all).
std::uint16_t eucKrIndexCodePoint(std::size_t pointer);
