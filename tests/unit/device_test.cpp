/*
 * Tests three layers of the device lookup: decoding a JSON body into a DeviceInfo,
 * percent-encoding the call number, and the whole HTTP request made by getDeviceInfo. The decoding
 * and encoding tests are mostly tables run through pure calls, with equality and printing of
 * DeviceInfo supplied here for the assertions. The lookup tests share a fixture that owns a local
 * server and puts the global configuration back afterwards. In each of them the reply is arranged
 * and the URL configured before the lookup runs; then the result, the captured console text and
 * often the requests the server saw are compared.
 */
#include "device.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "config.hpp"
#include "support/config_edit.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"

namespace {

using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::StdoutCapture;

// The tuple holds references into d, so it may be used only while d lives. Equality goes through
// this list: a field missing here would be ignored by all comparisons of records in these tests.
auto fields(const DeviceInfo& d) { return std::tie(d.SeqNo, d.OrdNo, d.SerialKey, d.CallNo, d.DLCIP, d.RecIP); }

// Arguments follow the member order of DeviceInfo. The last four are all strings, so two swapped
// by mistake still compile and only show up as a failed comparison.
DeviceInfo record(std::int32_t seq, std::int32_t ordNo, std::string serialKey, std::string callNo, std::string dlcIp,
                  std::string recIp) {
  return DeviceInfo{seq, ordNo, std::move(serialKey), std::move(callNo), std::move(dlcIp), std::move(recIp)};
}

}  // namespace

// Stands outside the unnamed namespace so that argument-dependent lookup finds it from inside the
// GoogleTest templates behind EXPECT_EQ.
bool operator==(const DeviceInfo& a, const DeviceInfo& b) { return fields(a) == fields(b); }

// GoogleTest calls this when a comparison fails. The strings are quoted so that an empty field or
// a trailing space can be seen in the message.
void PrintTo(const DeviceInfo& d, std::ostream* os) {
  *os << "{" << d.SeqNo << " " << d.OrdNo << " '" << d.SerialKey << "' '" << d.CallNo << "' '" << d.DLCIP << "' '"
      << d.RecIP << "'}";
}

