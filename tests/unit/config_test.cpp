/*
 * Checks how the agent's settings travel between `config.yaml` and the shared in-memory record
 * `config`, in both directions, and how the record is printed. Keys absent from a file keep what
 * memory held, so a test first sets `config` to a known state: empty to see the file's values
 * alone, full to see what a load leaves alone. Writing is tested through `encodeConfig` for the
 * text and `updateConfigFile` for the whole save, often followed by a load of the result. On a
 * failed save the message, the old number and the files in the directory are compared.
 */
#include "config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedWorkDir;
using testing_support::writeFile;

// Failed comparisons print a record as the agent's own start-up line does.
void PrintTo(const Config& c, std::ostream* out) { *out << formatConfig(c); }

namespace {

// `call_no` is written without quotes and must still load as text with its leading zero. Tests
// that edit this text cut from a key to the next newline, so a key has to appear once, on a line
// of its own.
const char* const kFullFile =
    "call_no: 01012345678\n"
    "server_address: 10.0.0.5:20000\n"
    "max_retries: 3\n"
    "reconnect_interval: 5\n"
    "read_timeout: 30\n"
    "rest_api_endpoint: http://mgmt.local/api/alarm\n"
    "rest_api_get_device: http://mgmt.local/api/device\n";

// Has to agree with kFullFile value by value.
Config fullConfig() {
  Config c;
  c.CallNo = "01012345678";
  c.ServerAddress = "10.0.0.5:20000";
  c.MaxRetries = 3;
  c.ReconnectInterval = 5;
  c.ReadTimeout = 30;
  c.RestAPIEndpoint = "http://mgmt.local/api/alarm";
  c.RestAPIGetDevice = "http://mgmt.local/api/device";
  return c;
}

// Listing the whole directory lets a test notice a temporary file left behind under a name it
// cannot know beforehand.
std::set<std::string> directoryEntries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// `index` counts from 0: `call_no` is 0 and `rest_api_get_device` 6. The text must hold at least
// `index` newlines, since a failed `find` gives npos, and npos + 1 wraps to 0, back to the first
// line.
std::string lineOf(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// The record is global to the program, so it is cleared on both sides of a test to keep one from
// passing on the values of another. The file names in the tests are relative and lead into `dir_`.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override { config = Config{}; }
  void TearDown() override { config = Config{}; }

  ScopedWorkDir dir_;
};

// --- loading -------------------------------------------------------------

TEST_F(ConfigStore, LoadsEveryKeyOfACompleteFile) {
  writeFile("config.yaml", kFullFile);
  EXPECT_EQ(loadConfig(), std::nullopt);
  EXPECT_EQ(config, fullConfig());
}

// Text fields take the characters of the scalar and skip YAML's typing, so `0x1F` does not become
// 31 nor `yes` a boolean. Quotes, escapes, surrounding blanks and comments are syntax and are
// taken off.
TEST_F(ConfigStore, TextFieldsKeepTheScalarExactlyAsWritten) {
  struct Case {
    const char* written;
    const char* expected;
  };
  const Case cases[] = {
      {"0123", "0123"},  // a phone number keeps its leading zero
      {"007", "007"},
      {"1e3", "1e3"},
      {"0x1F", "0x1F"},
      {"1_000", "1_000"},
      {"12:30", "12:30"},
      {".inf", ".inf"},
      {"yes", "yes"},
      {"true", "true"},
      {"Off", "Off"},
      {"2024-03-15", "2024-03-15"},
      {"'007'", "007"},
      {"\"a\\tb\\\\c\"", "a\tb\\c"},
      {"\"null\"", "null"},
      {"  spaced out   # comment", "spaced out"},
      {"http://h:8080/p?a=b&c=d", "http://h:8080/p?a=b&c=d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    config = Config{};
    writeFile("config.yaml", std::string("call_no: ") + c.written +
                                 "\nserver_address: s\nrest_api_endpoint: r\nrest_api_get_device: " + c.written + "\n");
    ASSERT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config.CallNo, c.expected);
    EXPECT_EQ(config.RestAPIGetDevice, c.expected);
  }
}

TEST_F(ConfigStore, NumberFieldsTakeOnlyPlainIntegersInThe32BitRange) {
  struct Accepted {
    const char* written;
    std::int32_t value;
  };
  // The lowest value is written -2147483647 - 1 because 2147483648 does not fit an int. The limit
  // applies to the value and not to the number of digits, so the long row of zeros before 42 is
  // accepted.
  const Accepted accepted[] = {
      {"5", 5},
      {"-3", -3},
      {"+5", 5},
      {"0", 0},
      {"-0", 0},
      {"007", 7},  // decimal: a leading zero is not octal
      {"0x10", 16},
      {"0xfF", 255},
      {"0o17", 15},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"0x7fffffff", 2147483647},
      {"00000000000000000000042", 42},
      {"", 0},
      {"~", 0},
      {"null", 0},
      {"7 # seconds", 7},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.written);
    // The file holds a single key; the required ones come from memory, or the load would fail. As
    // the record starts with a read timeout of 30, a 0 afterwards shows that the file's value was
    // taken.
    config = fullConfig();
    writeFile("config.yaml", std::string("read_timeout: ") + c.written + "\n");
    ASSERT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config.ReadTimeout, c.value);
  }

  // clang-format off
  const char* const rejected[] = {
      "'3'",         "\"3\"",      "3.0",  "1e3",       "abc",         "true",   "2147483648", "-2147483649",
      "0x80000000",  "1_000",      "-0x10", "0b101",    "0X10",        "0o",     "0x",         "+",
      "99999999999999999999999", "[1]", "{a: 1}", ".inf", "12:30", "5s",
  };
  // clang-format on
  for (const char* written : rejected) {
    SCOPED_TRACE(written);
    config = fullConfig();
    writeFile("config.yaml", std::string("call_no: changed\nmax_retries: ") + written + "\n");
    MaybeError err = loadConfig();
    ASSERT_NE(err, std::nullopt);
    EXPECT_TRUE(err->message.starts_with("yaml-cpp: error at line 2")) << err->message;
    EXPECT_NE(err->message.find("max_retries"), std::string::npos) << err->message;
    // Nothing of a file that fails to decode is taken over.
    EXPECT_EQ(config, fullConfig());
  }
}

