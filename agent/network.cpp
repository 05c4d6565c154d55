/*
 * Runs `ip addr add` and, when that succeeds, `ip link set eth0 up`; a failure of either comes
 * back as an Error carrying the program's output, which the provisioning loop logs and counts
 * towards a board restart.
 */
#include "network.hpp"

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/exec.hpp"

namespace {
// An address already on the interface: older iproute2 passes the kernel's EEXIST
// text through, current releases word it themselves.
bool alreadyAssigned(const std::string& output) {
  return output.find("File exists") != std::string::npos ||
         output.find("Address already assigned") != std::string::npos;
}
}  // namespace

MaybeError setNetworkConfig(const DeviceInfo& info) {
  consoleWrite(fmt::format("Setting IP: {}\n", info.DLCIP));
  return setIPAddress("eth0", info.DLCIP, "24");
}

MaybeError setIPAddress(const std::string& interfaceName, const std::string& ipAddress, const std::string& netmask) {
  consoleWrite(fmt::format("Setting IP address: {}\n", ipAddress));
  ProgramRun run = runProgram({"ip", "addr", "add", ipAddress + "/" + netmask, "dev", interfaceName}, true);
  if (!run.error) return setIfconfigUp();
  // The address outlives the agent's process, so a start without a reboot finds it still there:
  // `ip` fails, yet the wanted state holds and the attempt counts as a success.
  if (alreadyAssigned(run.output)) return std::nullopt;
  return Error{fmt::format("failed to set IP address: {}, output: {}", run.error->message, run.output)};
}

MaybeError setIfconfigUp() {
  ProgramRun run = runProgram({"ip", "link", "set", "eth0", "up"}, true);
  if (!run.error) return std::nullopt;
  return Error{fmt::format("failed to set interface up: eth0, err: {}, output: {}", run.error->message, run.output)};
}
