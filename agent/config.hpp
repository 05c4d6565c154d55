#pragma once
// The configuration store: one process-wide record kept in "config.yaml".
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "util/error.hpp"

// The file the settings are kept in, in the working directory.
inline constexpr const char* kConfigFile = "config.yaml";

struct Config {
  std::string CallNo;
  std::string ServerAddress;
  std::int32_t MaxRetries = 0;
  std::int32_t ReconnectInterval = 0;  // seconds
  std::int32_t ReadTimeout = 0;        // seconds
  std::string RestAPIEndpoint;
  std::string RestAPIGetDevice;

  bool operator==(const Config&) const = default;
};

// The settings in force. Read under a shared lock of configMutex (copy, then release
// before any I/O); written under an exclusive one.
extern Config config;
extern std::shared_mutex configMutex;

// Fills `config` from ./config.yaml and validates it. A file that cannot be read or
// decoded leaves `config` as it was; absent keys keep their fields, null values clear
// them, unknown keys are ignored. Texts are taken exactly as written; numbers must be
// plain YAML 1.2 core integers (5, -3, +5, 0x10, 0o17) within 32 bits.
MaybeError loadConfig();

// "missing required configuration" unless CallNo, ServerAddress and RestAPIEndpoint
// are all non-empty.
MaybeError validateConfig(const Config& cfg);

// Sets config.CallNo and rewrites ./config.yaml atomically from the whole record.
// The text is read back before it is written: one that would load as anything but
// the record in memory is refused ("failed to marshal config: ..."). On failure
// config.CallNo is restored, so memory and file agree. A file that already holds
// exactly that text is left alone (no write, no sync: a number set again costs the
// flash nothing); a rewrite keeps the file's mode (a new file gets 0640). `written`,
// when given, tells whether the file was rewritten.
MaybeError updateConfigFile(const std::string& newPhoneNumber, bool* written = nullptr);

// The seven-line YAML text that updateConfigFile writes for `cfg`: texts that a typed
// YAML reader would take for anything else are double-quoted; controls, line breaks
// and noncharacters are escaped, so every valid UTF-8 text reads back byte for byte.
// Fails on a text that is not valid UTF-8.
Result<std::string> encodeConfig(const Config& cfg);

// For tests only: the encoder updateConfigFile uses (nullptr: encodeConfig again).
void setConfigEncoderForTests(Result<std::string> (*encoder)(const Config&));

// What an interrupted updateConfigFile leaves in the working directory: its own
// temporary files, "config.yaml.tmp-" and six letters or digits, regular files only.
// Removes them and nothing else; run at start-up, before any save can be under way.
struct LeftoverRemoval {
  int removed = 0;
  MaybeError error;  // the first failure; the other leftovers are still tried
};
LeftoverRemoval removeConfigLeftovers();

// "{CallNo ServerAddress MaxRetries ... RestAPIGetDevice}" for the start-up print.
std::string formatConfig(const Config& cfg);

// A copy of the current settings taken under the shared lock.
Config configSnapshot();

// A copy of one setting taken under the shared lock, e.g. readSetting(&Config::CallNo).
template <class T>
T readSetting(T Config::*field) {
  std::shared_lock lock(configMutex);
  return config.*field;
}
