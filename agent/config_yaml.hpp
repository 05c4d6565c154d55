#pragma once
// The text of config.yaml: reading it into a Config, and checking that a text
// written for a Config reads back as that Config. encodeConfig (config.hpp) writes it.
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

// What decoding saw besides the values, for the checks that name a key and its line.
struct ConfigNotes {
  struct Key {
    std::string key;
    int line = 0;  // 1-based; 0 when not known
  };
  std::vector<Key> known;    // the table's keys present, in the file's order
  std::vector<Key> unknown;  // every other key
  bool emptyDocument = false;
  // On an error: the key whose value could not be read (when there is one), where,
  // and the reason without the reader's position.
  Key failedAt;
  std::string failure;
  bool readerStopped = false;  // the text is not YAML (rather than a value of the wrong kind)
};

// The seven keys, in the order they are written.
std::vector<std::string_view> configKeys();

// Decodes `text` over `cfg` as loadConfig describes. On an error `cfg` may be
// half-filled, so callers pass a copy.
MaybeError decodeConfig(const std::string& text, Config& cfg, ConfigNotes* notes = nullptr);

// Why `text` would not read back as `cfg`, or nothing when it would.
MaybeError checkReadsBack(const std::string& text, const Config& cfg);
