// The phone number endpoint's request handling without a socket. The input is a request
// as "method NUL target NUL headers NUL body", the headers one "Name: value" a line
// (missing parts are empty).
// - cleanPath gives a clean absolute path, and cleaning it again changes nothing;
// - formValue finds any value that a form body carries percent-encoded;
// - serveRequest, on a scratch config.yaml: after a 200 the file reloads to the number
//   the form carried and nothing else changed; after any other reply the file is byte
//   for byte what it was and so are the settings in memory. The directory is writable,
//   so a 500 (a number taken as valid that cannot be stored) is a fault too. No reply
//   header holds a line break or NUL, whatever the request put in its target, and a
//   redirect stays on this host ("/..." but never "//...").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "http_handler.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kConfigText =
    "call_no: \"010-1234-5678\"\n"
    "server_address: 127.0.0.1:20000\n"
    "max_retries: 3\n"
    "reconnect_interval: 5\n"
    "read_timeout: 60\n"
    "rest_api_endpoint: http://127.0.0.1/api/alarm\n"
    "rest_api_get_device: http://127.0.0.1/api/device\n";

std::string_view nextPart(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return part;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  FUZZ_CHECK(cleanPath(clean) == clean);
}

void checkFormRoundTrip(std::string_view value) {
  for (SpaceAs space : {SpaceAs::Percent, SpaceAs::Plus}) {
    HTTPRequest form{.method = "POST",
                     .rawQuery = "phone_number=ignored",
                     .contentType = "application/x-www-form-urlencoded",
                     .body = "a=b&phone_number="};
    appendPercentEncoded(form.body, value, space);
    form.body += "&phone_number=second";
    FUZZ_CHECK(formValue(form, "phone_number") == value);
  }
}

Config initial;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enterScratchDirectory();
  fuzz::writeFile("config.yaml", kConfigText);
  if (loadConfig()) fuzz::fail(__FILE__, __LINE__, "the scratch config.yaml does not load");
  initial = config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input on its own: the limit on changes a minute would answer most of them 429.
  resetPhoneChangesForTests();
  std::string_view rest = fuzz::text(data, size);
  IncomingRequest request;
  request.method = nextPart(rest);
  request.target = nextPart(rest);
  for (std::string_view headers = nextPart(rest); !headers.empty();) {
    const std::size_t newline = headers.find('\n');
    const std::string_view line = headers.substr(0, newline);
    headers = newline == std::string_view::npos ? std::string_view{} : headers.substr(newline + 1);
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  request.body = rest;

  checkCleanPath(request.target.substr(0, request.target.find('?')));
  checkFormRoundTrip(request.body);

  const HTTPReply reply = serveRequest(request);
  for (const auto& [name, value] : reply.headers) {
    FUZZ_CHECK((name + value).find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (name == "Location") FUZZ_CHECK(value.starts_with('/') && !value.starts_with("//"));
  }
  FUZZ_CHECK(reply.status != 500);
  if (reply.status != 200) {
    FUZZ_CHECK(readWholeFile("config.yaml") == std::string(kConfigText));
    FUZZ_CHECK(config == initial);
    return 0;
  }
  // The number the handler read: the form as the server hands it over.
  HTTPRequest form{.method = request.method, .rawQuery = {}, .contentType = {}, .body = request.body};
  if (const std::size_t q = request.target.find('?'); q != std::string::npos)
    form.rawQuery = request.target.substr(q + 1);
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringAsciiCase(name, "Content-Type")) {
      form.contentType = value;
      break;
    }
  }
  const std::string sent = formValue(form, "phone_number");
  FUZZ_CHECK(sent.size() == 13 && sent.starts_with("010-") && isValidUtf8(sent));
  FUZZ_CHECK(reply.body == "Phone number updated successfully to " + sent);
  config = Config{};
  FUZZ_CHECK(!loadConfig());
  Config expected = initial;
  expected.CallNo = sent;
  FUZZ_CHECK(config == expected);

  // The next input starts from the same file and settings.
  fuzz::writeFile("config.yaml", kConfigText);
  config = initial;
  return 0;
}
