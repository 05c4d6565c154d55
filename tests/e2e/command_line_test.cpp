// The options of the real binary: they answer and leave the directory, the board and
// the network alone, configured or not.
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "e2e/e2e_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class CommandLine : public AgentWorld {
 protected:
  // Runs the agent with `args` in `where` and returns its exit status; -1 if it did not end.
  int run(const std::filesystem::path& where, const std::vector<std::string>& args, std::string& console) {
    AgentProcess a(where, {}, args);
    const int status = a.waitExit(10s);
    console = a.console();
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(CommandLine, OptionsAnswerAndLeaveTheDirectoryAsItWas) {
  struct Case {
    const char* name;
    bool configured;  // a config.yaml the agent would start with
    std::vector<std::string> args;
    int status;
    std::string consoleStart;
  };
  const Case cases[] = {
      {"version, empty", false, {"--version"}, 0, "kelvara 2.0.0\n"},
      {"help, empty", false, {"--help"}, 0, "Usage: kelvara "},
      {"unknown option, empty", false, {"--bogus"}, 2, "kelvara: unknown option '--bogus'\nUsage: kelvara "},
      {"an argument, empty", false, {"start"}, 2, "kelvara: unexpected argument 'start'\nUsage: kelvara "},
      {"check, empty", false, {"--check-config"}, 1, "config.yaml: open config.yaml: No such file or directory\n"},
      // On a configured board none of these starts the agent: no lookup, no eth0, no log.
      {"help, configured", true, {"--help"}, 0, "Usage: kelvara "},
      {"version, configured", true, {"--version"}, 0, "kelvara 2.0.0\n"},
      {"unknown option, configured", true, {"-v"}, 2, "kelvara: unknown option '-v'\n"},
      {"check, configured", true, {"--check-config"}, 0, "config.yaml: no findings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir work;
    if (c.configured) writeAgentConfig(work.path(), cfg);
    const auto before = entries(work.path());
    std::string console;
    EXPECT_EQ(run(work.path(), c.args, console), c.status) << console;
    EXPECT_TRUE(console.starts_with(c.consoleStart)) << console;
    EXPECT_EQ(entries(work.path()), before);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(gpioValue(269), "");
}

TEST_F(CommandLine, CheckConfigNamesEachKeyOfTheFileItIsGivenAndFailsOnWarnings) {
  ScopedWorkDir work;
  cfg.maxRetries = 0;
  cfg.restApiEndpoint = "htps://mgmt.local/alarm";
  writeAgentConfig(work.path(), cfg);
  writeFile(work.path() / "config.yaml", readFile(work.path() / "config.yaml") + "read_timout: 60\n");
  writeFile(work.path() / "other.yaml", "call_no: '1'\n");
  const auto before = entries(work.path());

  std::string console;
  EXPECT_EQ(run(work.path(), {"--check-config"}, console), 1);
  EXPECT_EQ(console,
            "config.yaml:3: `max_retries`: 0 is not more than 0: one connection attempt per series is made, not "
            "more; give the number of attempts, e.g. 3\n"
            "config.yaml:6: `rest_api_endpoint`: the HTTP client cannot use this URL (unsupported protocol scheme "
            "\"htps\"); it must be http:// or https:// followed by the server's name\n"
            "config.yaml:8: `read_timout`: unknown key; did you mean `read_timeout`?\n");
  // Another file, by the name it was given.
  EXPECT_EQ(run(work.path(), {"--check-config", "other.yaml"}, console), 1);
  EXPECT_TRUE(console.starts_with("other.yaml: `server_address`: missing; it is required\n")) << console;
  EXPECT_EQ(entries(work.path()), before);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