TEST_F(ConfigStore, AbsentKeysKeepTheirFieldsAndNullValuesClearThem) {
  // A full record tells the two cases apart: `reconnect_interval` is not in the file and stays 5,
  // while `max_retries` is there without a value and goes from 3 to 0. Keys match by exact case,
  // so `Call_No` is an unknown key and is passed over.
  config = fullConfig();
  writeFile("config.yaml",
            "# hand-edited\n"
            "call_no: 0299998888\n"
            "max_retries:\n"
            "read_timeout: ~\n"
            "rest_api_get_device: null\n"
            "unknown_key: [whatever, {nested: 1}]\n"
            "Call_No: ignored\n");
  EXPECT_EQ(loadConfig(), std::nullopt);
  Config expected = fullConfig();
  expected.CallNo = "0299998888";
  expected.MaxRetries = 0;
  expected.ReadTimeout = 0;
  expected.RestAPIGetDevice = "";
  EXPECT_EQ(config, expected);
}

TEST_F(ConfigStore, OnlyTheThreeRequiredKeysLoadWithZerosAndEmptyLookup) {
  writeFile("config.yaml", "rest_api_endpoint: http://r\ncall_no: '1'\nserver_address: h:1\n");
  EXPECT_EQ(loadConfig(), std::nullopt);
  Config expected;
  expected.CallNo = "1";
  expected.ServerAddress = "h:1";
  expected.RestAPIEndpoint = "http://r";
  EXPECT_EQ(config, expected);
}

// The required values are checked after decoding, on the merged record. So unlike a value that
// cannot be decoded, an empty one gives an error but leaves the file's other values in memory.
TEST_F(ConfigStore, MissingRequiredValueIsReportedAndDecodedValuesStay) {
  const char* const required[] = {"call_no", "server_address", "rest_api_endpoint"};
  const char* const emptyForms[] = {"", " ~", " null", " ''", " \"\""};
  for (const char* key : required) {
    for (const char* form : emptyForms) {
      SCOPED_TRACE(std::string(key) + ":" + form);
      config = Config{};
      std::string text = kFullFile;
      size_t at = text.find(std::string(key) + ":");
      size_t end = text.find('\n', at);
      // Replaces the text from the key to the end of its line but keeps the newline, so the next
      // key stays on its own line.
      text.replace(at, end - at, std::string(key) + ":" + form);
      writeFile("config.yaml", text);
      MaybeError err = loadConfig();
      ASSERT_NE(err, std::nullopt);
      EXPECT_EQ(err->message, "missing required configuration");
      EXPECT_EQ(config.MaxRetries, 3);
      EXPECT_EQ(config.RestAPIGetDevice, "http://mgmt.local/api/device");
    }
    // A key left out altogether on a first load is just as missing.
    SCOPED_TRACE(std::string(key) + " absent");
    // The record has to be empty here: a value in memory would stand in for the absent key and the
    // load would succeed.
    config = Config{};
    std::string text = kFullFile;
    size_t at = text.find(std::string(key) + ":");
    text.erase(at, text.find('\n', at) + 1 - at);
    writeFile("config.yaml", text);
    MaybeError err = loadConfig();
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->message, "missing required configuration");
  }
}

