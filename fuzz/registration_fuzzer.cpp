// A registration reply body: decodeDeviceInfo accepts or refuses it without crashing,
// and a record it accepts, written out again as a reply, is accepted as the same record.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "fuzz_support.hpp"

namespace {

bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  return a.SeqNo == b.SeqNo && a.OrdNo == b.OrdNo && a.SerialKey == b.SerialKey && a.CallNo == b.CallNo &&
         a.DLCIP == b.DLCIP && a.RecIP == b.RecIP;
}

std::string asReply(const DeviceInfo& d) {
  const nlohmann::json reply = {{"seq", d.SeqNo},         {"ordNo", d.OrdNo},  {"serial_key", d.SerialKey},
                                {"call_no", d.CallNo},    {"dlc_ip", d.DLCIP}, {"rec_ip", d.RecIP}};
  return reply.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<DeviceInfo> first = decodeDeviceInfo(fuzz::text(data, size));
  if (!first) {
    FUZZ_CHECK(!first.error().message.empty());
    return 0;
  }
  // Bytes that are not UTF-8 were replaced, so every text can be written as JSON.
  for (const std::string* t : {&first->SerialKey, &first->CallNo, &first->DLCIP, &first->RecIP}) {
    FUZZ_CHECK(fuzz::isValidUtf8(*t));
  }
  Result<DeviceInfo> again = decodeDeviceInfo(asReply(*first));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  return 0;
}