namespace {

// The adjacent raw literals join into one JSON object with no line break between them. Must be
// kept in step with kFullRecord, which holds the same six values; the negative ordNo checks that
// the sign survives.
const std::string kFullBody = R"({"seq":12,"ordNo":-3,"serial_key":"SK-9","call_no":"010-1234-5678",)"
                              R"("dlc_ip":"192.168.10.20","rec_ip":"192.168.10.1"})";
const DeviceInfo kFullRecord = record(12, -3, "SK-9", "010-1234-5678", "192.168.10.20", "192.168.10.1");

// ---------------------------------------------------------------------------
// Decoding

struct DecodeOk {
  std::string name;
  std::string body;
  // Fields that the body doesn't set are expected at zero or empty, as in a default DeviceInfo.
  DeviceInfo want;
};

TEST(DecodeDeviceInfo, FillsFieldsByTheDecodingRules) {
  // Keys match without regard to letter case and members apply in order, so rec_ip "a", REC_IP
  // "b", Rec_Ip "c" ends as "c", while seq 5 followed by seq null stays 5. In the truncated case,
  // C3 before "(" gives one U+FFFD, E2 82 gives one and F0 9F 98 gives one, three in all. The
  // stray-byte literal is split because a hex escape takes in as many hex digits as follow:
  // without the break, the letter b would become part of \xFF.
  const std::vector<DecodeOk> cases = {
      {"all six keys", kFullBody, kFullRecord},
      {"null body is an empty record", "null", DeviceInfo{}},
      {"empty object is an empty record", "{}", DeviceInfo{}},
      {"white space around the value", " \t\r\n{\"seq\":1}\r\n\t ", record(1, 0, "", "", "", "")},
      {"keys in other letter case",
       R"({"SEQ":1,"ORDNO":2,"Serial_Key":"k","CALL_NO":"c","Dlc_Ip":"10.0.0.2","REC_IP":"10.0.0.9"})",
       record(1, 2, "k", "c", "10.0.0.2", "10.0.0.9")},
      {"near-miss keys are skipped", R"({"dlcip":"1.1.1.1","dlc-ip":"2","dlc_ip ":"3","recip":"4","seq_":5})",
       DeviceInfo{}},
      {"key spelled with escapes", R"({"s\u0065q":7,"rec\u005fip":"h"})", record(7, 0, "", "", "", "h")},
      {"last of repeated members wins", R"({"seq":1,"seq":2,"rec_ip":"a","REC_IP":"b","Rec_Ip":"c"})",
       record(2, 0, "", "", "", "c")},
      {"exact key after folded one wins by order", R"({"REC_IP":"b","rec_ip":"a"})", record(0, 0, "", "", "", "a")},
      {"null members leave fields unchanged", R"({"seq":5,"seq":null,"rec_ip":"h","rec_ip":null,"ordNo":null})",
       record(5, 0, "", "", "", "h")},
      {"unmatched members of any shape are skipped",
       R"({"x":{"seq":"bad","rec_ip":5,"deep":[[{"ordNo":1.5}]]},"y":[1,{"seq":"z"}],"z":true,"w":1.5e300,)"
       R"("v":null,"u":"s","t":-99999999999999999999999,"dlc_ip":"1.2.3.4"})",
       record(0, 0, "", "", "1.2.3.4", "")},
      {"signed 32-bit bounds", R"({"seq":-2147483648,"ordNo":2147483647})",
       record(-2147483648, 2147483647, "", "", "", "")},
      // -0 is written as an integer, without fraction or exponent, so it is accepted as 0.
      {"minus zero is zero", R"({"seq":-0,"ordNo":5})", record(0, 5, "", "", "", "")},
      {"escapes decoded", R"({"serial_key":"a\"b\\c\/\u00e9\ud83d\ude00\n\t"})",
       record(0, 0, "a\"b\\c/\u00e9\U0001F600\n\t", "", "", "")},
      {"UTF-8 kept as is", "{\"call_no\":\"\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80\"}",
       record(0, 0, "", "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80", "", "")},
      // Ill-formed UTF-8 becomes one U+FFFD per maximal subpart.
      // clang-format off
      {"stray bytes", "{\"rec_ip\":\"a\xFF" "b\x80" "c\"}", record(0, 0, "", "", "", "a\uFFFDb\uFFFDc")},
      // clang-format on
      {"truncated sequences", "{\"rec_ip\":\"\xC3(\xE2\x82\xF0\x9F\x98\"}",
       record(0, 0, "", "", "", "\uFFFD(\uFFFD\uFFFD")},
      {"overlong forms", "{\"rec_ip\":\"\xC0\xAF\xE0\x80\xAF\"}",
       record(0, 0, "", "", "", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD")},
      {"encoded surrogate and beyond U+10FFFF", "{\"rec_ip\":\"\xED\xA0\x80|\xF4\x90\x80\x80\"}",
       record(0, 0, "", "", "", "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD")},
      {"ill-formed byte before the closing quote", "{\"rec_ip\":\"x\xE2\",\"seq\":1}",
       record(1, 0, "", "", "", "x\uFFFD")},
      {"ill-formed bytes in a skipped member", "{\"note\":\"\xFF\xFE\",\"seq\":3}", record(3, 0, "", "", "", "")},
      {"unpaired surrogate escapes", R"({"rec_ip":"\ud800|\udc00|\ud800\u0041|\uDBFF\uDBFF\uDFFF"})",
       record(0, 0, "", "", "", "\uFFFD|\uFFFD|\uFFFDA|\uFFFD\U0010FFFF")},
      {"escaped backslash before u is not an escape", R"({"rec_ip":"\\ud800","seq":1})",
       record(1, 0, "", "", "", "\\ud800")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeDeviceInfo(c.body);
    // Must be fatal: the next line dereferences the result, which holds no record after an error.
    // A failure here also ends the test, so later rows of the table don't run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

struct DecodeFail {
  std::string name;
  std::string body;
  std::string error;  // the whole text, or "" for any syntax error of the JSON reader
};

TEST(DecodeDeviceInfo, RejectsBodiesThatAreNotOneRegistration) {
  // Type errors name the field in its declared spelling, even if the body wrote REC_IP. A number
  // refused by an int32 field is quoted as written, so 1.0 is refused although its value is whole;
  // a number given to a string field is reported by kind alone. A mismatch does not stop the
  // reading: {"seq":"1","seq":2} still fails with the first error, but a syntax error found later
  // replaces it.
  const std::vector<DecodeFail> cases = {
      {"empty body", "", ""},
      {"white space only", " \n ", ""},
      {"HTML page", "<html><body>Not Found</body></html>", ""},
      {"second value", "{} {}", ""},
      {"trailing garbage", "{\"seq\":1}x", ""},
      {"two nulls", "null null", ""},
      {"unterminated object", "{\"seq\":1", ""},
      {"trailing comma", "{\"seq\":1,}", ""},
      {"single quotes", "{'seq':1}", ""},
      {"comment", "/* c */{}", ""},
      {"leading zero", "{\"seq\":01}", ""},
      {"NaN", "{\"seq\":NaN}", ""},
      {"raw control character in a string", "{\"rec_ip\":\"a\x01\"}", ""},
      {"bad escape", R"({"rec_ip":"\x41"})", ""},
      {"ill-formed byte outside strings", "{\"seq\":1}\xFF", ""},
      {"ill-formed byte before the value", "\xFF{}", ""},
      {"ill-formed byte between members", "{\"seq\":1,\xC3\"ordNo\":2}", ""},
      // A byte order mark is not white space: the body must be the value alone.
      {"byte order mark", "\xEF\xBB\xBF{}", "json: unexpected byte order mark before the value"},
      {"array", "[]", "json: cannot decode array into DeviceInfo"},
      {"array of a record", "[" + kFullBody + "]", "json: cannot decode array into DeviceInfo"},
      {"string", "\"{}\"", "json: cannot decode string into DeviceInfo"},
      {"number", "42", "json: cannot decode number into DeviceInfo"},
      {"true", "true", "json: cannot decode bool into DeviceInfo"},
      {"false", "false", "json: cannot decode bool into DeviceInfo"},
      {"seq as digit string", R"({"seq":"12"})", "json: cannot decode string into field seq of type int32"},
      {"seq with fraction", R"({"seq":1.0})", "json: cannot decode number 1.0 into field seq of type int32"},
      {"seq with exponent", R"({"seq":1e2})", "json: cannot decode number 1e2 into field seq of type int32"},
      {"seq above int32", R"({"seq":2147483648})",
       "json: cannot decode number 2147483648 into field seq of type int32"},
      {"seq below int32", R"({"seq":-2147483649})",
       "json: cannot decode number -2147483649 into field seq of type int32"},
      {"seq beyond 64 bits", R"({"seq":123456789012345678901234567890})",
       "json: cannot decode number 123456789012345678901234567890 into field seq of type int32"},
      {"ordNo as true", R"({"ordNo":true})", "json: cannot decode bool into field ordNo of type int32"},
      {"ordNo as object", R"({"ordNo":{}})", "json: cannot decode object into field ordNo of type int32"},
      {"ordNo as array", R"({"ordNo":[1]})", "json: cannot decode array into field ordNo of type int32"},
      {"text as number", R"({"dlc_ip":3232238100})", "json: cannot decode number into field dlc_ip of type string"},
      {"text as false", R"({"rec_ip":false})", "json: cannot decode bool into field rec_ip of type string"},
      {"text as object", R"({"serial_key":{"v":"x"}})",
       "json: cannot decode object into field serial_key of type string"},
      {"text as array", R"({"call_no":["010"]})", "json: cannot decode array into field call_no of type string"},
      {"mismatch under a folded key", R"({"REC_IP":1})", "json: cannot decode number into field rec_ip of type string"},
      {"mismatch among good members", R"({"rec_ip":"h","seq":"1","dlc_ip":"d"})",
       "json: cannot decode string into field seq of type int32"},
      {"mismatch not undone by a later good value", R"({"seq":"1","seq":2})",
       "json: cannot decode string into field seq of type int32"},
      {"first mismatch is reported", R"({"seq":true,"rec_ip":1})",
       "json: cannot decode bool into field seq of type int32"},
      // Malformed JSON is reported as such even after a mismatch was seen.
      {"syntax error after a mismatch", R"({"seq":"1","rec_ip":)", ""},
      {"syntax error after a wrong top-level kind", "[1,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeDeviceInfo(c.body);
    ASSERT_FALSE(got.has_value());
    // An empty expectation pins only the words "parse error", leaving the reader's position and
    // detail free to vary. The other rows must match to the last character.
    if (c.error.empty()) {
      EXPECT_NE(got.error().message.find("parse error"), std::string::npos) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(DecodeDeviceInfo, DeepNestingInSkippedMembersIsHarmless) {
  // A megabyte of brackets must neither overflow the stack nor fail a good record.
  const std::size_t depth = 500000;
  // 500000 opening and 500000 closing brackets make one million characters of valid JSON under an
  // unknown key. A reader that recursed once per level would need half a million stack frames to
  // skip it.
  std::string body = R"({"rec_ip":"h","junk":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto got = decodeDeviceInfo(body);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->RecIP, "h");
}

// ---------------------------------------------------------------------------
// Percent-encoding of the call number

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  // Encoding works byte by byte with upper-case hex digits, so the three UTF-8 bytes ED 95 9C
  // become %ED%95%9C. A space turns into %20 rather than "+", and a real "+" into %2B. The last
  // input needs its explicit length of 4, since a plain C string would end at the leading zero
  // byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"010-1234-5678", "010-1234-5678"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"1&c=2#f?x+y/%", "1%26c%3D2%23f%3Fx%2By%2F%25"},
      {"!*'()[]@:;,$", "%21%2A%27%28%29%5B%5D%40%3A%3B%2C%24"},
      {"\xED\x95\x9C", "%ED%95%9C"},
      {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(percentEncode(text), want);
  }
}

// ---------------------------------------------------------------------------
// The lookup against a local server

class GetDeviceInfoTest : public ::testing::Test {
 protected:
  // The configuration outlives a single test, so it is saved here and restored in TearDown, which
  // GoogleTest runs even after a fatal assertion. Without this, a URL set by one test would leak
  // into the next.
  void SetUp() override { saved_ = configSnapshot(); }
  void TearDown() override {
    testing_support::editConfig([&](Config& c) { c = saved_; });
  }

  // Changes this one setting and leaves the rest of the configuration as it was. Call it before
  // lookup.
  static void configureLookupUrl(const std::string& url) {
    testing_support::editConfig([&](Config& c) { c.RestAPIGetDevice = url; });
  }

  // Runs the lookup and returns its result with what it printed.
  static std::pair<Result<DeviceInfo>, std::string> lookup(const std::string& callNo) {
    // The capture has to exist before the call and is read in the return statement, while it is
    // still alive.
    StdoutCapture capture;
    auto result = getDeviceInfo(callNo);
    return {std::move(result), capture.text()};
  }

  // Gives the lines printed before the outcome is known. Both arguments must already be in their
  // masked form, since the console never shows the secret parts.
  static std::string consoleFor(const std::string& configured, const std::string& requestUrl) {
    return "Getting device info...\nurl:" + configured + "\n" + requestUrl + "\n";
  }

  // GoogleTest builds a new fixture for each test, so the request count starts at zero and no
  // queued reply is carried over from another test.
  FakeHttpServer server_;
  Config saved_;
};

TEST_F(GetDeviceInfoTest, AsksForTheEncodedCallNumberAndReturnsTheRecord) {
  struct Case {
    std::string path;  // configured, after the server's address
    std::string callNo;
    std::string target;  // the request line's target
    std::string shown;   // the configured path as the console shows it: its query values masked
  };
  // The parameter is joined as "?c=" whether or not the configured path already has a query, which
  // the second row pins. In the third row the "&", "=" and "#" of the call number are encoded, so
  // they cannot end the parameter or begin another.
  const std::vector<Case> cases = {
      {"/dev", "010-1234-5678", "/dev?c=010-1234-5678", "/dev"},
      {"/dev?x=1", "010-1234-5678", "/dev?x=1?c=010-1234-5678", "/dev?x=***"},
      {"/api/device", "1&c=2=#3 4\xED\x95\x9C", "/api/device?c=1%26c%3D2%3D%233%204%ED%95%9C", "/api/device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Requests pile up in the server, and the check below for exactly one would fail from the
    // second case on without this.
    server_.clearRequests();
    server_.enqueue(FakeReply::make(200, kFullBody, {{"Content-Type", "application/json"}}));
    // The real URL is configured, while the expected console text is built from c.shown. For
    // "/dev?x=1", cutting its 8 characters off the target leaves "?c=010-1234-5678", and adding
    // that to "/dev?x=***" gives the printed request.
    const std::string configured = server_.url(c.path);
    configureLookupUrl(configured);

    auto [result, console] = lookup(c.callNo);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, kFullRecord);
    // The call number is no secret: the request line shows it.
    // The outcome is logged (and so printed too).
    EXPECT_EQ(console, consoleFor(server_.url(c.shown), server_.url(c.shown + c.target.substr(c.path.size()))) +
                           "Registration lookup: found (reply \"200 OK\"): address \"192.168.10.20\", receiver "
                           "\"192.168.10.1\"\n");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, "");
  }
}

// The server's values in the log line about the outcome cannot start a line of their own
// or fill the log: escaped, quoted and cut.
TEST_F(GetDeviceInfoTest, TheLoggedOutcomeKeepsTheServersValuesOnItsOwnLine) {
  configureLookupUrl(server_.url("/dev"));
  // Inside the raw literal \n is a JSON escape, so the decoded address holds a real line break.
  // The log must show it again as a backslash and an n, and must cut the 100 letters of the
  // receiver to 64.
  server_.enqueue(FakeReply::make(
      200, R"({"dlc_ip":"10.0.0.5\n2026/12/18 06:00:00 INFO: forged","rec_ip":")" + std::string(100, 'r') + R"("})"));
  auto [result, console] = lookup("010");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Takes everything from the marker to the end of the output, so the comparison also proves that
  // nothing is printed after the outcome line. If the marker is absent, substr throws and the test
  // fails.
  const std::string line = console.substr(console.find("Registration lookup: "));
  EXPECT_EQ(line,
            "Registration lookup: found (reply \"200 OK\"): address \"10.0.0.5\\n2026/12/18 06:00:00 INFO: "
            "forged\", receiver \"" +
                std::string(64, 'r') + "\"\n");
}

TEST_F(GetDeviceInfoTest, AcceptsAnyStatusWhoseBodyDecodes) {
  configureLookupUrl(server_.url("/dev"));
  // Neither the status nor the text/html content type decides the outcome; the body does.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    server_.enqueue(FakeReply::make(status, kFullBody, {{"Content-Type", "text/html"}}));
    auto [result, console] = lookup("010-1234-5678");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, kFullRecord);
  }
}

TEST_F(GetDeviceInfoTest, FailsWithoutRecordAfterPrintingTheRequest) {
  struct Case {
    std::string name;
    // Runs once the server is up, and either queues a reply or stops the server so that the
    // connection is refused.
    std::function<void(FakeHttpServer&)> arrange;
    std::string errorPart;  // expected inside the error text; "" for the client's own wording
  };
  const std::size_t mib = 1024 * 1024;
  const std::vector<Case> cases = {
      {"HTML error page", [](FakeHttpServer& s) { s.enqueue(FakeReply::make(404, "<html><body>404</body></html>")); },
       "parse error"},
      {"empty body", [](FakeHttpServer& s) { s.enqueue(FakeReply::make(200, "")); }, "parse error"},
      {"body one byte over 1 MiB",
       [&](FakeHttpServer& s) {
         // Pads a good record with spaces to 1048577 bytes. White space after the value is valid
         // JSON, so the size is the only reason left for the failure.
         s.enqueue(FakeReply::make(200, kFullBody + std::string(mib + 1 - kFullBody.size(), ' ')));
       },
       ""},
      {"connection refused", [](FakeHttpServer& s) { s.stop(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may have stopped the server. Starting it here keeps the cases independent of their
    // order, and the URL is read afterwards, in case the port has changed.
    if (!server_.running()) server_.start();
    c.arrange(server_);
    // The configured URL's password and key go to the server, and nowhere else.
    const std::string hostPort = server_.url("").substr(7);
    configureLookupUrl("http://reg:RegPw1@" + hostPort + "/dev?key=RegKey1");
    // The user name is masked along with the password, while the parameter name "key" stays
    // readable and only its value is hidden.
    const std::string shown = "http://***@" + hostPort + "/dev?key=***";

    auto [result, console] = lookup("010-1234-5678");

    ASSERT_FALSE(result.has_value());
    const std::string& error = result.error().message;
    EXPECT_FALSE(error.empty());
    // Searching for an empty string succeeds at position 0, so this line checks nothing for the
    // cases without a fixed text. The branch below checks those by the start of their message
    // instead.
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    if (c.errorPart.empty()) {
      EXPECT_TRUE(error.starts_with("Get \"" + shown + "?c=010-1234-5678\": ")) << error;
    }
    EXPECT_EQ(console, consoleFor(shown, shown + "?c=010-1234-5678"));
    for (const std::string_view secret : {"RegPw1", "RegKey1", "reg:"}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
      EXPECT_EQ(console.find(secret), std::string::npos) << console;
    }
    // After the refused connection the server is down and has no request to look at. In the other
    // cases the list still holds earlier requests, so the latest one is taken from the back; it
    // carries the real key, not the mask.
    if (server_.running()) {
      const auto requests = server_.requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().target, "/dev?key=RegKey1?c=010-1234-5678");
    }
  }
}

TEST_F(GetDeviceInfoTest, ReadsABodyOfExactlyTheBound) {
  const std::size_t mib = 1024 * 1024;
  // Exactly 1048576 bytes, one fewer than the oversized case above, so the two tests fix the limit
  // from both sides.
  server_.enqueue(FakeReply::make(200, kFullBody + std::string(mib - kFullBody.size(), ' ')));
  configureLookupUrl(server_.url("/dev"));
  auto [result, console] = lookup("010-1234-5678");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kFullRecord);
}

TEST_F(GetDeviceInfoTest, EmptyConfiguredUrlFailsWithTheClientsError) {
  configureLookupUrl("");
  auto [result, console] = lookup("010-1234-5678");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  // The request line is printed before the client refuses the URL, so the parameter appears with
  // nothing in front of it.
  EXPECT_EQ(console, "Getting device info...\nurl:\n?c=010-1234-5678\n");
  EXPECT_EQ(server_.requestCount(), 0u);
}

// Over TLS, with only the test root trusted: the registration comes only from a server
// whose certificate is good for its name, and never through a proxy that cannot reach it.
TEST_F(GetDeviceInfoTest, OverTlsOnlyATrustedServerIsAsked) {
  using testing_support::ConnectProxy;
  using testing_support::TestCertificate;
  ASSERT_NO_THROW(testing_support::trustTestRootOnly());
  // The front takes the TLS connections and passes them on to the plain server. A request
  // therefore counts at server_ only if the handshake, and the proxy if there is one, let it
  // through.
  testing_support::TlsFront front(server_.port());
  FakeReply reply = FakeReply::make(200, kFullBody);
  reply.closeAfter = true;  // a new handshake for every lookup
  // A default reply suits this table better than a queued one: a case that fails before reaching
  // the server would leave its queued reply for the next case.
  server_.setDefaultReply(reply);
  configureLookupUrl(front.url("/dev"));
  struct Case {
    TestCertificate shown;
    std::optional<ConnectProxy::Mode> proxy;
    const char* reason;  // part of the error; none: the record comes back
  };
  // The proxy cases all present the good certificate, so a failure there can come only from the
  // proxy. The two broken modes must end in an error and not fall back to a direct connection; the
  // tunnel shows that a working proxy is still used.
  const std::vector<Case> cases = {
      {TestCertificate::Good, std::nullopt, nullptr},
      {TestCertificate::UnknownRoot, std::nullopt, "SSL certificate problem: unable to get local issuer certificate"},
      {TestCertificate::WrongName, std::nullopt,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {TestCertificate::Good, ConnectProxy::Mode::AcceptAndClose, "SSL"},
      {TestCertificate::Good, ConnectProxy::Mode::BadGateway, "502"},
      {TestCertificate::Good, ConnectProxy::Mode::Tunnel, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing_support::testPki().certificate(c.shown).filename().string() +
                 (c.proxy ? " behind a proxy" : ""));
    front.show(c.shown);
    // Declared outside the branch so that the proxy keeps running during the lookup and its
    // targets can be read at the end of the iteration.
    std::optional<ConnectProxy> proxy;
    if (c.proxy) {
      proxy.emplace(*c.proxy);
      ::setenv("https_proxy", proxy->url().c_str(), 1);
    }
    // The count grows across the cases, so each one is judged by the difference: none added on
    // failure, exactly one on success.
    const std::size_t before = server_.requestCount();

    auto [result, console] = lookup("010-1234-5678");

    ::unsetenv("https_proxy");
    // The proxy variable is cleared before any assertion, because a fatal one returns at once and
    // would leave later tests pointing at a proxy that is gone.
    if (c.reason) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
      EXPECT_EQ(server_.requestCount(), before);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, kFullRecord);
      EXPECT_EQ(server_.requestCount(), before + 1);
    }
    if (proxy) {
      // Proves that the lookup really went through the proxy and asked it once, with no second try
      // after a failure.
      EXPECT_EQ(proxy->targets().size(), 1u);
    }
  }
}

}  // namespace
