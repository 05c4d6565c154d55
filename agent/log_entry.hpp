#pragma once
// The alarm record carried in a receiver frame, and its mapping to form fields.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "util/error.hpp"

struct LogEntry {
  std::uint8_t Size = 0;
  std::uint8_t Type = 0;
  std::string DateTime;
  std::uint8_t On = 0;
  std::array<std::uint8_t, 7> Address{};
  std::array<std::uint8_t, 24> Area{};
  std::array<std::uint8_t, 24> Device{};
};

// Form fields of one alarm: each name once, one UTF-8 value. Ordered by name bytes.
using FormData = std::map<std::string, std::string>;

// Prints "Data: " and the frame's bytes as "[1 2 3]" on one line, then decodes the
// frame (length byte first). Never reads outside `data`.
Result<LogEntry> Deserialize(std::span<const std::uint8_t> data);
// Deserialize without the line: for a reader that only shows what a frame holds.
Result<LogEntry> decodeFrame(std::span<const std::uint8_t> data);

// The zone and device names of an alarm, decoded from EUC-KR as its form carries them.
struct AlarmNames {
  std::string zone;
  std::string device;
};
Result<AlarmNames> decodeNames(const LogEntry& le);

// The seven form fields of an alarm; writes the mapped type back into le.Type.
Result<FormData> convertToFormData(LogEntry& le);
