#pragma once
// EUC-KR text (the receiver's zone and device names) to UTF-8.
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

// The WHATWG EUC-KR decoder in replacement mode: every malformed byte or pair becomes
// U+FFFD, so it never fails in practice.
Result<std::string> decodeEUCKR(std::span<const std::uint8_t> b);
