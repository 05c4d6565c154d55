/*
 * Drives the phone-number endpoint from both ends: the larger part starts the server and talks to
 * it with the curl program or raw sockets, and the last tests call serveRequest, isOnBoardNetwork,
 * cleanPath and formValue directly. A networked case sends its request from a scratch directory
 * and then compares the reply with two other places, the number in memory and config.yaml on disk.
 * The configuration, the logger, the budget of changes and the refusal log are shared by the whole
 * process, so tests reset the ones whose counts they depend on. Reading the number back from the
 * file reloads the configuration, which replaces the value in memory, so memory has to be checked
 * first.
 */
#include "http_handler.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http_host.hpp"
#include "http_server.hpp"
#include "logging.hpp"
#include "refusal_log.hpp"
#include "support/config_edit.hpp"
#include "support/test_support.hpp"
#include "util/exec.hpp"
#include "util/fd.hpp"
#include "util/tcp.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::countOf;
using testing_support::editConfig;
using testing_support::readFile;
using testing_support::ScopedReadOnlyMount;
using testing_support::ScopedWorkDir;
using testing_support::StdoutCapture;
using testing_support::waitUntil;
using testing_support::writeFile;

// The port has to agree with kHTTPPort, which the fixture hands to listenAndServe; changing one
// without the other leaves curl calling a port this server does not use.
const std::string kBase = "http://127.0.0.1:5119";
// Has to stay equal to call_no in kConfigYaml: the refusal tests compare the number in memory with
// it to show that nothing changed.
const std::string kOldNumber = "010-0000-0000";
// Compared byte for byte with the file after a refused request. A server that saved the same
// values again in another layout or order would therefore fail too, not just one that stored a new
// number.
const std::string kConfigYaml =
    "call_no: 010-0000-0000\n"
    "server_address: 127.0.0.1:20000\n"
    "max_retries: 3\n"
    "reconnect_interval: 5\n"
    "read_timeout: 30\n"
    "rest_api_endpoint: http://127.0.0.1:8080/alarm\n"
    "rest_api_get_device: http://127.0.0.1:8080/device\n";

// A freshly made Reply has status 0 and ok false, and that is also what a connection dropped
// without an answer looks like to a test.
struct Reply {
  int status = 0;
  // A multimap keeps a header that was sent twice, so count() can tell absent, single and repeated
  // headers apart.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ok = false;  // curl got a whole reply

  // Gives an empty string both for a missing header and for one with an empty value. Tests that
  // must prove a header is absent use headers.count() instead.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
  }
};

// Runs the real curl with `args` and splits its "-i" output into status, head and body.
Reply curl(std::vector<std::string> args) {
  // "-i" puts the reply's head into the output for the parser below, and --max-time keeps a hung
  // server from hanging the test. The caller's arguments follow these, so a later --max-time
  // replaces the 20 seconds, as the real-time test does with 5.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run = runProgram(argv, true);
  Reply r;
  std::string_view out = run.output;
  // One pass handles one response head. Output without a complete head, such as none at all,
  // returns the Reply as it stands with ok still false.
  for (;;) {
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || !out.starts_with("HTTP/")) return r;
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    std::size_t sp = head.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 200 OK" gives 200.
    r.status = std::stoi(std::string(head.substr(sp + 1, 3)));
    // curl may announce a large body and first receive an interim 100 reply; its head is dropped
    // and the real one parsed on the next pass. If no second head follows, status stays 100 and ok
    // stays false.
    if (r.status == 100) continue;
    r.headers.clear();
    // pos stands on the line break in front of the header line being read, first the one that ends
    // the status line. Hence the pos + 2 below, and a head with no header lines skips the loop.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      // The last header line has no line break after it, because the search for the blank line cut
      // it off, so npos here means "to the end of the head".
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      // Header names are case-insensitive in HTTP; lowering them here lets the tests look them up
      // in one spelling.
      for (char& c : name) c = asciiLower(c);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace(name, std::string(value));
      pos = next;
    }
    r.body = std::string(out);
    // Set last, after the head has been parsed. A run that reported an error can still carry a
    // status and part of a body, so tests that need a complete answer check ok as well.
    r.ok = !run.error;
    return r;
  }
}

// Takes the shared lock because the server's thread may be changing config at the same moment, and
// returns a copy so that the caller can use the value after the lock is gone.
std::string callNoInMemory() {
  std::shared_lock lock(configMutex);
  return config.CallNo;
}

// The number config.yaml holds, as loadConfig reads it back.
std::string callNoInFile() {
  // Overwrites the number in memory first. A loadConfig that succeeded without setting it would
  // then show up as "<not loaded>" instead of passing on the old value.
  editConfig([](Config& c) { c.CallNo = "<not loaded>"; });
  // A failed load comes back as text in place of a number, so the caller's EXPECT_EQ fails and
  // prints the reason.
  if (auto err = loadConfig()) return "<load failed: " + err->message + ">";
  return callNoInMemory();
}

// Takes the message without its final newline and adds it for the comparison, so callers that cut
// the message out of a body must strip the newline first. Checks the common shape of an error:
// plain text, nosniff, a date, a length that matches the body received, and no Allow header even
// on a 405.
void expectErrorReply(const Reply& r, int status, const std::string& message) {
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("date").empty());
  EXPECT_EQ(r.headers.count("allow"), 0u);
}

// A working directory with a valid config.yaml, loaded, and the server on :5119.
class PhoneEndpoint : public ::testing::Test {
 protected:
  // The order matters: config.yaml has to exist before loadConfig reads it, and the configuration
  // has to be loaded before a request can reach the server. dir_ is built before SetUp runs, so
  // the file lands in the scratch directory.
  void SetUp() override {
    ASSERT_TRUE(testing_support::insideTestNamespace()) << "run through scripts/in-test-namespace";
    writeFile("config.yaml", kConfigYaml);
    ASSERT_EQ(loadConfig(), std::nullopt);
    // The budget of changes belongs to the process, not to the server, so without this reset the
    // changes of an earlier test could make this one's first request a 429.
    resetPhoneChangesForTests();
    auto server = listenAndServe(kHTTPPort);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    // The handle is moved into the fixture so that the server outlives SetUp; TearDown drops it,
    // as the next test listens on the same port.
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }

  // Declared before server_ and so destroyed after it: even if TearDown did not run, the server's
  // handle would go before the directory it works in.
  ScopedWorkDir dir_;
  HTTPServerHandle server_;
};

// One refused request: curl's arguments, then the status and the message without its newline, as
// expectErrorReply expects it.
struct Rejected {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string message;
};

