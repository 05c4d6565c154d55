// The example configuration shipped in the package must be one the agent accepts as it is.
#include <gtest/gtest.h>

#include <vector>

#include "config.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::readFile;
using testing_support::ScopedWorkDir;
using testing_support::writeFile;

TEST(ConfigExample, IsAcceptedByTheAgent) {
  ScopedWorkDir dir;
  writeFile(dir.path() / "config.yaml", readFile(KELVARA_SOURCE_DIR "/packaging/config.yaml.example"));

  std::vector<ConfigFinding> findings;
  ASSERT_FALSE(loadConfig(&findings)) << "the example is rejected";
  // What kelvara --check-config says of it: nothing (its comments are no keys).
  for (const ConfigFinding& f : findings) ADD_FAILURE() << formatFinding("config.yaml.example", f);
  const Config loaded = configSnapshot();
  EXPECT_FALSE(validateConfig(loaded));
  EXPECT_EQ(loaded.CallNo, "010-1234-5678");
  EXPECT_EQ(loaded.ServerAddress, "192.168.0.50:20000");
  EXPECT_EQ(loaded.MaxRetries, 3);
  EXPECT_EQ(loaded.ReconnectInterval, 5);
  EXPECT_EQ(loaded.ReadTimeout, 60);
  EXPECT_EQ(loaded.RestAPIEndpoint, "https://mgmt.example.net/api/alarm");
  EXPECT_EQ(loaded.RestAPIGetDevice, "https://mgmt.example.net/api/device");
}

}  // namespace
