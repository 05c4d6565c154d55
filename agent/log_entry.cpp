#include "log_entry.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>

#include "config.hpp"
#include "euc_kr.hpp"
#include "util/console.hpp"
#include "util/value_format.hpp"

namespace {

// Offsets 0..39 are fixed fields; the device name may be cut short or run past 64.
constexpr std::size_t kFixedPart = 40;
constexpr std::size_t kDeviceOffset = 40;

// The names are right-padded with 0x00; only that padding goes, inner zeros stay.
std::span<const std::uint8_t> withoutTrailingZeros(std::span<const std::uint8_t> name) {
  auto end = name.size();
  while (end > 0 && name[end - 1] == 0) --end;
  return name.first(end);
}

std::uint8_t mapType(std::uint8_t type) { return type == 1 ? std::uint8_t{6} : type; }

}  // namespace

Result<LogEntry> Deserialize(std::span<const std::uint8_t> data) {
  consoleWrite("Data: " + formatBytes(data) + "\n");
  return decodeFrame(data);
}

Result<LogEntry> decodeFrame(std::span<const std::uint8_t> data) {
  LogEntry le;
  if (data.empty()) return fail(fmt::format("invalid data length: expected at least {}, got 0", kFixedPart));
  le.Size = data[0];
  // Word for word, empty "expected" included: the agent's published error text for
  // a zero length byte.
  if (le.Size == 0) return fail(fmt::format("invalid data length: expected , got {}", le.Size));
  // The length byte is not trusted for bounds: only the frame's real length is.
  if (data.size() < kFixedPart) {
    return fail(fmt::format("invalid data length: expected at least {}, got {}", kFixedPart, data.size()));
  }

  le.Type = data[1];
  // Taken as sent: the receiver's clock, no calendar checks.
  le.DateTime = fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"), 2000 + int{data[2]}, data[3],
                            data[4], data[5], data[6], data[7]);
  le.On = data[8];
  std::ranges::copy(data.subspan(9, le.Address.size()), le.Address.begin());
  std::ranges::copy(data.subspan(16, le.Area.size()), le.Area.begin());
  const auto deviceBytes = std::min(data.size() - kDeviceOffset, le.Device.size());
  std::ranges::copy(data.subspan(kDeviceOffset, deviceBytes), le.Device.begin());
  return le;
}

Result<AlarmNames> decodeNames(const LogEntry& le) {
  auto zone = decodeEUCKR(withoutTrailingZeros(le.Area));
  if (!zone) return std::unexpected(zone.error());
  auto device = decodeEUCKR(withoutTrailingZeros(le.Device));
  if (!device) return std::unexpected(device.error());
  return AlarmNames{.zone = std::move(*zone), .device = std::move(*device)};
}

Result<FormData> convertToFormData(LogEntry& le) {
  auto names = decodeNames(le);
  if (!names) return std::unexpected(names.error());

  le.Type = mapType(le.Type);
  const char* status = le.On == 1 ? "동작" : "해제";

  // The phone endpoint may replace the number at any moment; take it as it is now.
  std::string callNo = readSetting(&Config::CallNo);

  const auto& a = le.Address;
  return FormData{
      {"callNo", std::move(callNo)},
      {"type", fmt::format(FMT_COMPILE("{}"), le.Type)},
      {"dateTime", le.DateTime},
      {"status", status},
      {"addr", fmt::format(FMT_COMPILE("{}{}-{}-{}{}{}-{}"), a[0], a[1], a[2], a[3], a[4], a[5], a[6])},
      {"zoneNm", std::move(names->zone)},
      {"deviceNm", std::move(names->device)},
  };
}