// Runs a table of bad requests and checks after each that neither memory nor the file moved. The
// expected answers also fix the order of the checks: a GET with a valid number is still a 405, and
// a missing value is reported before a malformed one.
TEST_F(PhoneEndpoint, RejectsBadRequestsAndLeavesTheNumberAlone) {
  const std::string url = kBase + "/update-phone";
  // A valid number has 13 bytes, like 010-1234-5678. The rows for prefixes keep that length, so
  // the prefix alone is at fault: "+010-234-5678" decodes to a space and 12 more bytes, 13 in all.
  // The length rows do the reverse and keep a good "010-" with 12 or 14 bytes.
  std::vector<Rejected> cases = {
      {"GET", {url}, 405, "Only POST method is allowed"},
      {"GET with a valid number", {url + "?phone_number=010-1234-5678"}, 405, "Only POST method is allowed"},
      {"lower-case post", {"-X", "post", "-d", "phone_number=010-1234-5678", url}, 405, "Only POST method is allowed"},
      {"unknown method", {"-X", "FETCH", url}, 405, "Only POST method is allowed"},
      {"no field", {"-d", "other=1", url}, 400, "Phone number is required"},
      {"empty field", {"-d", "phone_number=", url}, 400, "Phone number is required"},
      {"no body, no query", {"-X", "POST", url}, 400, "Phone number is required"},
      {"JSON body",
       {"-H", "Content-Type: application/json", "-d", R"({"phone_number":"010-1234-5678"})", url},
       400,
       "Phone number is required"},
      {"form body without content type",
       {"-H", "Content-Type:", "-d", "phone_number=010-1234-5678", url},
       400,
       "Phone number is required"},
      {"empty body value shadows the query",
       {"-d", "phone_number=", url + "?phone_number=010-1234-5678"},
       400,
       "Phone number is required"},
      {"12 bytes", {"-d", "phone_number=010-12345678", url}, 400, "Invalid phone number format"},
      {"14 bytes", {"-d", "phone_number=010-1234-56789", url}, 400, "Invalid phone number format"},
      {"wrong prefix", {"-d", "phone_number=011-1234-5678", url}, 400, "Invalid phone number format"},
      {"prefix without dash", {"-d", "phone_number=0101-234-5678", url}, 400, "Invalid phone number format"},
      {"leading space, from a '+'", {"-d", "phone_number=+010-234-5678", url}, 400, "Invalid phone number format"},
  };
  // Thirteen bytes with "010-" first, but not text: control characters would forge
  // log lines or send terminal escapes, and bytes that are not UTF-8 cannot be stored.
  // clang-format off
  for (const char* tail : {"%00", "%09", "%0A", "%0D", "%1B", "%1F", "%7F"}) {
    // "010-1234-567" has 12 bytes and each escape decodes to one more, so these values pass the
    // checks of length and prefix and can be refused just for the control character.
    cases.push_back({std::string("control ") + tail, {"-d", std::string("phone_number=010-1234-567") + tail, url}, 400,
                     "Invalid phone number format"});
  }
  // "010-1234-" has 9 bytes and each tail decodes to 4, 13 again: "56%C2%80" is two digits and a
  // two-byte sequence. The tails cover controls that take two bytes in UTF-8, and sequences that
  // are stray, overlong, cut short, a surrogate or beyond the last code point.
  for (const char* tail : {"56%C2%80", "56%C2%85", "56%C2%9F", "567%FF", "567%80", "56%C0%AE", "5%ED%A0%80",
                           "56%EA%B2", "%F4%90%80%80"}) {
    cases.push_back({std::string("not text ") + tail, {"-d", std::string("phone_number=010-1234-") + tail, url}, 400,
                     "Invalid phone number format"});
  }
  // The same check has to hold for a value taken from the query. "-X POST" is needed since curl
  // would otherwise send a GET, which ends in a 405 before the number is looked at.
  cases.push_back({"control in the query", {"-X", "POST", url + "?phone_number=010-1234-567%0A"}, 400,
                   "Invalid phone number format"});
  // clang-format on
  cases.push_back({"control in a multipart value",
                   {"--form-string", std::string("phone_number=010-1234-567") + '\x1b', url},
                   400,
                   "Invalid phone number format"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectErrorReply(curl(c.args), c.status, c.message);
    EXPECT_EQ(callNoInMemory(), kOldNumber);
    // Reads the raw file rather than calling callNoInFile, which would reload the configuration
    // and see just the values, not a rewrite of the file.
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }
}

// The number is the one expected after decoding, which can differ from what the arguments spell.
struct Accepted {
  std::string name;
  std::vector<std::string> args;
  std::string number;
};

// Pins the order in which the sources are asked: a URL-encoded body, then the query, then a
// multipart body, and within one source the first usable pair. The refused row "empty body value
// shadows the query" is the other half of this rule: a field that is present but empty still wins.
TEST_F(PhoneEndpoint, SavesTheNumberFromTheFirstFormSource) {
  const std::string url = kBase + "/update-phone";
  // Decoding depends on the source. In a URL-encoded body or a query '+' becomes a space, while a
  // multipart value is taken as sent: "010-1%2B4+678" counts 13 bytes with its escape left in
  // place, and would be 11 if it were decoded.
  const std::vector<Accepted> cases = {
      {"URL-encoded body", {"-d", "phone_number=010-1234-5678", url}, "010-1234-5678"},
      {"content type with charset",
       {"-H", "Content-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8", "-d", "phone_number=010-1111-2222",
        url},
       "010-1111-2222"},
      {"query only, no body", {"-X", "POST", url + "?phone_number=010-2222-3333"}, "010-2222-3333"},
      {"body over query", {"-d", "phone_number=010-3333-4444", url + "?phone_number=010-9999-9999"}, "010-3333-4444"},
      {"query over multipart",
       {"--form-string", "phone_number=010-9999-9999", url + "?phone_number=010-4444-5555"},
       "010-4444-5555"},
      {"multipart alone", {"--form-string", "phone_number=010-5555-6666", url}, "010-5555-6666"},
      {"multipart keeps '+' and escapes as sent",
       {"--form-string", "phone_number=010-1%2B4+678", url},
       "010-1%2B4+678"},
      {"query used when the body is JSON",
       {"-H", "Content-Type: application/json", "-d", "{}", url + "?phone_number=010-6666-7777"},
       "010-6666-7777"},
      {"first of repeated values",
       {"-d", "phone_number=010-7777-8888&phone_number=010-9999-9999", url},
       "010-7777-8888"},
      {"pair with a bad escape is skipped",
       {"-d", "phone_number=010-%zz&phone_number=010-8888-9999", url},
       "010-8888-9999"},
      {"letters after the prefix", {"-d", "phone_number=010-ABCD-EFGH", url}, "010-ABCD-EFGH"},
      {"'+' in the body is a space", {"-d", "phone_number=010-1234+5678", url}, "010-1234 5678"},
      {"'+' in the query is a space", {"-X", "POST", url + "?phone_number=010-4321+8765"}, "010-4321 8765"},
      {"percent-encoded name and value", {"-d", "phone%5Fnumber=010%2D1212%2D3434", url}, "010-1212-3434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPhoneChangesForTests();  // these are not a burst: each case on its own
    Reply r = curl(c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    // The success text has no final newline, unlike the error replies, and the line below on
    // x-content-type-options marks the other difference between the two.
    EXPECT_EQ(r.body, "Phone number updated successfully to " + c.number);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.count("x-content-type-options"), 0u);
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.header("date").empty());
    // Memory is checked before the file because callNoInFile reloads the configuration, after
    // which memory would agree with the file whatever the request had done.
    EXPECT_EQ(callNoInMemory(), c.number);
    EXPECT_EQ(callNoInFile(), c.number);
  }
}

// Each change leaves one line in the log; a number set again touches neither the file
// nor the log beyond one line; a burst of changes is told to wait; the file keeps its mode.
TEST_F(PhoneEndpoint, ChangesAreLoggedOnceLimitedAndKeepTheFile) {
  // Starts from a logger with no state of earlier tests, since the checks below count lines in
  // kelvara.log.
  resetLoggerForTests();
  ASSERT_EQ(initLogger("kelvara.log"), std::nullopt);
  const std::string url = kBase + "/update-phone";
  auto post = [&](const std::string& number) { return curl({"-d", "phone_number=" + number, url}); };
  // Sets a known mode so that the later checks can tell whether a save carries it over to the new
  // content.
  ASSERT_EQ(::chmod("config.yaml", 0640), 0);

  // The first change of this minute's budget; the two repeats further down do not use it up, which
  // the burst below relies on.
  EXPECT_EQ(post("010-1111-2222").status, 200);
  struct stat before {};
  ASSERT_EQ(::stat("config.yaml", &before), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission bits, including the
  // set-id and sticky ones.
  EXPECT_EQ(before.st_mode & 07777, 0640u);
  EXPECT_EQ(countOf(readFile("kelvara.log"),
                    "INFO: Phone endpoint: phone number changed from 010-0000-0000 to 010-1111-2222 by 127.0.0.1\n"),
            1);

  // The same number twice more: 200 each time, the file as it was, one line in all.
  for (int i = 0; i < 2; ++i) {
    Reply r = post("010-1111-2222");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Phone number updated successfully to 010-1111-2222");
  }
  struct stat after {};
  ASSERT_EQ(::stat("config.yaml", &after), 0);
  // The inode and the time of modification cover both ways of saving: replacing the file would
  // give it a new inode, and writing in place would change its time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Two repeats, one line: the message is not written again for the second one.
  EXPECT_EQ(countOf(readFile("kelvara.log"), "set the phone number 010-1111-2222 that was already set"), 1);

  // A burst: the minute's changes are used up after kPhoneChangesPerMinute.
  std::vector<int> statuses;
  // Sends 010-3333-0000 to 010-3333-0004. One change was made above, so with a budget of three the
  // first two pass and the other three get 429. Raising kPhoneChangesPerMinute means changing the
  // expected list and the counts below.
  for (int i = 0; i < 5; ++i) statuses.push_back(post(fmt::format("010-3333-000{}", i)).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429, 429}));
  Reply refused = post("010-4444-5555");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many phone number changes; try again in a minute\n");
  EXPECT_EQ(refused.header("retry-after"), "60");
  // The last number accepted was the second of the burst, so none of the refused ones may have
  // reached the file.
  EXPECT_EQ(callNoInFile(), "010-3333-0001");
  const std::string log = readFile("kelvara.log");
  // Three changes went through, the first one and two of the burst, and each left its line. Four
  // were refused, three in the burst and one after it, and they share the one line checked next.
  EXPECT_EQ(countOf(log, "phone number changed from"), 3) << log;
  EXPECT_EQ(countOf(log, "refused a phone number change from 127.0.0.1"), 1) << log;
  struct stat changed {};
  ASSERT_EQ(::stat("config.yaml", &changed), 0);
  EXPECT_EQ(changed.st_mode & 07777, 0640u);

  // A file made anew is readable by its owner and group only.
  resetPhoneChangesForTests();
  // With no old file to take a mode from, the save has to choose one itself. The budget was reset
  // just above, as this change would otherwise be refused.
  ASSERT_EQ(::unlink("config.yaml"), 0);
  EXPECT_EQ(post("010-5555-6666").status, 200);
  struct stat created {};
  ASSERT_EQ(::stat("config.yaml", &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0640u);
  // The logger outlives the test while its file lies in the fixture's directory, so it is reset
  // before that directory goes.
  resetLoggerForTests();
}

// Sends numbers full of characters that mean something in YAML, such as quotes, "#", ": ", a
// backslash, a trailing space or "*", and expects the same bytes back after a save and a reload.
// Weak quoting in the writer would change the value or break the load.
TEST_F(PhoneEndpoint, HostileNumbersSurviveTheFileExactly) {
  const std::vector<std::string> numbers = {
      "010-12\"4-5678",
      "010-1234 #678",
      "010-12: -5678",
      "010-12\\4-5678",
      "010- 234-5678",
      "010-1234-567 ",
      "010-'234'-678",
      "010-{1},[23]&",
      "010-*a &b |cd",
      "010-\xea\xb2\xbd\xeb\xb3\xb4\xec\x9a\xb4",
      "010-\u00A01234567",  // no-break space: text, not a control
      // Noncharacters are text as well, and must not come back as U+FFFD.
      "010-\uFFFE111111",
      "010-\uFFFF111111",
      "010-\uFDD0111111",
      "010-\U0001FFFE11111",
  };
  for (const auto& number : numbers) {
    SCOPED_TRACE(number);
    // Guards the table itself: a value of another length would be refused as malformed and prove
    // nothing about the file. Escapes count by their UTF-8 size, so "010-" with U+FFFE and six
    // digits is 4 + 3 + 6 = 13.
    ASSERT_EQ(number.size(), 13u);
    resetPhoneChangesForTests();
    // curl encodes what follows the first "=", so characters like "&", "+" or a trailing space
    // reach the server as part of the value instead of as form syntax.
    Reply r = curl({"--data-urlencode", "phone_number=" + number, kBase + "/update-phone"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Phone number updated successfully to " + number);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(callNoInMemory(), number);
    EXPECT_EQ(callNoInFile(), number);
  }
}

// The save fails while the directory is read-only and works again once the mount's scope has
// ended, which shows that the failure leaves neither memory nor the endpoint in a bad state.
TEST_F(PhoneEndpoint, FailedSaveAnswers500AndKeepsTheOldNumber) {
  {
    // Root ignores file modes, so the working directory is made read-only by a mount.
    ScopedReadOnlyMount readOnly(fs::current_path());
    ASSERT_TRUE(readOnly.ok()) << readOnly.failure();
    Reply r = curl({"-d", "phone_number=010-1234-5678", kBase + "/update-phone"});
    EXPECT_EQ(r.status, 500);
    // Only the beginning is compared, because the rest of the message is the system's own error
    // text.
    EXPECT_TRUE(r.body.starts_with("Failed to update config: failed to write config file: ")) << r.body;
    // Hands the body back as the expected message without its last character, since the helper
    // adds the newline again; what is really checked here is the status and the headers. On an
    // empty body size() - 1 wraps to the largest value and substr still returns an empty string.
    expectErrorReply(r, 500, r.body.substr(0, r.body.size() - 1));
    EXPECT_EQ(callNoInMemory(), kOldNumber);
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }
  // Has to come before the next request, which overwrites the file with a new number.
  EXPECT_EQ(callNoInFile(), kOldNumber);
  EXPECT_EQ(curl({"-d", "phone_number=010-1234-5678", kBase + "/update-phone"}).status, 200);
}

TEST_F(PhoneEndpoint, FailedReloadAnswers500) {
  // A required field emptied in memory is written out, so the reload rejects it.
  editConfig([](Config& c) { c.ServerAddress.clear(); });
  // The save itself succeeds, with an empty server address in the file, and the reload after it
  // then finds a required field missing.
  Reply r = curl({"-d", "phone_number=010-1234-5678", kBase + "/update-phone"});
  expectErrorReply(r, 500, "Failed to reload config: missing required configuration");
  // Unlike after a failed save, the new number stays in memory although the answer is 500. The
  // file cannot be asked through callNoInFile here, as its load would fail in the same way.
  EXPECT_EQ(callNoInMemory(), "010-1234-5678");
}

// An empty location belongs to the 404 rows, where it is not compared.
struct Routed {
  std::string target;
  int status;
  std::string location;
};

// A path that is not clean is redirected to its cleaned form without being served, and a clean
// path that is not the route exactly is a 404.
TEST_F(PhoneEndpoint, RoutesOnlyTheExactCleanPath) {
  // Cleaning keeps a trailing slash, so "/x/..//update-phone/" points to "/update-phone/", which
  // is itself a 404 in the second row. A final "/." leaves no slash, and the query is carried over
  // into Location unchanged.
  const std::vector<Routed> cases = {
      {"/", 404, ""},
      {"/update-phone/", 404, ""},
      {"/update-phone/x", 404, ""},
      {"/Update-Phone", 404, ""},
      {"/other?phone_number=010-1234-5678", 404, ""},
      {"//update-phone", 301, "/update-phone"},
      {"/a/../update-phone?phone_number=010-1234-5678", 301, "/update-phone?phone_number=010-1234-5678"},
      {"/./update-phone", 301, "/update-phone"},
      {"/update-phone/.", 301, "/update-phone"},
      {"/x/..//update-phone/", 301, "/update-phone/"},
      {"/../update-phone", 301, "/update-phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Without --path-as-is curl would resolve the "/../" and "/./" parts itself and the server
    // would never see them. curl does not follow the redirect either, so the 301 itself is what
    // gets checked.
    Reply r = curl({"--path-as-is", "-d", "phone_number=010-1234-5678", kBase + c.target});
    if (c.status == 404) {
      expectErrorReply(r, 404, "404 page not found");
    } else {
      expectErrorReply(r, 301, "Moved Permanently");
      EXPECT_EQ(r.header("location"), c.location);
    }
    // The requests carry a valid number, so a path served by mistake would show up as a changed
    // file.
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }
}

TEST_F(PhoneEndpoint, RedirectNeverCarriesRawControlBytes) {
  // The double slash forces the redirect, and the escaped line break would end the Location header
  // early if it were written out decoded: a Set-Cookie header of the sender's choice would follow.
  // This is a GET, so the redirect also comes before the check of the method.
  Reply r = curl({"--path-as-is", kBase + "//update-phone%0D%0ASet-Cookie:%20x=1"});
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/update-phone%0D%0ASet-Cookie:%20x=1");
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
}

TEST_F(PhoneEndpoint, OversizedRequestsChangeNothing) {
  const std::string url = kBase + "/update-phone";
  // The form in front of the padding takes 31 bytes, so the body is 31 bytes over the limit. The
  // number in it is valid and comes first, and would be stored if the server used what it had read
  // so far.
  std::string padded = "phone_number=010-1234-5678&pad=" + std::string(kMaxBodyBytes, 'a');
  writeFile("big-body", padded);

  // These traces stay in force until the test ends, so a failure further down also prints the
  // earlier ones; the latest trace names the step that failed.
  SCOPED_TRACE("body with a length over the limit");
  expectErrorReply(curl({"--data-binary", "@big-body", url}), 413, "Request body too large");

  SCOPED_TRACE("chunked body over the limit: dropped without a reply");
  // A chunked body announces no length in its head, so the server cannot refuse it up front and
  // finds the excess while reading.
  Reply chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@big-body", url});
  EXPECT_FALSE(chunked.ok);
  // Status 0 is the value a Reply starts with: curl received no head at all.
  EXPECT_EQ(chunked.status, 0);

  SCOPED_TRACE("headers over the limit");
  // The value alone already has kMaxHeaderBytes bytes; its name and the other headers take the
  // head over the limit.
  Reply headers = curl({"-H", "X-Pad: " + std::string(kMaxHeaderBytes, 'h'), "-d", "phone_number=010-1234-5678", url});
  EXPECT_EQ(headers.status, 431);

  EXPECT_EQ(callNoInMemory(), kOldNumber);
  EXPECT_EQ(readFile("config.yaml"), kConfigYaml);

  SCOPED_TRACE("a body just at the limit is still read");
  std::string atLimit = "phone_number=010-1234-5678&pad=";
  // resize counts the text already there, so the whole body has exactly kMaxBodyBytes bytes. The
  // limit is inclusive; one byte more is the 413 case in the ServeRequest test.
  atLimit.resize(kMaxBodyBytes, 'a');
  writeFile("limit-body", atLimit);
  EXPECT_EQ(curl({"--data-binary", "@limit-body", url}).status, 200);
}

// Connects to the server from the loopback address `from` (its family picks the
// server's: 127.0.0.1 or ::1), sends `bytes` and returns the connection, still open.
Fd sendPartial(const std::string& bytes, const std::string& from = "127.0.0.1") {
  // An IPv6 address in text form contains colons and a dotted IPv4 address has none, so this is
  // enough to tell the families apart.
  const bool v6 = from.find(':') != std::string::npos;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sockaddr_storage has room and alignment for both families. Zeroed, it also leaves the source
  // port at 0, which makes the kernel pick a free one.
  sockaddr_storage src{};
  sockaddr_storage dst{};
  socklen_t len;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
    auto* d6 = reinterpret_cast<sockaddr_in6*>(&dst);
    s6->sin6_family = d6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &s6->sin6_addr);
    d6->sin6_addr = in6addr_loopback;
    d6->sin6_port = htons(kHTTPPort);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
    s4->sin_family = d4->sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &s4->sin_addr);
    d4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d4->sin_port = htons(kHTTPPort);
    len = sizeof(sockaddr_in);
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), len), 0) << std::strerror(errno);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), len), 0) << std::strerror(errno);
  // MSG_NOSIGNAL turns a connection already closed by the server into an error return instead of a
  // SIGPIPE that would end the test program. Empty `bytes` are allowed: send returns 0, which
  // matches the size.
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Everything the server sends on `fd` until it closes the connection or `deadline`.
std::string readUntilClosed(int fd, Deadline deadline) {
  std::string got;
  std::array<char, 512> buf{};
  while (waitReadable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero means the server closed the connection and a negative value an error such as a reset;
    // both end the reading. The caller cannot tell these from a passed deadline, just that the
    // result holds what came before.
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return got;
}

// The browser's marks reach the check through the real server, on every path.
TEST_F(PhoneEndpoint, RefusesAFormOfAnotherSite) {
  // The second path has no route, so a 403 there instead of a 404 shows that the check comes ahead
  // of the routing.
  for (const std::string path : {"/update-phone", "/elsewhere"}) {
    SCOPED_TRACE(path);
    StdoutCapture capture;
    const Reply r = curl({"-H", "Origin: http://127.0.0.2:8000", "-H", "Sec-Fetch-Site: cross-site", "-d",
                          "phone_number=010-1234-5678", kBase + path});
    expectErrorReply(r, 403, std::string(kCrossSiteMessage));
    // The log line may be written by the server's thread after curl already has its answer, so the
    // test waits for it instead of looking once.
    EXPECT_TRUE(waitUntil(
        [&] {
          return capture.text().find(
                     "refused a cross-site request from 127.0.0.1 (Origin: "
                     "http://127.0.0.2:8000)") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << capture.text();
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }
}

TEST_F(PhoneEndpoint, AmbiguousBodyLengthsAreRefusedAndChangeNothing) {
  // Ends without the blank line, so that the length headers of each case can be appended before
  // the head is closed.
  const std::string head =
      "POST /update-phone HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // Exactly 26 bytes, the length the cases name. A length of 5 would end the body after "phone"
  // and leave the other 21 bytes to be read as the start of a next request.
  const std::string body = "phone_number=010-1234-5678";
  struct Case {
    std::string name;
    std::string lengths;
    // Where this is false just the status is checked, as the text then comes from the library.
    bool ours;  // answered by our check rather than by the HTTP library's own
  };
  // The true length comes first in one case and second in another, so a server that simply took
  // the first or the last header would fail one of them.
  const std::vector<Case> cases = {
      {"whole body first", "Content-Length: 26\r\nContent-Length: 5\r\n", true},
      {"short body first", "Content-Length: 5\r\nContent-Length: 26\r\n", true},
      {"other spelling", "Content-Length: 26\r\ncontent-length: 0\r\n", true},
      {"one header, two values", "Content-Length: 26, 5\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request follows the body on the same connection. It should get no answer, because
    // the server has to give up the connection once it cannot know where the first request ends.
    Fd fd = sendPartial(head + c.lengths + "\r\n" + body + "GET /update-phone HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = readUntilClosed(fd.get(), Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    if (c.ours) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\nConflicting Content-Length headers\n")) << reply;
    }
    EXPECT_EQ(reply.find("updated successfully"), std::string::npos) << reply;
    // The GET after the body would be answered 405 if the server read past a length.
    EXPECT_EQ(reply.find("Only POST"), std::string::npos) << reply;
    EXPECT_EQ(callNoInMemory(), kOldNumber);
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }
  SCOPED_TRACE("the same length twice is one length");
  // "Connection: close" makes the server end the connection after its reply; otherwise
  // readUntilClosed would wait for its full five seconds.
  Fd fd = sendPartial(head + "Content-Length: 26\r\nContent-Length: 26\r\nConnection: close\r\n\r\n" + body);
  std::string reply = readUntilClosed(fd.get(), Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_EQ(callNoInFile(), "010-1234-5678");
}

// Fills the slots step by step with stalled requests and probes from other addresses, which
// separates the limit per address from the limit in all. The steps build on each other, so their
// order must stay.
TEST_F(PhoneEndpoint, CapsConnectionsPerAddressAndInAll) {
  // A request line without the rest of its head: the server keeps waiting for more, and the
  // connection keeps its slot.
  const std::string stall = "POST /update-phone HTTP/1.1\r\n";
  // A probe is closed unanswered (over its address's limit) or waits in the listen
  // queue (all slots taken). The server closes the connection after its reply, so
  // an answered probe holds no slot once this returns.
  auto unanswered = [&](const std::string& from) {
    Fd fd = sendPartial("GET /update-phone HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
    // Half the request deadline is enough for an answer and still ends before the stalled
    // connections time out. A longer wait could see their slots come free and the probe answered
    // after all.
    std::string got = readUntilClosed(fd.get(), Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds / 2));
    return got.empty();
  };
  auto address = [](int n) { return "127.0.0." + std::to_string(n); };
  // Owns the stalled connections: they stay open as long as their Fd is in here, and clear() below
  // closes them together.
  std::vector<Fd> held;
  for (unsigned i = 0; i < kMaxConnectionsPerIP; ++i) held.push_back(sendPartial(stall, address(1)));
  // The address already holds its full number of slots, so one more connection is closed without
  // an answer although the server has room left.
  EXPECT_TRUE(unanswered(address(1)));
  // Seven addresses with every slot taken: an eighth is still answered at once.
  for (int a = 2; a <= 7; ++a) {
    for (unsigned i = 0; i < kMaxConnectionsPerIP; ++i) held.push_back(sendPartial(stall, address(a)));
  }
  EXPECT_FALSE(unanswered(address(8)));
  while (held.size() < kMaxConnections) held.push_back(sendPartial(stall, "::1"));
  // Address 9 holds no connection, so its silence can come just from the total. The loop above
  // fills the remainder from ::1, which works as long as that remainder fits within one address's
  // limit.
  EXPECT_TRUE(unanswered(address(9)));
  held.clear();
  // The server needs a moment to notice the closed connections, so the probe is repeated until one
  // is answered.
  EXPECT_TRUE(waitUntil([&] { return !unanswered(address(9)); }));
}

// Slow clients cost real time to show: each waits out the request deadline.
class PhoneEndpointRealTime : public PhoneEndpoint {};

// When the server closed each of `fds`, counted from `since`; nothing for one still
// open at `until`.
std::vector<std::optional<Clock::duration>> closeTimes(const std::vector<int>& fds, Clock::time_point since,
                                                       Clock::time_point until) {
  // One entry per descriptor in the caller's order; an entry stays empty until that connection is
  // seen closed.
  std::vector<std::optional<Clock::duration>> closed(fds.size());
  std::array<char, 512> buf{};
  for (;;) {
    std::vector<pollfd> open;
    // Maps a position in the poll list back to one in `fds`, as the two drift apart once
    // connections close: with the second of three closed, `open` holds two entries and `index`
    // holds 0 and 2.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) {
        open.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (open.empty() || left <= 0) return closed;
    // A timeout or an interrupted call goes back to the top, where the time left is worked out
    // anew and ends the loop once it has run out.
    if (::poll(open.data(), open.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents == 0) continue;
      // poll also reports plain data, for instance an error reply sent before the close. A
      // positive count is thrown away and the descriptor polled again; zero or an error marks the
      // close.
      if (::recv(open[k].fd, buf.data(), buf.size(), MSG_DONTWAIT) <= 0) closed[index[k]] = Clock::now() - since;
    }
  }
}

TEST_F(PhoneEndpointRealTime, SlowAndSilentClientsAreCutOffWhileOthersAreServed) {
  using std::chrono::seconds;
  const seconds deadline(kRequestDeadlineSeconds);
  const std::string url = kBase + "/update-phone";
  // Left open after the content type, so that each abuse can add its own kind of length and then
  // stop or trickle.
  const std::string form =
      "POST /update-phone HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // What each abuser sends at once; the trickling ones then add a byte every 2 s,
  // far inside any idle limit.
  struct Abuse {
    std::string name;
    std::string first;
    bool trickles;
  };
  // The trickled bytes must not complete a request by themselves: 4000 bytes at one every 2 s
  // would take more than two hours, and the chunk size fff announces 4095 bytes.
  const std::vector<Abuse> abuses = {
      {"silent", "", false},
      {"stops in the head", "POST /update-phone HTTP/1.1\r\nHost: x\r\n", false},
      {"trickles the head", "POST /update-phone HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
      {"stops in the body", form + "Content-Length: 100\r\n\r\nphone_number=010-9999-9999", false},
      {"trickles the body", form + "Content-Length: 4000\r\n\r\nphone_number=010-9999-9999&pad=", true},
      // clang-format off
      {"trickles a chunked body", form + "Transfer-Encoding: chunked\r\n\r\nfff\r\nphone_number=010-9999-9999&p=",
       true},
      // clang-format on
  };

  // 56 abusers from seven addresses, each address at its limit.
  const Clock::time_point opened = Clock::now();
  // `held` and `names` grow together, so the same index finds a connection and its label when a
  // close time is checked at the end.
  std::vector<Fd> held;
  std::vector<std::string> names;
  std::vector<int> trickling;
  for (int a = 2; a <= 8; ++a) {
    for (unsigned i = 0; i < kMaxConnectionsPerIP; ++i) {
      // Numbers the connections straight through across the addresses and deals out the six kinds
      // in turn, so the kinds are spread over the addresses. With a limit of 8, the first one is
      // (2 * 8 + 0) % 6 = 4, "trickles the body".
      const Abuse& abuse = abuses[(static_cast<std::size_t>(a) * kMaxConnectionsPerIP + i) % abuses.size()];
      held.push_back(sendPartial(abuse.first, "127.0.0." + std::to_string(a)));
      names.push_back(abuse.name);
      // Borrowed descriptor numbers: `held` keeps ownership and must not be cleared while the
      // trickling thread runs.
      if (abuse.trickles) trickling.push_back(held.back().get());
    }
  }
  // A kept-alive connection: one whole request answered, then the next one trickles.
  Fd kept = sendPartial(form + "Content-Length: 26\r\n\r\nphone_number=010-7777-7777");
  std::string first;
  std::array<char, 512> buf{};
  // Reads until the number appears in the reply rather than until the close, since this connection
  // is meant to stay open.
  while (first.find("010-7777-7777") == std::string::npos && waitReadable(kept.get(), Clock::now() + seconds(5))) {
    ssize_t n = ::recv(kept.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    first.append(buf.data(), static_cast<std::size_t>(n));
  }
  // The second request on this connection gets a deadline of its own, so its time is counted from
  // here and not from when the first connections were opened.
  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  const std::string next = "POST /update-phone HTTP/1.1\r\n";
  ::send(kept.get(), next.data(), next.size(), MSG_NOSIGNAL);
  trickling.push_back(kept.get());

  // Ends the trickling thread; atomic because one thread sets it while the other reads it.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      // The server closes these sockets one after another while the loop goes on, so MSG_NOSIGNAL
      // is needed here and failed sends are ignored.
      for (int fd : trickling) ::send(fd, "a", 1, MSG_NOSIGNAL);
      // Sleeps the 2 s in twenty steps of 100 ms, so that the join below does not have to wait out
      // a full pause.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A client from an address with no open connection is served at once.
  Reply fresh = curl({"--interface", "127.0.0.9", "--max-time", "5", "-d", "phone_number=010-2222-3333", url});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "Phone number updated successfully to 010-2222-3333");

  // Every abuser is closed at its deadline, trickling or not, and none much before.
  std::vector<int> fds;
  // The order has to match `names`: the held connections first, then the kept-alive one.
  for (const Fd& fd : held) fds.push_back(fd.get());
  fds.push_back(kept.get());
  names.push_back("kept alive, then trickles");
  // Watches three seconds past the latest close permitted for the held connections, so one that is
  // late is reported with its time instead of as still open.
  const auto closed = closeTimes(fds, opened, opened + deadline + seconds(8));
  // The thread is joined before the assertions below: an ASSERT that returned with it still
  // joinable would end the whole program.
  stop = true;
  trickler.join();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(names[i] + " #" + std::to_string(i));
    ASSERT_TRUE(closed[i].has_value());
    // Shifts the start for the kept-alive connection, whose deadline began with the answer to its
    // first request.
    const Clock::duration from = fds[i] == kept.get() ? answered - opened : Clock::duration::zero();
    EXPECT_GE(*closed[i] - from, deadline - seconds(1));
    EXPECT_LE(*closed[i] - from, deadline + seconds(5));
  }
  // The abusers' forms carried 010-9999-9999 in bodies that never became complete; the last whole
  // request is the one that counts.
  EXPECT_EQ(callNoInFile(), "010-2222-3333");
}

TEST_F(PhoneEndpoint, ServesOverIPv6AndKeepAlive) {
  // An IPv6 address has to stand in brackets in a URL, so that its colons are not taken for the
  // one before the port.
  Reply v6 = curl({"-d", "phone_number=010-6666-6666", "http://[::1]:5119/update-phone"});
  EXPECT_EQ(v6.status, 200);
  // Two requests on one connection: the second reuses it and is answered too.
  ProgramRun run =
      runProgram({"curl", "-s", "-v", "-o", "/dev/null", "-d", "phone_number=010-1111-1111", kBase + "/update-phone",
                  "--next", "-s", "-o", "/dev/null", "-d", "phone_number=010-2222-2222", kBase + "/update-phone"},
                 true);
  // Depends on the wording of curl's "-v" output; a curl that phrases this line differently would
  // fail here although the server kept the connection open.
  EXPECT_NE(run.output.find("Re-using existing connection"), std::string::npos) << run.output;
  EXPECT_EQ(callNoInFile(), "010-2222-2222");
}

// The server with a dotted host name of the board's own, set in a UTS namespace of
// the test's (before the server's thread starts, so that it sees the name too).
class NamedBoard : public PhoneEndpoint {
 protected:
  static constexpr std::string_view kOwnName = "kelvara-7.site.example";
  void SetUp() override {
    // Gives this thread a host name of its own, so the machine's name is not touched. Threads
    // started later inherit the namespace, which is why this precedes the base SetUp; the call
    // needs root or the matching capability.
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    // sethostname takes a length, so the string_view needs no terminating null.
    ASSERT_EQ(::sethostname(kOwnName.data(), kOwnName.size()), 0) << std::strerror(errno);
    PhoneEndpoint::SetUp();
  }
};

// A page of a name rebound to the board's address sends that name as its Host: such
// a request reads and changes nothing, on every route, while the names that only the
// board's own network resolves are served.
TEST_F(NamedBoard, ServesOnlyTheNamesOfTheBoard) {
  struct Case {
    std::string name;
    std::vector<std::string> host;  // curl arguments that set (or drop) the Host header
    bool served;
  };
  // Returns two arguments with the header as the second. The refused rows must be built this way,
  // as the expected log line below is cut out of host[1].
  auto host = [](const std::string& value) { return std::vector<std::string>{"-H", "Host: " + value}; };
  // The refused rows probe ways to look local, such as an address inside a public name or a name
  // below the board's own, and malformed hosts as well. In the last row "Host:" with nothing after
  // it makes curl leave the header out, which HTTP/1.0 permits.
  const std::vector<Case> cases = {
      {"unknown dotted name", host("attacker.example:5119"), false},
      {"public wildcard DNS name of an address", host("192-168-0-5.nip.io:5119"), false},
      {"an address inside a public name", host("127.0.0.1.nip.io"), false},
      {"upper case", host("ATTACKER.EXAMPLE:5119"), false},
      {"no port", host("attacker.example"), false},
      {"trailing dot", host("attacker.example.:5119"), false},
      {"a name under the board's own", host("x.kelvara-7.site.example"), false},
      {"a port that is no number", host("localhost:51x9"), false},
      {"an unclosed IPv6 literal", host("[::1:5119"), false},
      {"IPv4 literal", host("127.0.0.1:5119"), true},
      {"IPv4 literal, no port", host("10.20.30.40"), true},
      {"IPv6 literal", host("[::1]:5119"), true},
      {"IPv6 literal with a zone, no port", host("[fe80::1%25eth0]"), true},
      {"localhost, upper case", host("LOCALHOST:5119"), true},
      {"a name without a dot", host("kelvara-board:5119"), true},
      {"a name under .local", host("board-3.local:5119"), true},
      {"a name under .local, upper case and trailing dot", host("Board-3.LOCAL."), true},
      {"the board's own name, upper case", host("KELVARA-7.site.example:5119"), true},
      {"the board's own name, trailing dot", host("kelvara-7.site.example."), true},
      {"no Host at all (HTTP/1.0)", {"--http1.0", "-H", "Host:"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case instead of using kConfigYaml, because the served rows rewrite the
    // file.
    const std::string before = readFile("config.yaml");
    // A different number in each case, starting at 010-5151-0001, so that a served request is a
    // real change and a number left by an earlier case cannot pass for it.
    const std::string number = fmt::format("010-5151-{:04}", ++n);
    resetPhoneChangesForTests();  // not a burst: each case on its own
    // The refusal log has a budget too; without the reset, later cases could find their line left
    // out.
    resetRefusalsForTests();
    StdoutCapture capture;
    std::vector<std::string> post = c.host;
    post.insert(post.end(), {"-d", "phone_number=" + number, kBase + "/update-phone"});
    const Reply posted = curl(post);
    std::vector<std::string> get = c.host;
    // A plain read of another route with the same Host, to show that the check guards reading as
    // well as changing.
    get.push_back(kBase + "/status.json");
    const Reply read = curl(get);
    if (c.served) {
      EXPECT_EQ(posted.status, 200) << posted.body;
      EXPECT_EQ(read.status, 200) << read.body;
      EXPECT_EQ(callNoInFile(), number);
      EXPECT_EQ(capture.text().find("refused"), std::string::npos) << capture.text();
      continue;
    }
    expectErrorReply(posted, 421, std::string(kMisdirectedMessage));
    expectErrorReply(read, 421, std::string(kMisdirectedMessage));
    EXPECT_EQ(readFile("config.yaml"), before);
    // substr(6) drops "Host: " and leaves the name as it was sent, port and case included.
    const std::string line = "Phone endpoint: refused a request from 127.0.0.1 for host " + c.host[1].substr(6) +
                             ": not a name of the board\n";
    // Two lines, one for the refused change and one for the refused read.
    EXPECT_TRUE(waitUntil([&] { return countOf(capture.text(), line) == 2; }, std::chrono::seconds(5)))
        << capture.text();
  }
}

TEST_F(PhoneEndpoint, ConcurrentChangesLeaveOneWholeNumber) {
  std::vector<std::string> numbers;
  // None is the number already set, which would be answered without counting as a change.
  for (int i = 1; i <= 8; ++i) numbers.push_back("010-000" + std::to_string(i) + "-000" + std::to_string(i));
  // Sized before the threads start. Each client writes its own element and the vector does not
  // grow, so no lock is needed, and the values are read after the joins.
  std::vector<int> statuses(numbers.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // `i` is captured by value, as the loop goes on changing it while the clients run.
    clients.emplace_back([&, i] {
      statuses[i] = curl({"-d", "phone_number=" + numbers[i], kBase + "/update-phone"}).status;
    });
  }
  for (auto& t : clients) t.join();
  // A burst: the first few are saved, the rest are told to wait.
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 429) << statuses[i];
    if (statuses[i] == 200) saved.push_back(numbers[i]);
  }
  // The numbers are distinct and none is the current one, so each success uses up one change and
  // the successes add up to exactly the limit.
  EXPECT_EQ(saved.size(), kPhoneChangesPerMinute);
  std::string inMemory = callNoInMemory();
  // Which client comes last is up to chance, so the test asks just for one of the numbers that
  // were answered with 200.
  EXPECT_NE(std::find(saved.begin(), saved.end(), inMemory), saved.end()) << inMemory;
  // Memory was copied before this reload. Two saves that ran into each other could leave the file
  // with another number than memory, or in a state that does not load.
  EXPECT_EQ(callNoInFile(), inMemory);
}

// The threads of this process. ThreadSanitizer's runtime starts a helper thread of its
// own with the first thread a program makes: one thread made and joined first keeps
// that helper out of the counts taken below.
std::vector<std::string> threadIds() {
  static const bool helperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helperStarted;
  std::vector<std::string> ids;
  // Linux lists one directory per thread here, named after the thread's id.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.push_back(e.path().filename().string());
  return ids;
}

TEST(HTTPServerThreads, KeepSignalsBlockedAndSurviveResetPeers) {
  ASSERT_TRUE(testing_support::insideTestNamespace());
  ScopedWorkDir dir;
  sigset_t blocked;
  // SIGINT and SIGTERM are blocked before the server starts, because a new thread inherits the
  // mask of the thread that makes it.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // Counted before the server starts, so that the difference below is the server's own doing; curl
  // runs as a separate process and adds nothing.
  const std::size_t before = threadIds().size();
  auto server = listenAndServe(kHTTPPort);
  ASSERT_TRUE(server.has_value()) << server.error().message;

  // The server has one thread of its own; stalled clients add none.
  std::vector<Fd> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(sendPartial("POST /update-phone HTTP/1.1\r\n"));
  EXPECT_EQ(curl({"--interface", "127.0.0.2", kBase + "/update-phone"}).status, 405);
  // One thread more than before, with four stalled connections open: a server that used a thread
  // per connection would show more.
  EXPECT_EQ(threadIds().size(), before + 1);
  for (const auto& id : threadIds()) {
    std::string status = readFile("/proc/self/task/" + id + "/status");
    std::size_t at = status.find("SigBlk:\t");
    ASSERT_NE(at, std::string::npos);
    // The mask follows "SigBlk:" and a tab, 8 characters, as 16 hexadecimal digits. Signal n is
    // bit n - 1, so SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000.
    unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    SCOPED_TRACE("thread " + id);
    EXPECT_TRUE(mask & (1ull << (SIGINT - 1)));
    EXPECT_TRUE(mask & (1ull << (SIGTERM - 1)));
  }

  // Peers that reset the connection right after asking must not raise SIGPIPE here
  // (SIGPIPE keeps its default action in this process).
  for (int i = 0; i < 20; ++i) {
    Fd fd = sendPartial("GET /update-phone HTTP/1.1\r\nHost: x\r\n\r\n");
    // Lingering for zero seconds makes the close send a reset instead of an orderly end. The
    // descriptor closes at the end of each pass, possibly while the server is still writing its
    // answer.
    linger hard{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // The resets may still hold their address's slots until the server has seen them
  // (an answer from there could be refused for a moment), so ask from another one.
  EXPECT_EQ(curl({"--interface", "127.0.0.2", kBase + "/update-phone"}).status, 405);
  EXPECT_TRUE(waitUntil([&] { return curl({kBase + "/update-phone"}).status == 405; }));
  // The server goes before the old signal mask returns, so the signals stay blocked for as long as
  // it runs.
  server->reset();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(StartHTTPServer, ServesAfterPrintingItsLine) {
  ASSERT_TRUE(testing_support::insideTestNamespace());
  ScopedWorkDir dir;
  StdoutCapture out;
  // Another port than the fixtures', as this server stays up for the whole process.
  startHTTPServer(5129);
  // Tries to connect until the port accepts, as the server may not be listening yet at this point.
  ASSERT_TRUE(waitUntil([] { return tcpConnect("127.0.0.1:5129").has_value(); }));
  EXPECT_EQ(curl({"http://127.0.0.1:5129/update-phone"}).status, 405);
  // Compares the whole output after a request was answered, so the refused GET must not have
  // printed a line either.
  EXPECT_EQ(out.text(), "Starting HTTP server on :5129\n");
}

TEST(StartHTTPServer, LogsOneErrorWhenThePortIsTaken) {
  ASSERT_TRUE(testing_support::insideTestNamespace());
  ScopedWorkDir dir;
  // Stands in for another program that holds the port.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kHTTPPort);
  int on = 1;  // earlier tests of this process may have left TIME_WAIT entries
  ::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  // Listening is part of the setup: on Linux a socket that is merely bound with SO_REUSEADDR can
  // share its port with another such socket, while one that listens cannot.
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(initLogger("kelvara.log"), std::nullopt);

  std::string console;
  {
    StdoutCapture out;
    // Taken before the start, so that the return to this count shows that the server's thread has
    // ended.
    const std::size_t threadsBefore = threadIds().size();
    startHTTPServer();
    ASSERT_TRUE(waitUntil([&] { return out.text().find("HTTP server error: ") != std::string::npos; }));
    // Once the listener thread has ended it can write nothing more.
    ASSERT_TRUE(waitUntil([&] { return threadIds().size() == threadsBefore; }));
    console = out.text();
  }
  {
    // Closes the log with logMutex held and before the file is read back, so no writer that takes
    // this lock is halfway through a line.
    std::lock_guard lock(logMutex);
    closeLogger();
  }
  const std::string error = "HTTP server error: bind :5119: Address already in use\n";
  EXPECT_TRUE(console.starts_with("Starting HTTP server on :5119\n")) << console;
  EXPECT_NE(console.find(error), std::string::npos) << console;
  // The first and the last occurrence are at the same place, so the message appears once; the
  // check above has already ruled out that it is missing.
  EXPECT_EQ(console.find("HTTP server error"), console.rfind("HTTP server error")) << console;
  std::string log = readFile("kelvara.log");
  EXPECT_NE(log.find(error), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP server error"), log.rfind("HTTP server error")) << log;
}

// ----- the pieces without a network -----

TEST(ServeRequest, AnswersAndSavesWithoutASocket) {
  ScopedWorkDir dir;
  writeFile("config.yaml", kConfigYaml);
  ASSERT_EQ(loadConfig(), std::nullopt);
  const HeaderList form = {{"Host", "x"}, {"content-type", "application/x-www-form-urlencoded"}};
  // The base form with two length headers that disagree, the same conflict as in the raw socket
  // test but handed over already parsed.
  HeaderList twoLengths = form;
  twoLengths.insert(twoLengths.end(), {{"Content-Length", "26"}, {"Content-Length", "5"}});
  struct Case {
    std::string name;
    IncomingRequest request;
    unsigned status;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", {"GET", "/update-phone", {}, ""}, 405, "Only POST method is allowed\n"},
      {"unknown path", {"POST", "/update-phone/?phone_number=010-1234-5678", form, ""}, 404, "404 page not found\n"},
      {"escaped unclean path", {"POST", "/%2E/update-phone", form, ""}, 301, "Moved Permanently\n"},
      {"two lengths", {"POST", "/update-phone", twoLengths, "phone_number=010-1234-5678"}, 400,
       "Conflicting Content-Length headers\n"},
      {"body too large", {"POST", "/update-phone", form, std::string(kMaxBodyBytes + 1, 'a')}, 413,
       "Request body too large\n"},
      {"control character", {"POST", "/update-phone", form, "phone_number=010-1234-567%0A"}, 400,
       "Invalid phone number format\n"},
      {"escaped route, number in the query", {"POST", "/update%2Dphone?phone_number=010-1111-2222", {}, ""}, 200,
       "Phone number updated successfully to 010-1111-2222"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No peer is set on these requests, and the last case is still served: a request that came
    // without a socket is not held to the check of the sender's address.
    HTTPReply reply = serveRequest(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Just the last case may save, and its path and number show that "/update%2Dphone" is decoded
  // before the routing.
  EXPECT_EQ(callNoInFile(), "010-1111-2222");
}

// Only the board's network and loopback may send; a peer beyond a router, or at
// the far end of a point-to-point link (a modem's), may not.
TEST(SenderCheck, AdmitsLoopbackAndDirectlyConnectedSubnetsOnly) {
  // An address that does not parse records a failure and yields a default one, so a typing error
  // in the tables does not pass unnoticed.
  auto ip = [](std::string_view text) {
    auto a = parseIPAddress(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IPAddress{});
  };
  const std::vector<InterfaceAddress> board = {
      {ip("127.0.0.1"), ip("255.0.0.0"), false},
      {ip("192.168.0.10"), ip("255.255.255.0"), false},  // eth0
      {ip("2001:db8:1::10"), ip("ffff:ffff:ffff:ffff::"), false},
      {ip("fe80::10%2"), ip("ffff:ffff:ffff:ffff::"), false},
      {ip("100.64.0.5"), ip("255.255.255.0"), true},  // a modem's link
  };
  // Each case brings its own interface list, so the result does not depend on the machine that
  // runs the test.
  struct Case {
    const char* peer;
    bool admitted;
    std::vector<InterfaceAddress> interfaces;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, board},
      {"127.8.9.10", true, board},
      {"::1", true, board},
      {"::ffff:127.0.0.1", true, board},
      {"127.0.0.1", true, {}},  // no addresses read: loopback still
      {"192.168.0.77", true, board},
      {"::ffff:192.168.0.77", true, board},
      {"192.168.0.77", false, {}},
      {"192.168.1.77", false, board},
      {"192.169.0.77", false, board},
      {"2001:db8:1::99", true, board},
      {"2001:db8:2::99", false, board},
      {"fe80::abcd%2", true, board},
      {"100.64.0.9", false, board},
      {"::ffff:100.64.0.9", false, board},
      {"203.0.113.7", false, board},
      {"::ffff:203.0.113.7", false, board},
      {"::2", false, board},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(isOnBoardNetwork(ip(c.peer), c.interfaces), c.admitted);
  }
  // A mapped address is its IPv4 address, whichever way it arrives.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.168.0.77", &mapped.sin6_addr), 1);
  // Goes through the socket form as well as the text form, since both have to turn a mapped
  // address into the same IPv4 address.
  const auto fromSocket = ipAddressOf(reinterpret_cast<const sockaddr*>(&mapped));
  ASSERT_TRUE(fromSocket.has_value());
  EXPECT_EQ(*fromSocket, ip("192.168.0.77"));
  EXPECT_EQ(formatIPAddress(*fromSocket), "192.168.0.77");
}

// The same checks as the server makes them, ahead of every route: refused requests
// change nothing and are logged with the client's address.
TEST(SenderCheck, RefusesOutsidersAndCrossSiteFormsBeforeAnyRoute) {
  ScopedWorkDir dir;
  writeFile("config.yaml", kConfigYaml);
  ASSERT_EQ(loadConfig(), std::nullopt);
  // The order matters: form[1] is used below as the content type when a case brings its own Host.
  const HeaderList form = {{"Host", "127.0.0.1:5119"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // Appends `extra` to `base`, or to the usual form headers when no base is given. A case with
  // another Host has to pass a base, as appending one would leave two.
  auto with = [&](HeaderList extra, HeaderList base = {}) {
    HeaderList h = base.empty() ? form : base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::string body = "phone_number=010-2222-3333";
  struct Case {
    std::string name;
    HeaderList headers;
    // Empty for a request that came without a socket; the log then speaks of an unknown address.
    std::optional<std::string> peer;
    std::string path = "/update-phone";
  };
  const std::vector<Case> crossSite = {
      {"Sec-Fetch-Site: cross-site", with({{"Sec-Fetch-Site", "cross-site"}}), "127.0.0.1"},
      {"Sec-Fetch-Site: same-site", with({{"Sec-Fetch-Site", "same-site"}}), "127.0.0.1"},
      {"Sec-Fetch-Site in other case", with({{"sec-fetch-site", "Cross-Site"}}), "127.0.0.1"},
      {"Origin: null (a file, a sandbox)", with({{"Origin", "null"}}), "127.0.0.1"},
      {"Origin of another host", with({{"Origin", "http://127.0.0.2:5119"}}), "127.0.0.1"},
      {"Origin of another port", with({{"Origin", "http://127.0.0.1:8080"}}), "127.0.0.1"},
      {"Origin on the default port", with({{"Origin", "http://127.0.0.1"}}), "127.0.0.1"},
      {"Origin without a scheme", with({{"Origin", "127.0.0.1:5119"}}), "127.0.0.1"},
      {"Origin and no Host", {{"Origin", "http://127.0.0.1:5119"}, {"Content-Type", form[1].second}}, "127.0.0.1"},
      {"own Origin, but cross-site", with({{"Origin", "http://127.0.0.1:5119"}, {"Sec-Fetch-Site", "cross-site"}}),
       "127.0.0.1"},
      {"a second Origin", with({{"Origin", "http://127.0.0.1:5119"}, {"Origin", "http://evil.example"}}), "127.0.0.1"},
      {"no socket at all", with({{"Sec-Fetch-Site", "cross-site"}}), std::nullopt},
      {"another route", with({{"Sec-Fetch-Site", "cross-site"}}), "127.0.0.1", "/status"},
      {"an unclean path", with({{"Origin", "null"}}), "127.0.0.1", "//update-phone"},
  };
  for (const auto& c : crossSite) {
    SCOPED_TRACE(c.name);
    IncomingRequest request{"POST", c.path, c.headers, body};
    if (c.peer) request.peer = parseIPAddress(*c.peer);
    resetRefusalsForTests();  // each case's line, not the refusal log's budget
    StdoutCapture capture;
    const HTTPReply reply = serveRequest(request);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, std::string(kCrossSiteMessage) + "\n");
    // Compared with the headers of a 403 made from an empty message, so this also says that they
    // do not depend on the text.
    EXPECT_EQ(reply.headers, errorReply(403, "").headers);
    EXPECT_NE(capture.text().find("Phone endpoint: refused a cross-site request from " +
                                  (c.peer ? *c.peer : std::string("an unknown address"))),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }

  // These requests carry no browser marks, so the sender's address alone decides. The mapped
  // address must be logged in its plain form, as the shared expectation below shows.
  const std::vector<Case> outsiders = {
      {"beyond a router", form, "203.0.113.9"},
      {"beyond a router, mapped", form, "::ffff:203.0.113.9"},
      {"beyond a router, another route", form, "203.0.113.9", "/status"},
  };
  for (const auto& c : outsiders) {
    SCOPED_TRACE(c.name);
    IncomingRequest request{"POST", c.path, c.headers, body};
    // Dereferenced without a check: a row added to this table has to name a peer.
    request.peer = parseIPAddress(*c.peer);
    resetRefusalsForTests();
    StdoutCapture capture;
    const HTTPReply reply = serveRequest(request);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, std::string(kOutsideNetworkMessage) + "\n");
    EXPECT_NE(capture.text().find("Phone endpoint: refused a request from 203.0.113.9: not on the board's network"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(readFile("config.yaml"), kConfigYaml);
  }

  // Without the browser's marks (curl, the installer's client), or with marks of the
  // endpoint's own origin, the request is served.
  struct Served {
    std::string name;
    HeaderList headers;
    std::string peer;
  };
  const std::vector<Served> served = {
      {"no marks", form, "127.0.0.1"},
      {"same-origin", with({{"Sec-Fetch-Site", "same-origin"}}), "::1"},
      {"typed by the user", with({{"Sec-Fetch-Site", "none"}}), "127.0.0.1"},
      {"own Origin", with({{"Origin", "http://127.0.0.1:5119"}}), "127.0.0.1"},
      {"own Origin, other case", with({{"Origin", "HTTP://LocalHost:5119"}}, {{"Host", "localhost:5119"}, form[1]}),
       "127.0.0.1"},
      {"own Origin, IPv6", with({{"Origin", "http://[::1]:5119"}}, {{"Host", "[::1]:5119"}, form[1]}), "::1"},
      {"own Origin, default port", with({{"Origin", "http://board.local"}}, {{"Host", "board.local:80"}, form[1]}),
       "127.0.0.1"},
  };
  int n = 0;
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    // A new number for each case, from 010-4444-0001 on, so that the file proves that this very
    // request was served.
    const std::string number = fmt::format("010-4444-{:04}", ++n);
    resetPhoneChangesForTests();  // not a burst: each case on its own
    IncomingRequest request{"POST", "/update-phone", c.headers, "phone_number=" + number};
    request.peer = parseIPAddress(c.peer);
    const HTTPReply reply = serveRequest(request);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(callNoInFile(), number);
  }
}

// Works on the text of the path alone. The result starts with a slash even for empty or relative
// input, and ".." at the root stays at the root.
TEST(CleanPath, CleansLexically) {
  // A trailing slash is kept just where the input ends in one: "/a/b/../" gives "/a/" and
  // "/a/b/.." gives "/a". Names that merely begin with dots, like "..a", are ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/../..", "/"},      {"/..a/.b", "/..a/.b"},
      {"a/b", "/a/b"},     {"/a/.", "/a"},       {"/update-phone", "/update-phone"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

// An empty `want` covers both a field that was not found and one that was found empty, as
// formValue returns the same for both.
struct FormCase {
  std::string name;
  std::string contentType;
  std::string body;
  std::string query;
  std::string want;
};

TEST(FormValue, ReadsMultipartBodies) {
  const std::string form = "multipart/form-data; boundary=XyZ";
  // A multipart body counts as a whole or not at all: without the closing "--XyZ--", or with a
  // malformed later part, even a good earlier value is dropped. "--XyZa" is no boundary and stays
  // in the value. In the last row the name without "=" is the first match and has an empty value,
  // so the 2 after it is not used.
  const std::vector<FormCase> cases = {
      {"CRLF lines", form, "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\n010 x\r\n--XyZ--\r\n",
       "", "010 x"},
      {"LF lines", form, "--XyZ\nContent-Disposition: form-data; name=phone_number\n\n010-1\n--XyZ--\n", "", "010-1"},
      {"preamble, second part, quoted boundary", "multipart/form-data; boundary=\"a b\"",
       "junk\r\n--a b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--a b\r\n"
       "content-disposition: form-data; name=\"phone_number\"\r\nContent-Type: text/plain\r\n\r\nv2\r\n--a b--",
       "", "v2"},
      {"value holding line breaks and a near-boundary", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\na\r\n--XyZa\r\nb\r\n--XyZ--", "",
       "a\r\n--XyZa\r\nb"},
      {"file parts are not values", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"; filename=\"f\"\r\n\r\nfile\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\nvalue\r\n--XyZ--\r\n",
       "", "value"},
      {"unterminated body gives nothing", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\n010-1234-5678\r\n", "", ""},
      {"malformed part header gives nothing", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\nv\r\n--XyZ\r\nno "
       "colon\r\n\r\nw\r\n--XyZ--",
       "", ""},
      {"missing boundary gives nothing", "multipart/form-data",
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\nv\r\n--XyZ--", "", ""},
      {"query still wins over multipart", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"phone_number\"\r\n\r\nv\r\n--XyZ--", "phone_number=q", "q"},
      {"broken content type falls back to the query", "application/x-www-form-urlencoded; charset", "phone_number=b",
       "phone_number=q", "q"},
      {"query escape at the very end", "", "", "phone_number=01%", ""},
      {"query name without '='", "", "", "phone_number&phone_number=2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are method, query, content type and body; the order differs from FormCase, and
    // since these are strings the compiler would not notice a swap.
    HTTPRequest r{"POST", c.query, c.contentType, c.body};
    EXPECT_EQ(formValue(r, "phone_number"), c.want);
  }
}

}  // namespace
