#pragma once
// The board's registration record, fetched from the management server by phone number.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct DeviceInfo {
  std::int32_t SeqNo = 0;  // "seq"
  std::int32_t OrdNo = 0;  // "ordNo"
  std::string SerialKey;   // "serial_key"
  std::string CallNo;      // "call_no"
  std::string DLCIP;       // "dlc_ip": the board's eth0 address
  std::string RecIP;       // "rec_ip": the receiver's host
};

// Asks config.RestAPIGetDevice + "?c=" + percent-encoded callNo for the record.
// The reply's status is not examined; its body must decode.
Result<DeviceInfo> getDeviceInfo(const std::string& callNo);

// Decodes a registration reply body; either a whole record or an error.
Result<DeviceInfo> decodeDeviceInfo(std::string_view body);

// RFC 3986 percent-encoding: only A-Z a-z 0-9 - . _ ~ stay as they are.
std::string percentEncode(std::string_view text);
