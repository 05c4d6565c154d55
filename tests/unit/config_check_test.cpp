// What the configuration check names in a file: the key, its line, and why the agent
// cannot work with it; and the re-reading that provisioning does while it waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "support/test_support.hpp"

using testing_support::ScopedWorkDir;
using testing_support::writeFile;

namespace {

// Each key stands on a line of its own, so the expected line numbers can be counted off here:
// `call_no` is 1, `read_timeout` 5, `rest_api_get_device` 7, and a line appended to the text is 8.
// The values must give no finding, which the first case below checks.
const std::string kGood =
    "call_no: '01012345678'\n"
    "server_address: 10.0.0.5:20000\n"
    "max_retries: 3\n"
    "reconnect_interval: 5\n"
    "read_timeout: 60\n"
    "rest_api_endpoint: http://mgmt.local/api/alarm\n"
    "rest_api_get_device: https://mgmt.local/api/device\n";

// kGood with the line that starts with `key` replaced by `line` (removed when empty).
std::string goodWith(const std::string& key, const std::string& line) {
  std::string text;
  // Goes through the text line by line, newline included. kGood has to end in a newline: without
  // one, `find` would give npos, `end` would wrap to 0 and the loop would start over without end.
  for (std::size_t start = 0; start < kGood.size();) {
    const std::size_t end = kGood.find('\n', start) + 1;
    const std::string current = kGood.substr(start, end - start);
    // The colon makes the key match as a whole. A replaced line leaves the numbers of the later
    // lines as they are; a removed one moves them up by one.
    text += current.starts_with(key + ":") ? (line.empty() ? "" : line + "\n") : current;
    start = end;
  }
  return text;
}

// Keeps the order of the findings, so comparing the result with a list checks their number and
// order as well as their wording.
std::vector<std::string> findingLines(const ConfigReading& reading) {
  std::vector<std::string> lines;
  for (const ConfigFinding& f : reading.findings) lines.push_back(formatFinding("config.yaml", f));
  return lines;
}

// These endings are shared by two kinds of finding: a key left out (`missing, so 0: `) and a value
// that is 0 or less (`0 is not more than 0: `).
constexpr const char* kNoAttempt =
    "one connection attempt per series is made, not more; give the number of attempts, e.g. 3";
constexpr const char* kNoPause =
    "connection attempts and links would follow each other with no pause; give seconds, e.g. 5";
constexpr const char* kNoWait =
    "every link to the receiver would end at once; give the seconds to wait for a frame, e.g. 60";
// Comes after the reason for refusing the URL, which stands in parentheses before it.
constexpr const char* kUrlHint = "; it must be http:// or https:// followed by the server's name";

TEST(ConfigCheck, NamesEachFindingWithItsKeyAndLine) {
  // `lines` and `error` are independent: a file can have findings and still load, as with a typo
  // in an optional key, where `error` is nullptr.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    const char* error;  // what loadConfig returns; nullptr: none (the agent starts)
  };
  const Case cases[] = {
      {"a clean file", kGood, {}, nullptr},
      {"a typo in an optional key",
       goodWith("read_timeout", "read_timout: 60"),
       {"config.yaml:5: `read_timout`: unknown key; did you mean `read_timeout`?",
        std::string("config.yaml: `read_timeout`: missing, so 0: ") + kNoWait},
       nullptr},
      {"a typo in a required key",
       goodWith("call_no", "cal_no: '010'"),
       {"config.yaml:1: `cal_no`: unknown key; did you mean `call_no`?",
        "config.yaml: `call_no`: missing; it is required"},
       "missing required configuration"},
      {"a key in other letter case",
       goodWith("max_retries", "Max_Retries: 3"),
       {"config.yaml:3: `Max_Retries`: unknown key; did you mean `max_retries`?",
        std::string("config.yaml: `max_retries`: missing, so 0: ") + kNoAttempt},
       nullptr},
      {"an unknown key that is near none", kGood + "colour: blue\n", {"config.yaml:8: `colour`: unknown key"}, nullptr},
      {"only the required keys",
       "call_no: '1'\nserver_address: h:1\nrest_api_endpoint: http://r/\n",
       {std::string("config.yaml: `max_retries`: missing, so 0: ") + kNoAttempt,
        std::string("config.yaml: `reconnect_interval`: missing, so 0: ") + kNoPause,
        std::string("config.yaml: `read_timeout`: missing, so 0: ") + kNoWait,
        "config.yaml: `rest_api_get_device`: missing: the board cannot fetch its registration, so no alarm is relayed"},
       nullptr},
      {"a required key missing",
       goodWith("server_address", ""),
       {"config.yaml: `server_address`: missing; it is required"},
       "missing required configuration"},
      {"an empty call_no",
       goodWith("call_no", "call_no: ''"),
       {"config.yaml:1: `call_no`: empty; it is required"},
       "missing required configuration"},
      {"a call_no with nothing after the colon",
       goodWith("call_no", "call_no:"),
       {"config.yaml:1: `call_no`: empty; it is required"},
       "missing required configuration"},
      {"an empty file",
       "",
       {"config.yaml: the file holds no settings", "config.yaml: `call_no`: missing; it is required",
        "config.yaml: `server_address`: missing; it is required",
        "config.yaml: `rest_api_endpoint`: missing; it is required",
        std::string("config.yaml: `max_retries`: missing, so 0: ") + kNoAttempt,
        std::string("config.yaml: `reconnect_interval`: missing, so 0: ") + kNoPause,
        std::string("config.yaml: `read_timeout`: missing, so 0: ") + kNoWait,
        "config.yaml: `rest_api_get_device`: missing: the board cannot fetch its registration, so no alarm is relayed"},
       "missing required configuration"},
      {"an unclosed quote that swallows the keys after it",
       goodWith("call_no", "call_no: \"010-1234"),
       // It runs to the next quote: a reading that makes sense, but not the one meant.
       {"config.yaml:1: `call_no`: the value's opening \" is not closed on its line",
        "config.yaml: `server_address`: missing; it is required",
        "config.yaml: `rest_api_endpoint`: missing; it is required",
        std::string("config.yaml: `max_retries`: missing, so 0: ") + kNoAttempt,
        std::string("config.yaml: `reconnect_interval`: missing, so 0: ") + kNoPause,
        std::string("config.yaml: `read_timeout`: missing, so 0: ") + kNoWait,
        "config.yaml: `rest_api_get_device`: missing: the board cannot fetch its registration, so no alarm is relayed"},
       "missing required configuration"},
      {"an unclosed quote the reader stops at",
       goodWith("call_no", "call_no: \"010-1234") + "x: \"y\"\n",
       {"config.yaml:1: `call_no`: the value's opening \" is not closed on its line",
        "config.yaml:8: end of map not found"},
       "yaml-cpp: error at line 8, column 5: end of map not found"},
      {"an unclosed single quote with a quote doubled inside",
       "call_no: '1'\nrest_api_endpoint: http://r/\nserver_address: 'it''s\n",
       // The reader takes the end of the file for the closing quote.
       {"config.yaml:3: `server_address`: the value's opening ' is not closed on its line",
        std::string("config.yaml: `max_retries`: missing, so 0: ") + kNoAttempt,
        std::string("config.yaml: `reconnect_interval`: missing, so 0: ") + kNoPause,
        std::string("config.yaml: `read_timeout`: missing, so 0: ") + kNoWait,
        "config.yaml: `rest_api_get_device`: missing: the board cannot fetch its registration, so no alarm is relayed"},
       nullptr},
      {"an unclosed bracket",
       goodWith("rest_api_endpoint", "rest_api_endpoint: [http://x/"),
       {"config.yaml:6: `rest_api_endpoint`: the value's opening [ is not closed on its line",
        "config.yaml:7: end of sequence flow not found"},
       "yaml-cpp: error at line 7, column 20: end of sequence flow not found"},
      {"a word for a number",
       goodWith("max_retries", "max_retries: three"),
       {"config.yaml:3: `max_retries`: cannot read \"three\" as a 32-bit integer"},
       "yaml-cpp: error at line 3, column 14: max_retries: cannot read \"three\" as a 32-bit integer"},
      {"no connection attempts",
       goodWith("max_retries", "max_retries: 0"),
       {std::string("config.yaml:3: `max_retries`: 0 is not more than 0: ") + kNoAttempt},
       nullptr},
      {"a negative reconnect interval",
       goodWith("reconnect_interval", "reconnect_interval: -5"),
       {std::string("config.yaml:4: `reconnect_interval`: -5 is not more than 0: ") + kNoPause},
       nullptr},
      {"a zero read timeout",
       goodWith("read_timeout", "read_timeout: 0"),
       {std::string("config.yaml:5: `read_timeout`: 0 is not more than 0: ") + kNoWait},
       nullptr},
      {"an alarm URL without a scheme",
       goodWith("rest_api_endpoint", "rest_api_endpoint: 127.0.0.1:8080/alarm"),
       {std::string("config.yaml:6: `rest_api_endpoint`: the HTTP client cannot use this URL (unsupported protocol "
                    "scheme \"\")") +
        kUrlHint},
       nullptr},
      {"an alarm URL with a misspelt scheme",
       goodWith("rest_api_endpoint", "rest_api_endpoint: htps://mgmt.local/api/alarm"),
       {std::string("config.yaml:6: `rest_api_endpoint`: the HTTP client cannot use this URL (unsupported protocol "
                    "scheme \"htps\")") +
        kUrlHint},
       nullptr},
      {"an alarm URL with a space",
       goodWith("rest_api_endpoint", "rest_api_endpoint: http://mgmt.local/api/ alarm"),
       {std::string(
            "config.yaml:6: `rest_api_endpoint`: the HTTP client cannot use this URL (invalid URL: Bad path; it "
            "holds a blank)") +
        kUrlHint},
       nullptr},
      {"a lookup URL with an unknown scheme",
       goodWith("rest_api_get_device", "rest_api_get_device: ftp://mgmt.local/device"),
       {std::string("config.yaml:7: `rest_api_get_device`: the HTTP client cannot use this URL (unsupported protocol "
                    "scheme \"ftp\")") +
        kUrlHint},
       nullptr},
      {"an empty lookup URL",
       goodWith("rest_api_get_device", "rest_api_get_device: \"\""),
       {"config.yaml:7: `rest_api_get_device`: empty: the board cannot fetch its registration, so no alarm is relayed"},
       nullptr},
      {"a sequence at the top",
       "- call_no\n",
       {"config.yaml:1: the top level is a sequence, not a mapping of keys to values"},
       "yaml-cpp: error at line 1, column 1: config.yaml: the top level is a sequence, not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty record is what absent keys fall back to, which is why a missing number is reported
    // as 0.
    const ConfigReading reading = checkConfigText(c.text, Config{});
    EXPECT_EQ(findingLines(reading), c.lines);
    if (c.error) {
      // ASSERT leaves the test here, because the next line reads through `error` and needs it to
      // hold a value.
      ASSERT_TRUE(reading.error.has_value());
      EXPECT_EQ(reading.error->message, c.error);
    } else {
      // gtest evaluates the streamed part only when the comparison fails, and then `error` does
      // hold a value to read.
      EXPECT_EQ(reading.error, std::nullopt) << reading.error->message;
    }
  }
}

// `lookupUrlProblem` gives nullopt for a URL that can be used and otherwise the bare reason,
// without the file, line and hint that the findings above add.
TEST(ConfigCheck, TheLookupUrlIsCheckedAsTheLookupSendsIt) {
  EXPECT_EQ(lookupUrlProblem("https://mgmt.local/api/device"), std::nullopt);
  EXPECT_EQ(lookupUrlProblem("http://mgmt.local/api/device?site=3"), std::nullopt);
  EXPECT_EQ(lookupUrlProblem(""), "the registration lookup URL (rest_api_get_device) is empty");
  EXPECT_EQ(lookupUrlProblem("mgmt.local/api/device"), "unsupported protocol scheme \"\"");
  EXPECT_EQ(lookupUrlProblem("file:///etc/passwd"), "unsupported protocol scheme \"file\"");
  // Only the refusal matters here; the wording is left open.
  EXPECT_NE(lookupUrlProblem("http://mgmt.local/a device"), std::nullopt);
}

// `config` is one record shared by the whole test program, so it is cleared before and after each
// test; otherwise values left in memory would fill in for keys that a file lacks. `dir_` gives a
// test its own working directory, where the relative name `config.yaml` leads; it is created
// before SetUp and goes after TearDown.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { config = Config{}; }
  void TearDown() override { config = Config{}; }
  ScopedWorkDir dir_;
};

