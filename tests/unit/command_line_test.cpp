// What each command line asks for. Only the bare name runs the agent.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(CommandLine, EachFormAsksForOneThing) {
  using K = Command::Kind;
  // A form that is refused expects an empty `configFile`, even after `--check-config`; a form that
  // is accepted expects an empty `problem`.
  struct Case {
    std::vector<std::string_view> args;
    K kind;
    std::string configFile;
    std::string problem;
  };
  // An option has to match as a whole: `--check` and `--versions` are refused, not taken for their
  // near neighbours. Whatever follows `--version` or `--help` counts as its argument, so `--help
  // --version` is reported against `--help`. The empty string does not begin with a dash and is
  // therefore an unexpected argument.
  const Case cases[] = {
      {{}, K::Run, "", ""},
      {{"--version"}, K::Version, "", ""},
      {{"--help"}, K::Help, "", ""},
      {{"--check-config"}, K::CheckConfig, "config.yaml", ""},
      {{"--check-config", "/var/lib/kelvara/config.yaml"}, K::CheckConfig, "/var/lib/kelvara/config.yaml", ""},
      {{"--check-config", "a", "b"}, K::Misuse, "", "--check-config takes at most one file"},
      {{"--check-config", "--help"}, K::Misuse, "", "--check-config: not a file name: '--help'"},
      {{"--check-config", ""}, K::Misuse, "", "--check-config: not a file name: ''"},
      {{"--version", "x"}, K::Misuse, "", "--version takes no argument"},
      {{"--help", "--version"}, K::Misuse, "", "--help takes no argument"},
      {{"-h"}, K::Misuse, "", "unknown option '-h'"},
      {{"--check"}, K::Misuse, "", "unknown option '--check'"},
      {{"--versions"}, K::Misuse, "", "unknown option '--versions'"},
      {{"config.yaml"}, K::Misuse, "", "unexpected argument 'config.yaml'"},
      {{""}, K::Misuse, "", "unexpected argument ''"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The joined arguments label a failure; the row without arguments has an empty label.
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    const Command got = parseCommandLine(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.configFile, c.configFile);
    EXPECT_EQ(got.problem, c.problem);
  }
}

TEST(CommandLine, TheUsageNamesEveryOptionAndTheVersionLineTheProgram) {
  const std::string usage = usageText();
  // These are searched for as substrings, so the layout and wording around them may change without
  // breaking the test.
  for (const char* option : {"--check-config [FILE]", "--version", "--help", "kelvara(8)"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_TRUE(usage.ends_with("\n"));
  EXPECT_TRUE(versionLine().starts_with("kelvara ")) << versionLine();
}

}  // namespace
