// config.yaml: whatever loadConfig takes is saved by updateConfigFile and loads again
// to exactly the same values; what it refuses leaves the settings as they were.
#include <cstddef>
#include <cstdint>
#include <string>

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
  if (MaybeError err = loadConfig(); err && err->message != kMissing) {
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
  MaybeError err = loadConfig();
  FUZZ_CHECK(!err || err->message == kMissing);
  FUZZ_CHECK(config == loaded);
  return 0;
}
