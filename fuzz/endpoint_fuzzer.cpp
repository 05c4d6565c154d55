// The phone number endpoint's request handling without a socket. The input is a request
// as "method NUL target NUL content-type NUL body" (missing parts are empty).
// - cleanPath gives a clean absolute path, and cleaning it again changes nothing;
// - formValue finds any value that a form body carries percent-encoded;
// - the handler, on a scratch config.yaml: after a 200 the file reloads to the number
//   sent and nothing else changed; after any other reply the file is byte for byte
//   what it was and so are the settings in memory. The directory is writable, so a
//   500 (a number taken as valid that cannot be stored) is a fault too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "http_handler.hpp"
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
    HTTPRequest form{.method = "POST", .rawQuery = "phone_number=ignored",
                     .contentType = "application/x-www-form-urlencoded", .body = "a=b&phone_number="};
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
  std::string_view rest = fuzz::text(data, size);
  const std::string_view method = nextPart(rest);
  const std::string_view target = nextPart(rest);
  const std::string_view contentType = nextPart(rest);
  const std::string_view body = rest;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  checkCleanPath(path);
  checkFormRoundTrip(body);

  const HTTPRequest request{.method = std::string(method), .rawQuery = std::string(query),
                            .contentType = std::string(contentType), .body = std::string(body)};
  const std::string sent = formValue(request, "phone_number");
  const HTTPReply reply = updatePhoneNumberHandler(request);
  FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 405);
  if (reply.status != 200) {
    FUZZ_CHECK(fuzz::readFile("config.yaml") == std::string(kConfigText));
    FUZZ_CHECK(fuzz::sameConfig(config, initial));
    return 0;
  }
  FUZZ_CHECK(reply.body == "Phone number updated successfully to " + sent);
  config = Config{};
  FUZZ_CHECK(!loadConfig());
  Config expected = initial;
  expected.CallNo = sent;
  FUZZ_CHECK(fuzz::sameConfig(config, expected));

  // The next input starts from the same file and settings.
  fuzz::writeFile("config.yaml", kConfigText);
  config = initial;
  return 0;
}