TEST_F(ConfigStore, EmptyDocumentChangesNothing) {
  for (const char* text : {"", "# only a comment\n", "---\n", "~\n"}) {
    SCOPED_TRACE(text);
    config = Config{};
    writeFile("config.yaml", text);
    MaybeError err = loadConfig();
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->message, "missing required configuration");
    EXPECT_EQ(config, Config{});

    // The file is unchanged and only memory differs. The required values are now there from
    // before, so the same empty document loads without error.
    config = fullConfig();
    EXPECT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config, fullConfig());
  }
}

// A missing file fails at opening, a directory at reading: Linux opens a directory for reading but
// refuses the read. The first word of the message tells the two apart.
TEST_F(ConfigStore, UnreadableFileGivesTheFileSystemErrorAndKeepsConfig) {
  config = fullConfig();
  MaybeError err = loadConfig();
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message, "open config.yaml: No such file or directory");
  EXPECT_EQ(config, fullConfig());

  fs::create_directory("config.yaml");
  err = loadConfig();
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message, "read config.yaml: Is a directory");
  EXPECT_EQ(config, fullConfig());
}

TEST_F(ConfigStore, MalformedYamlGivesTheReaderErrorAndKeepsConfig) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // The first five rows fail in the YAML reader; the last four are valid YAML of the wrong shape.
  // Both kinds get the reader's form of message, with a line.
  const Case cases[] = {
      {"call_no: [1, 2\n", "yaml-cpp: error at line"},
      {"call_no: a: b\n", "yaml-cpp: error at line"},
      {"call_no: a\n  bad: indent\n", "yaml-cpp: error at line"},
      {"call_no: \"a\\q\"\n", "unknown escape"},
      {"call_no: *nowhere\n", "anchor"},
      {"- call_no\n- x\n", "config.yaml: the top level is a sequence, not a mapping"},
      {"just some text\n", "config.yaml: the top level is a scalar, not a mapping"},
      {"call_no: [0123]\n", "call_no: cannot read a sequence as text"},
      {"server_address: {host: h}\n", "server_address: cannot read a mapping as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config = fullConfig();
    writeFile("config.yaml", c.text);
    MaybeError err = loadConfig();
    ASSERT_NE(err, std::nullopt);
    EXPECT_TRUE(err->message.starts_with("yaml-cpp: error at line")) << err->message;
    EXPECT_NE(err->message.find(c.fragment), std::string::npos) << err->message;
    EXPECT_EQ(config, fullConfig());
  }
}

TEST_F(ConfigStore, LoadHoldsTheLockExclusivelyWhileReadingTheFile) {
  // A FIFO holds loadConfig inside its read until this test writes the file's text.
  ASSERT_EQ(::mkfifo("config.yaml", 0644), 0);
  // Begins as an error, so a load that did not run cannot pass for one that succeeded.
  MaybeError result = Error{"not run"};
  std::thread loader([&] { result = loadConfig(); });
  int writer = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails until it is open for reading. Success
  // therefore means that the loader has opened the file and depends on this test for its text.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    writer = ::open("config.yaml", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  // The loader cannot finish before the text is written, so a shared lock granted now would mean
  // that it reads the file without holding the lock exclusively. The lock is given back at once;
  // kept, it could block the loader for good.
  bool readerGotIn = configMutex.try_lock_shared();
  if (readerGotIn) configMutex.unlock_shared();
  std::string text = kFullFile;
  // The text is far shorter than PIPE_BUF, so one write takes it whole; closing the writer then
  // gives the loader its end of file.
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  // `result` may be read only after the loader thread has been joined.
  loader.join();
  EXPECT_FALSE(readerGotIn) << "a shared reader got in while the file was being read";
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(configSnapshot(), fullConfig());
}

// --- writing -------------------------------------------------------------

TEST_F(ConfigStore, EncodesSevenLinesInKeyOrder) {
  Config c = fullConfig();
  c.MaxRetries = -1;
  c.ReadTimeout = -2147483647 - 1;
  // An empty text has to appear as a pair of quotes, because nothing after the colon would read as
  // null.
  c.RestAPIGetDevice = "";
  Result<std::string> text = encodeConfig(c);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "call_no: \"01012345678\"\n"
            "server_address: 10.0.0.5:20000\n"
            "max_retries: -1\n"
            "reconnect_interval: 5\n"
            "read_timeout: -2147483648\n"
            "rest_api_endpoint: http://mgmt.local/api/alarm\n"
            "rest_api_get_device: \"\"\n");
}

