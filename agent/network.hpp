#pragma once
// Gives eth0 the registered address (prefix 24) and brings the link up, through `ip`.
#include <string>

#include "device.hpp"
#include "util/error.hpp"

MaybeError setNetworkConfig(const DeviceInfo& info);
MaybeError setIPAddress(const std::string& interfaceName, const std::string& ipAddress, const std::string& netmask);
MaybeError setIfconfigUp();
