#pragma once
// The text of config.yaml: reading it into a Config, and checking that a text
// written for a Config reads back as that Config. encodeConfig (config.hpp) writes it.
#include <string>

#include "config.hpp"

// Decodes `text` over `cfg` as loadConfig describes. On an error `cfg` may be
// half-filled, so callers pass a copy.
MaybeError decodeConfig(const std::string& text, Config& cfg);

// Why `text` would not read back as `cfg`, or nothing when it would.
MaybeError checkReadsBack(const std::string& text, const Config& cfg);