TEST_F(ConfigStore, QuotesTextsThatATypedReaderWouldReadAsSomethingElse) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Quotes are expected wherever a YAML 1.1 or 1.2 reader would give the bare text another type or
  // could not read it: `1:20` is the base-60 number 80 in 1.1, and `017` is octal 15. The whole
  // text has to fit such a form, so `0x`, `+` and `yess` stay bare. The length 3 keeps the zero
  // byte in `a\0b`, and literals such as `"\xef\xb7\x90" "b"` are split because the hex escape
  // would take the `b` as one more digit.
  const std::vector<Case> cases = {
      // Bare: read back as the same text by any reader.
      {"abc", "abc"},
      {"10.0.0.5:20000", "10.0.0.5:20000"},
      {"http://h/p?a=b&c=d", "http://h/p?a=b&c=d"},
      {"-x", "-x"},
      {"a:b", "a:b"},
      {"q\"b\\", "q\"b\\"},
      {"a  b", "a  b"},
      {"yess", "yess"},
      {"nul", "nul"},
      {"0x", "0x"},
      {"2024-03-15x", "2024-03-15x"},
      {"Yes!", "Yes!"},
      {"_1", "_1"},
      {"+", "+"},
      {"\xea\xb2\xbd\xeb\xb3\xb4", "\xea\xb2\xbd\xeb\xb3\xb4"},
      // Quoted: empty, null, booleans of YAML 1.1 and 1.2.
      {"", "\"\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"Null", "\"Null\""},
      {"NULL", "\"NULL\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"ON", "\"ON\""},
      {"off", "\"off\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      // Numbers in every form a 1.1 or 1.2 reader takes.
      {"0123", "\"0123\""},
      {"01012345678", "\"01012345678\""},
      {"123", "\"123\""},
      {"-5", "\"-5\""},
      {"+5", "\"+5\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {"017", "\"017\""},
      {"1:20", "\"1:20\""},
      {"190:20:30.15", "\"190:20:30.15\""},
      {"1.5", "\"1.5\""},
      {"1.", "\"1.\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"-1.5E+3", "\"-1.5E+3\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"1.2.3", "\"1.2.3\""},  // the YAML 1.1 float pattern takes it
      // Dates and times.
      {"2024-03-15", "\"2024-03-15\""},
      {"2024-3-5", "\"2024-3-5\""},
      {"2024-03-15T08:05:09Z", "\"2024-03-15T08:05:09Z\""},
      {"2024-03-15 08:05:09", "\"2024-03-15 08:05:09\""},
      {"2024-03-15t08:05:09.5+09:00", "\"2024-03-15t08:05:09.5+09:00\""},
      // Merge and value keys of YAML 1.1.
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      // Not allowed bare at all.
      {"#h", "\"#h\""},
      {"a #b", "\"a #b\""},
      {"x: y", "\"x: y\""},
      {"a:", "\"a:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"tab\tx", "\"tab\\tx\""},
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"\"a", "\"\\\"a\""},
      {"'a", "\"'a\""},
      {"@a", "\"@a\""},
      {"`a", "\"`a\""},
      {"!a", "\"!a\""},
      {"&a", "\"&a\""},
      {"*a", "\"*a\""},
      {"%a", "\"%a\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"[a", "\"[a\""},
      {"{a", "\"{a\""},
      {"-", "\"-\""},
      {"- a", "\"- a\""},
      {"? a", "\"? a\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a\x01", "\"a\\x01\""},
      {"a\x7f", "\"a\\x7f\""},
      // clang-format off
      {"a\xc2\x85", "\"a\\x85\""},           // NEL, a line break to YAML 1.1
      {"a\xe2\x80\xa8", "\"a\\u2028\""},     // line separator
      {"\xef\xbb\xbf" "a", "\"\\ufeffa\""},  // byte order mark
      // Noncharacters are text too; the YAML library's writer would turn them into U+FFFD.
      {"a\xef\xbf\xbe", "\"a\\ufffe\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"a\xef\xb7\x90" "b", "\"a\\ufdd0b\""},
      {"\xef\xb7\xaf", "\"\\ufdef\""},
      {"\xf0\x9f\xbf\xbe", "\"\\U0001fffe\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xea\xb2\xbd\xef\xbf\xbe #\"", "\"\xea\xb2\xbd\\ufffe #\\\"\""},  // other characters stay raw
      // clang-format on
      // Neighbours of noncharacters are ordinary.
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xef\xb7\xb0", "\xef\xb7\xb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Config cfg = fullConfig();
    // The text goes into the optional key, since the empty one in a required key would make the
    // load below fail.
    cfg.RestAPIGetDevice = c.text;
    Result<std::string> text = encodeConfig(cfg);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(lineOf(*text, 6), "rest_api_get_device: " + c.written);
    // A line break inside the text must be escaped, so seven keys give seven lines whatever the
    // text holds.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7);

    writeFile("config.yaml", *text);
    // Clears the previous row's value, so that what is compared comes from the file.
    config = Config{};
    ASSERT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config.RestAPIGetDevice, c.text);
  }
}

