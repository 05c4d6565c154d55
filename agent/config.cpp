#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config_yaml.hpp"
#include "util/file.hpp"
#include "util/value_format.hpp"

Config config;
std::shared_mutex configMutex;

namespace {
Result<std::string> (*encoderForSave)(const Config&) = &encodeConfig;
}  // namespace

MaybeError loadConfig(std::vector<ConfigFinding>* findings) {
  std::unique_lock lock(configMutex);
  ConfigReading reading = checkConfigFile(kConfigFile, config);
  if (findings) *findings = std::move(reading.findings);
  // A file that cannot be read or decoded leaves the settings whole; one that fails
  // validation is taken as decoded.
  if (reading.decoded) config = std::move(reading.config);
  return reading.error;
}

ConfigReading reloadConfigIfSound() {
  std::unique_lock lock(configMutex);
  ConfigReading reading = checkConfigFile(kConfigFile, config);
  if (!reading.error) config = reading.config;
  return reading;
}

MaybeError validateConfig(const Config& cfg) {
  if (cfg.CallNo.empty() || cfg.ServerAddress.empty() || cfg.RestAPIEndpoint.empty()) {
    return Error{"missing required configuration"};
  }
  return std::nullopt;
}

MaybeError updateConfigFile(const std::string& newPhoneNumber, bool* written) {
  if (written) *written = false;
  std::unique_lock lock(configMutex);
  std::string previous = std::exchange(config.CallNo, newPhoneNumber);
  // On failure the old number comes back, so memory never claims what the file lacks.
  Result<std::string> text = encoderForSave(config);
  // A file that would load as anything but what memory holds is never written.
  MaybeError unfaithful = text ? checkReadsBack(*text, config) : text.error();
  if (unfaithful) {
    config.CallNo = std::move(previous);
    return Error{fmt::format("failed to marshal config: {}", unfaithful->message)};
  }
  if (Result<std::string> now = readWholeFile(kConfigFile); now && *now == *text) return std::nullopt;
  // The installer's mode stays (0640 keeps the endpoint URLs' credentials from other users).
  struct stat st {};
  const mode_t mode = ::stat(kConfigFile, &st) == 0 ? (st.st_mode & 07777) : 0640;
  if (MaybeError err = replaceWholeFile(kConfigFile, *text, mode)) {
    config.CallNo = std::move(previous);
    return Error{fmt::format("failed to write config file: {}", err->message)};
  }
  if (written) *written = true;
  return std::nullopt;
}

void setConfigEncoderForTests(Result<std::string> (*encoder)(const Config&)) {
  encoderForSave = encoder ? encoder : &encodeConfig;
}

LeftoverRemoval removeConfigLeftovers() {
  LeftoverRemoval result;
  auto entries = listDirectory(".", tempPrefix(kConfigFile));
  if (!entries) {
    result.error = entries.error().error;
    return result;
  }
  for (const DirEntry& entry : *entries) {
    // Only what the writer makes: a regular file, never a link or a directory.
    if (entry.type != EntryType::Regular || !isTempNameOf(entry.name, kConfigFile)) continue;
    if (::unlink(entry.name.c_str()) == 0) {
      ++result.removed;
    } else if (!result.error) {
      result.error = systemError("remove", entry.name, errno);
    }
  }
  return result;
}

std::string formatConfig(const Config& cfg) {
  return formatRecord({cfg.CallNo, cfg.ServerAddress, std::to_string(cfg.MaxRetries),
                       std::to_string(cfg.ReconnectInterval), std::to_string(cfg.ReadTimeout), cfg.RestAPIEndpoint,
                       cfg.RestAPIGetDevice});
}

Config configSnapshot() {
  std::shared_lock lock(configMutex);
  return config;
}
