#pragma once
// The configuration store: one process-wide record kept in "config.yaml".
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Something in a configuration file that the agent cannot work with, named by its key
// so that an installer can find it.
struct ConfigFinding {
  std::string key;  // empty: about the file as a whole
  int line = 0;     // 1-based; 0 when not known
  std::string message;
  bool operator==(const ConfigFinding&) const = default;
};

// "config.yaml:3: `read_timout`: unknown key; did you mean `read_timeout`?"
std::string formatFinding(std::string_view file, const ConfigFinding& finding);

// Fills `config` from ./config.yaml and validates it. A file that cannot be read or
// decoded leaves `config` as it was; absent keys keep their fields, null values clear
// them, unknown keys are ignored. Texts are taken exactly as written; numbers must be
// plain YAML 1.2 core integers (5, -3, +5, 0x10, 0o17) within 32 bits.
// `findings`, when given, gets everything checkConfigText finds in the file: on an
// error the keys behind it, otherwise what the agent starts with but cannot work with.
MaybeError loadConfig(std::vector<ConfigFinding>* findings = nullptr);

// What reading `text` over `base` gives: the error loadConfig would return, the record
// (as far as decoding got), and the findings: the reader's error, unclosed quotes,
// unknown keys, then the values, in the order of the table.
struct ConfigReading {
  MaybeError error;
  Config config;
  std::vector<ConfigFinding> findings;
  bool decoded = false;  // the text was read and decoded (validation may still have failed)
};
ConfigReading checkConfigText(const std::string& text, const Config& base);

// The same for the file at `path` (a file that cannot be read is one finding).
ConfigReading checkConfigFile(const std::string& path, const Config& base = {});

// Why the registration lookup cannot be made with `url` (empty, or a URL the HTTP client
// refuses), or nothing. Such a fault is the file's: no restart of the board cures it.
std::optional<std::string> lookupUrlProblem(const std::string& url);

// Reads ./config.yaml again and takes it only when it loads without error, so that a
// file being edited never leaves the settings half-changed. Returns its findings.
ConfigReading reloadConfigIfSound();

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
