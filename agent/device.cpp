#include "device.hpp"
Result<DeviceInfo> getDeviceInfo(const std::string&) { return fail("not built yet"); }
Result<DeviceInfo> decodeDeviceInfo(std::string_view) { return fail("not built yet"); }
std::string percentEncode(std::string_view t) { return std::string(t); }