TEST_F(ConfigStore, HostileTextsReadBackExactly) {
  // Thirteen-byte "phone numbers" with the characters that break naive writers.
  // clang-format off
  std::vector<std::string> texts = {
      "0101\"2345678",  "01012#345678",  "0101: 234567",  "010\\12345678", "0101\t2345678",
      "0101\n2345678",  " 010123456789", "010123456789 ", "#010123456789", "0101 #234567",
      "'010123456789", "\"01012345678\"", "01012345678\\", "- 0101234567", "0101\r\n234567",
  };
  // Plus strings mixed from the pieces that matter to YAML, from a fixed seed.
  const std::vector<std::string> pieces = {
      "\"", "#", ": ", "\\", "\t", "\n", "\r", " ", "0", "1", "9", "-", ".", ":", "y", "n", "~", "'", "!", "&",
      "*", "[", "]", "{", "}", ",", "%", "@", "`", "|", ">", "?", "e", "_", "+", "x", "o", "T", "Z", "\x01",
      "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xc2\x85", "\xef\xbb\xbf", "\xea\xb2\xbd", "\xc2\xa0",
      "\xef\xbf\xbe", "\xef\xbf\xbf", "\xef\xb7\x90", "\xf0\x9f\xbf\xbf", "\xef\xbf\xbd"};
  // clang-format on
  std::mt19937 random(20240315);
  // mt19937 gives the same numbers for a seed on every platform, and no distribution is put in
  // between, so a failure can be repeated. The 3000 mixed texts join the 15 above.
  for (int i = 0; i < 3000; ++i) {
    // Pieces are added until there are at least 13 bytes. The longest piece has 4, so a text ends
    // up with 13 to 16.
    std::string text;
    while (text.size() < 13) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }

  for (size_t i = 0; i < texts.size(); ++i) {
    Config cfg;
    cfg.CallNo = texts[i];
    // Neighbouring texts fill the four text fields, so a text passes through each of them in turn.
    // The remainder wraps the last ones round to the start: at i = 3014 this field takes texts[0].
    cfg.ServerAddress = texts[(i + 1) % texts.size()];
    cfg.MaxRetries = static_cast<std::int32_t>(random());
    cfg.ReconnectInterval = -static_cast<std::int32_t>(i);
    cfg.ReadTimeout = 2147483647;
    cfg.RestAPIEndpoint = texts[(i + 2) % texts.size()];
    cfg.RestAPIGetDevice = texts[(i + 3) % texts.size()];
    Result<std::string> text = encodeConfig(cfg);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 7) << *text;
    fs::remove("config.yaml");  // a fresh file: ext4 flushes a truncated one on close
    writeFile("config.yaml", *text);
    config = Config{};
    ASSERT_EQ(loadConfig(), std::nullopt) << *text;
    ASSERT_EQ(config, cfg) << ::testing::PrintToString(*text);
  }
}

TEST_F(ConfigStore, LongTextsAreWrittenOnOneLineAndReadBack) {
  // Long enough to exhaust the stack of a matcher that recurses per character.
  const std::string digits(300000, '7');
  const std::string url = "http://mgmt.local/" + std::string(300000, 'p');
  struct Case {
    std::string text;
    bool quoted;
  };
  // The rows differ in where a number check can decide: the first two are numbers to the end and
  // need quotes, the URL differs at its first character, and the last has 300000 digits before the
  // `x` that makes it plain text.
  const Case cases[] = {
      {digits, true},
      {"1_" + digits + ".5", true},
      {url, false},
      {digits + "x" + std::string(70, 'q'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24));
    Config cfg = fullConfig();
    cfg.ServerAddress = c.text;
    Result<std::string> text = encodeConfig(cfg);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7);
    EXPECT_EQ(lineOf(*text, 1), "server_address: " + (c.quoted ? "\"" + c.text + "\"" : c.text));
    fs::remove("config.yaml");
    writeFile("config.yaml", *text);
    config = Config{};
    ASSERT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config.ServerAddress, c.text);
  }
}