TEST_F(ConfigFile, LoadGivesTheFindingsAndAFileThatCannotBeReadIsOne) {
  std::vector<ConfigFinding> findings;
  MaybeError err = loadConfig(&findings);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "open config.yaml: No such file or directory");
  // A file that cannot be opened gives one finding with neither key nor line, just the text of the
  // error.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(formatFinding("config.yaml", findings[0]), "config.yaml: open config.yaml: No such file or directory");

  writeFile("config.yaml", goodWith("read_timeout", "read_timout: 60"));
  EXPECT_EQ(loadConfig(&findings), std::nullopt);
  // The vector still held one finding from the first call. Two now, not three, means that a load
  // replaces its contents rather than adding to them.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].key, "read_timout");
  // The findings did not stop the load: the file's values are in memory.
  EXPECT_EQ(config.CallNo, "01012345678");
}

TEST_F(ConfigFile, ReadingAgainTakesTheFileOnlyWhenItLoadsWhole) {
  writeFile("config.yaml", goodWith("rest_api_get_device", "rest_api_get_device: mgmt.local/device"));
  // The lookup URL lacks a scheme, but that is a finding and not an error, so the file loads and
  // gives the record that the re-reading starts from.
  ASSERT_EQ(loadConfig(), std::nullopt);
  const Config before = config;

  // Half-edited: the file fails; nothing of it is taken, not even the fixed URL.
  writeFile("config.yaml", goodWith("call_no", "call_no:") + "rest_api_get_device: https://fixed/device\n");
  // The error here is the empty `call_no`. `loadConfig` would keep the other decoded values in
  // such a case; this call leaves the record untouched as a whole, so values from two states of
  // the file are not mixed.
  ConfigReading reading = reloadConfigIfSound();
  EXPECT_TRUE(reading.error.has_value());
  EXPECT_EQ(config, before);

  writeFile("config.yaml", goodWith("rest_api_get_device", "rest_api_get_device: https://fixed/device"));
  // Now the file loads without error, so its values replace the record, the new URL among them.
  reading = reloadConfigIfSound();
  EXPECT_EQ(reading.error, std::nullopt);
  EXPECT_TRUE(reading.findings.empty());
  EXPECT_EQ(config.RestAPIGetDevice, "https://fixed/device");
}

}  // namespace
