// config.yaml: whatever loadConfig takes is saved by updateConfigFile and loads again
// to exactly the same values; what it refuses leaves the settings as they were. The
// check names something whenever the load fails, and finds in a saved file nothing about
// its form (no unknown key, no quote left open): only values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

constexpr const char* kMissing = "missing required configuration";

bool allTextsAreUtf8(const Config& c) {
  for (const std::string* t : {&c.CallNo, &c.ServerAddress, &c.RestAPIEndpoint, &c.RestAPIGetDevice}) {
    if (!isValidUtf8(*t)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enterScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::writeFile("config.yaml", fuzz::text(data, size));
  config = Config{};
  std::vector<ConfigFinding> findings;
  MaybeError first = loadConfig(&findings);
  FUZZ_CHECK(!first || !findings.empty());
  const std::string input(fuzz::text(data, size));
  const auto lines = static_cast<int>(std::count(input.begin(), input.end(), '\n')) + 1;
  for (const ConfigFinding& f : findings) FUZZ_CHECK(f.line >= 0 && f.line <= lines);
  if (MaybeError err = first; err && err->message != kMissing) {
    FUZZ_CHECK(config == Config{});  // a refused file changes nothing
    return 0;
  }
  const Config loaded = config;

  if (MaybeError err = updateConfigFile(loaded.CallNo)) {
    // The writer may refuse only a text it cannot write as YAML, and then changes nothing.
    FUZZ_CHECK(!allTextsAreUtf8(loaded));
    FUZZ_CHECK(config == loaded);
    FUZZ_CHECK(readWholeFile("config.yaml") == std::string(fuzz::text(data, size)));
    return 0;
  }
  config = Config{};
  MaybeError err = loadConfig(&findings);
  FUZZ_CHECK(!err || err->message == kMissing);
  FUZZ_CHECK(config == loaded);
  const std::vector<std::string_view> values = {
      "call_no",      "server_address",    "max_retries",        "reconnect_interval",
      "read_timeout", "rest_api_endpoint", "rest_api_get_device"};
  for (const ConfigFinding& f : findings) {
    FUZZ_CHECK(std::find(values.begin(), values.end(), f.key) != values.end());
    FUZZ_CHECK(f.message.find("unknown key") == std::string::npos);
    FUZZ_CHECK(f.message.find("is not closed") == std::string::npos);
  }
  return 0;
}