TEST_F(ConfigStore, UpdateRewritesTheWholeFileFromMemory) {
  // The file has another key order, a comment, a key the agent does not know and no numbers. The
  // record keeps none of that layout, so the rewrite brings the fixed order, drops the comment and
  // `extra`, and writes the missing numbers as 0.
  writeFile("config.yaml",
            "# board 7\n"
            "rest_api_get_device: http://mgmt.local/api/device\n"
            "server_address: 10.0.0.5:20000\n"
            "extra: dropped\n"
            "rest_api_endpoint: http://mgmt.local/api/alarm\n"
            "call_no: 01012345678\n");
  ASSERT_EQ(loadConfig(), std::nullopt);
  config.ServerAddress = "192.168.7.20:20000";  // as provisioning leaves it

  EXPECT_EQ(updateConfigFile("0299998888"), std::nullopt);
  EXPECT_EQ(config.CallNo, "0299998888");
  EXPECT_EQ(readFile("config.yaml"),
            "call_no: \"0299998888\"\n"
            "server_address: 192.168.7.20:20000\n"
            "max_retries: 0\n"
            "reconnect_interval: 0\n"
            "read_timeout: 0\n"
            "rest_api_endpoint: http://mgmt.local/api/alarm\n"
            "rest_api_get_device: http://mgmt.local/api/device\n");

  Config written = config;
  config = Config{};
  ASSERT_EQ(loadConfig(), std::nullopt);
  EXPECT_EQ(config, written);
}

