// Which failed provisioning attempts lead to the restart of the board.
#include "provisioning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Provisioning, OnlyFailuresARestartMayCureLeadToIt) {
  struct Case {
    const char* name;
    std::string failures;  // one letter per failed attempt: c curable, f a fault of the file
    std::vector<AfterFailure> expected;
  };
  using A = AfterFailure;
  const A P = A::PauseAndRetry, R = A::RereadAndRetry, X = A::RestartBoard;
  const Case cases[] = {
      {"five failures of the server", "ccccc", {P, P, P, P, X}},
      {"an unusable lookup URL for ever", "ffffffffff", {R, R, R, R, R, R, R, R, R, R}},
      {"a fixed file gives the server a whole series", "ccccfcccc", {P, P, P, P, R, P, P, P, P}},
      {"then five in a row", "fccccc", {R, P, P, P, P, X}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningTally tally{.attempts = 5};
    std::vector<AfterFailure> got;
    for (char f : c.failures) got.push_back(afterFailedAttempt(tally, f == 'f'));
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
