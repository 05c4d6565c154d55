// A registration reply body: decodeDeviceInfo accepts or refuses it without crashing;
// a record it accepts, written out again as a reply, is accepted as the same record;
// and where the body is strict JSON (UTF-8, no lone surrogates) and names each field
// once, the verdict and the record are what the decoding rules give over the reader's
// own document of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace {

bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  return a.SeqNo == b.SeqNo && a.OrdNo == b.OrdNo && a.SerialKey == b.SerialKey && a.CallNo == b.CallNo &&
         a.DLCIP == b.DLCIP && a.RecIP == b.RecIP;
}

std::string asReply(const DeviceInfo& d) {
  const nlohmann::json reply = {{"seq", d.SeqNo},      {"ordNo", d.OrdNo},  {"serial_key", d.SerialKey},
                                {"call_no", d.CallNo}, {"dlc_ip", d.DLCIP}, {"rec_ip", d.RecIP}};
  return reply.dump();
}

using Json = nlohmann::ordered_json;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// The record by the decoding rules, or nothing where they refuse the body. Keys match
// a field regardless of ASCII letter case; null leaves a field as it is; "seq" and
// "ordNo" take 32-bit integers, the other four strings; anything else refuses. A body
// that is not strict JSON, or that names a key twice, is not judged here (nothing).
std::optional<std::optional<DeviceInfo>> byTheRules(std::string_view body) {
  auto refuse = std::optional<std::optional<DeviceInfo>>(std::optional<DeviceInfo>());
  // The reader skips a byte order mark, but a body is one value and white space only.
  if (body.starts_with("\xEF\xBB\xBF")) return refuse;
  // The document keeps one value per key, so keys named twice (in any letter case)
  // are noticed while reading.
  std::vector<std::string> keys;
  const Json::parser_callback_t noteKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(lowerAscii(parsed.get<std::string>()));
    return true;
  };
  Json document;
  try {
    document = Json::parse(body, noteKeys);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::ranges::sort(keys);
  if (std::ranges::adjacent_find(keys) != keys.end()) return std::nullopt;
  DeviceInfo record;
  if (document.is_null()) return std::optional<DeviceInfo>(record);
  if (!document.is_object()) return refuse;
  for (const auto& [key, value] : document.items()) {
    const std::string field = lowerAscii(key);
    std::int32_t* number = field == "seq" ? &record.SeqNo : field == "ordno" ? &record.OrdNo : nullptr;
    std::string* text = field == "serial_key" ? &record.SerialKey
                        : field == "call_no"  ? &record.CallNo
                        : field == "dlc_ip"   ? &record.DLCIP
                        : field == "rec_ip"   ? &record.RecIP
                                              : nullptr;
    if (!number && !text) continue;
    if (value.is_null()) continue;
    if (number && value.is_number_integer() && value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
      *number = value.get<std::int32_t>();
    } else if (text && value.is_string()) {
      *text = value.get<std::string>();
    } else {
      return refuse;
    }
  }
  return std::optional<DeviceInfo>(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<DeviceInfo> first = decodeDeviceInfo(fuzz::text(data, size));
  if (const auto expected = byTheRules(fuzz::text(data, size))) {
    FUZZ_CHECK(first.has_value() == expected->has_value());
    if (first) FUZZ_CHECK(*first == **expected);
  }
  if (!first) {
    FUZZ_CHECK(!first.error().message.empty());
    return 0;
  }
  // Bytes that are not UTF-8 were replaced, so every text can be written as JSON.
  for (const std::string* t : {&first->SerialKey, &first->CallNo, &first->DLCIP, &first->RecIP}) {
    FUZZ_CHECK(isValidUtf8(*t));
  }
  Result<DeviceInfo> again = decodeDeviceInfo(asReply(*first));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  return 0;
}