TEST_F(ConfigStore, UpdateReplacesTheFileAtomicallyKeepingItsMode) {
  writeFile("config.yaml", kFullFile);
  ASSERT_EQ(loadConfig(), std::nullopt);
  ::chmod("config.yaml", 0604);
  // A second name for the old file: an in-place rewrite would change it too.
  ASSERT_EQ(::link("config.yaml", "before.yaml"), 0);
  // Under this mask a newly created file would lose the permission for others: 0604 & ~077 is
  // 0600. The 0604 expected below shows that the old file's mode is carried over.
  mode_t savedMask = ::umask(077);
  MaybeError err = updateConfigFile("0311112222");
  ::umask(savedMask);

  EXPECT_EQ(err, std::nullopt);
  // The second name still leads to the old content, so the new text went into another file that
  // then took over the name.
  EXPECT_EQ(readFile("before.yaml"), kFullFile);
  EXPECT_EQ(lineOf(readFile("config.yaml"), 0), "call_no: \"0311112222\"");
  struct stat st {};
  ASSERT_EQ(::stat("config.yaml", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(directoryEntries(dir_.path()), (std::set<std::string>{"before.yaml", "config.yaml"}));

  // The same number again: the file already says so, and is not written at all.
  bool written = true;
  // `written` starts as true, so the false has to come from the call.
  EXPECT_EQ(updateConfigFile("0311112222", &written), std::nullopt);
  EXPECT_FALSE(written);
  struct stat again {};
  ASSERT_EQ(::stat("config.yaml", &again), 0);
  // Same inode and same modification time: the file was neither replaced by a rename nor rewritten
  // in place.
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

TEST_F(ConfigStore, UpdateCreatesAMissingFile) {
  config = fullConfig();
  // With no old file to take the mode from, the process's mask applies: 0666 & ~027 is 0640.
  mode_t savedMask = ::umask(027);
  MaybeError err = updateConfigFile("01099990000");
  ::umask(savedMask);
  ASSERT_EQ(err, std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat("config.yaml", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // it may hold the server URLs' credentials
  config = Config{};
  ASSERT_EQ(loadConfig(), std::nullopt);
  Config expected = fullConfig();
  expected.CallNo = "01099990000";
  EXPECT_EQ(config, expected);
}

TEST_F(ConfigStore, FailedWriteRestoresTheOldNumberAndLeavesTheFile) {
  if (!testing_support::insideTestNamespace()) GTEST_SKIP() << "needs the test namespace to mount";
  writeFile("config.yaml", kFullFile);
  ASSERT_EQ(loadConfig(), std::nullopt);
  {
    testing_support::ScopedReadOnlyMount readOnly(dir_.path());
    ASSERT_TRUE(readOnly.ok()) << "could not make the work directory read-only: " << readOnly.failure();
    // The save fails at its first step on disk, creating the temporary file, so the old file is
    // not touched.
    MaybeError err = updateConfigFile("0299998888");
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->message,
              "failed to write config file: create temporary file for config.yaml: Read-only file system");
    EXPECT_EQ(config.CallNo, "01012345678");
  }
  EXPECT_EQ(readFile("config.yaml"), kFullFile);
  EXPECT_EQ(directoryEntries(dir_.path()), std::set<std::string>{"config.yaml"});
}

TEST_F(ConfigStore, FailedRenameRemovesTheTemporaryFile) {
  config = fullConfig();
  // A directory that is not empty stands where the file should go. The temporary file can still be
  // created next to it, and the failure comes at the rename, when there is a file to remove again.
  fs::create_directories("config.yaml/occupied");
  MaybeError err = updateConfigFile("0299998888");
  ASSERT_NE(err, std::nullopt);
  EXPECT_TRUE(err->message.starts_with("failed to write config file: rename config.yaml.tmp-")) << err->message;
  EXPECT_TRUE(err->message.ends_with(" config.yaml: Is a directory")) << err->message;
  EXPECT_EQ(config.CallNo, "01012345678");
  EXPECT_EQ(directoryEntries(dir_.path()), std::set<std::string>{"config.yaml"});
}

TEST_F(ConfigStore, FailedMarshalRestoresTheOldNumberAndLeavesTheFile) {
  writeFile("config.yaml", kFullFile);
  ASSERT_EQ(loadConfig(), std::nullopt);

  // Bytes that are not UTF-8 cannot be written as YAML text.
  MaybeError err = updateConfigFile("0101234\xff");
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message, "failed to marshal config: call_no: text is not valid UTF-8");
  EXPECT_EQ(config.CallNo, "01012345678");

  // The new number is valid this time and another field is at fault: 0xc0 0xae spells `.` in two
  // bytes where UTF-8 allows one. The old number must come back all the same.
  config.ServerAddress = "10.0.0.5\xc0\xae:20000";  // an overlong '.'
  err = updateConfigFile("0299998888");
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message, "failed to marshal config: server_address: text is not valid UTF-8");
  EXPECT_EQ(config.CallNo, "01012345678");

  EXPECT_EQ(readFile("config.yaml"), kFullFile);
  EXPECT_EQ(directoryEntries(dir_.path()), std::set<std::string>{"config.yaml"});
}

// Encoders that get the text wrong, standing in for a writer that changes a value.
Result<std::string> encodeAnotherNumber(const Config& cfg) {
  // Changes a copy, so the text is valid YAML with its seven keys and just the number differs from
  // the record.
  Config changed = cfg;
  changed.CallNo = "01000000000";
  return encodeConfig(changed);
}
Result<std::string> encodeBrokenYaml(const Config&) { return std::string("call_no: [\n"); }
Result<std::string> encodeSixKeys(const Config& cfg) {
  Result<std::string> text = encodeConfig(cfg);
  // Cuts from the last occurrence of the key to the end of the text; this key is written last, so
  // six whole lines remain.
  if (text) text->erase(text->rfind("rest_api_get_device"));
  return text;
}

// The save reads the encoded text back and compares it with the record. A difference stops it with
// the key's name, the old number returns to memory, and the directory holds nothing but the old
// file.
TEST_F(ConfigStore, SaveThatWouldNotReadBackIsRefusedAndRolledBack) {
  struct Case {
    const char* name;
    Result<std::string> (*encoder)(const Config&);
    std::string error;
  };
  const Case cases[] = {
      {"another value", &encodeAnotherNumber,
       "failed to marshal config: call_no: the written value would read back as a different one"},
      {"a key left out", &encodeSixKeys,
       "failed to marshal config: rest_api_get_device: the written value would read back as a different one"},
      {"not YAML", &encodeBrokenYaml, "failed to marshal config: the written text does not read back: "},
  };
  writeFile("config.yaml", kFullFile);
  ASSERT_EQ(loadConfig(), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setConfigEncoderForTests(c.encoder);
    MaybeError err = updateConfigFile("0299998888");
    // Put back before the assertions: a failing ASSERT returns at once and would leave the wrong
    // encoder in place for the tests after it.
    setConfigEncoderForTests(nullptr);
    ASSERT_NE(err, std::nullopt);
    EXPECT_TRUE(err->message.starts_with(c.error)) << err->message;
    EXPECT_EQ(config.CallNo, "01012345678");
    EXPECT_EQ(readFile("config.yaml"), kFullFile);
    EXPECT_EQ(directoryEntries(dir_.path()), std::set<std::string>{"config.yaml"});
  }
  EXPECT_EQ(updateConfigFile("0299998888"), std::nullopt);
}

TEST_F(ConfigStore, NoncharactersSurviveASaveAndAReload) {
  writeFile("config.yaml", "call_no: \"010-\\ufffe111\"\nserver_address: a:1\nrest_api_endpoint: http://x/\n");
  ASSERT_EQ(loadConfig(), std::nullopt);
  EXPECT_EQ(config.CallNo, "010-\uFFFE111");
  for (const std::string number : {"010-\uFFFE111111", "010-\uFFFF111111", "010-\uFDD0111111", "010-\U0010FFFE11111"}) {
    SCOPED_TRACE(::testing::PrintToString(number));
    ASSERT_EQ(updateConfigFile(number), std::nullopt);
    config = Config{};
    ASSERT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(config.CallNo, number);
  }
}

TEST_F(ConfigStore, RemovesOnlyItsOwnLeftoverTemporaryFiles) {
  writeFile("config.yaml", kFullFile);
  // A leftover is a regular file with six letters or digits after `config.yaml.tmp-`. Among
  // `others`, `a1B2c` is one short, `a1B2c3d` one too long, and `a1B2c.` has a dot as its sixth
  // character; `dir123` and `lnk123` fit the name but are a directory and a link.
  const std::set<std::string> leftovers = {"config.yaml.tmp-a1B2c3", "config.yaml.tmp-000000",
                                           "config.yaml.tmp-ZZZZZZ"};
  // The name ending in 0 gets an empty file, the other two a full one: a leftover goes whatever it
  // holds.
  for (const auto& name : leftovers) writeFile(name, name.ends_with("0") ? "" : kFullFile);
  // clang-format off
  const std::set<std::string> others = {
      "config.yaml",           "config.yaml.tmp-a1B2c",   "config.yaml.tmp-a1B2c3d", "config.yaml.tmp-a1B2c.",
      "config.yaml.tmp-",      "config.yaml.bak",         "Config.yaml.tmp-a1B2c3",  "x.config.yaml.tmp-a1B2c3",
      "kelvara.log",           "config.yaml.tmp-dir123",  "config.yaml.tmp-lnk123",  "target"};
  // clang-format on
  for (const auto& name : others) {
    if (name == "config.yaml.tmp-dir123") {
      fs::create_directory(name);
    } else if (name == "config.yaml.tmp-lnk123") {
      fs::create_symlink("target", name);
    } else if (name != "config.yaml") {
      writeFile(name, "keep");
    }
  }
  LeftoverRemoval first = removeConfigLeftovers();
  EXPECT_EQ(first.removed, 3);
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(directoryEntries(dir_.path()), others);
  // Shows that the link was not followed to its target.
  EXPECT_EQ(readFile("target"), "keep");
  EXPECT_EQ(readFile("config.yaml"), kFullFile);
  EXPECT_EQ(removeConfigLeftovers().removed, 0);
}

TEST_F(ConfigStore, ConcurrentUpdatesLeaveFileAndMemoryAgreeing) {
  config = fullConfig();
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        // A thread has its own block of numbers, 300 to 314 for t = 3, so the 90 numbers differ
        // and no save is skipped because the file already holds the number.
        EXPECT_EQ(updateConfigFile("010" + std::to_string(t * 100 + i)), std::nullopt);
        // This load could bring an older number back into memory if a save changed the record and
        // the file in two separately locked steps.
        EXPECT_EQ(loadConfig(), std::nullopt);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Which thread came last does not matter, only that file and record hold the same.
  Config inMemory = configSnapshot();
  config = Config{};
  ASSERT_EQ(loadConfig(), std::nullopt);
  EXPECT_EQ(config, inMemory);
  EXPECT_EQ(directoryEntries(dir_.path()), std::set<std::string>{"config.yaml"});
}

TEST_F(ConfigStore, PrintsNothingItself) {
  testing_support::StdoutCapture capture;
  // Goes through a missing file, broken YAML, a good load, a save and a refused save; reporting is
  // left to the caller.
  EXPECT_NE(loadConfig(), std::nullopt);
  writeFile("config.yaml", "call_no: [\n");
  EXPECT_NE(loadConfig(), std::nullopt);
  writeFile("config.yaml", kFullFile);
  EXPECT_EQ(loadConfig(), std::nullopt);
  EXPECT_EQ(updateConfigFile("0299998888"), std::nullopt);
  EXPECT_NE(updateConfigFile("\xff"), std::nullopt);
  // Text still in the stdio buffer would not be in the capture yet.
  fflush(stdout);
  EXPECT_EQ(capture.text(), "");
}

// --- the start-up print --------------------------------------------------

TEST_F(ConfigStore, FormatsTheRecordAsSpaceSeparatedValues) {
  struct Case {
    const char* name;
    Config cfg;
    const char* expected;
  };
  Config noLookup = fullConfig();
  noLookup.RestAPIGetDevice = "";
  Config sparse;
  sparse.CallNo = "0123";
  sparse.MaxRetries = -1;
  // An empty text keeps the blanks around its place, so the values can still be told apart by
  // position: in `sparse` the two blanks after 0123 enclose the empty server address, and the two
  // before the brace stand ahead of the two empty URLs.
  const Case cases[] = {
      {"full", fullConfig(),
       "{01012345678 10.0.0.5:20000 3 5 30 http://mgmt.local/api/alarm http://mgmt.local/api/device}"},
      {"no lookup URL", noLookup, "{01012345678 10.0.0.5:20000 3 5 30 http://mgmt.local/api/alarm }"},
      {"sparse", sparse, "{0123  -1 0 0  }"},
      {"empty", Config{}, "{  0 0 0  }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatConfig(c.cfg), c.expected);
  }
}

}  // namespace
