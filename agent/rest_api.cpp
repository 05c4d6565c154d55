#include "rest_api.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "config.hpp"
#include "logging.hpp"
#include "util/console.hpp"
#include "util/http_client.hpp"
#include "util/value_format.hpp"

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' ||
        b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

}  // namespace

std::string encodeForm(const FormData& data) {
  // FormData is ordered by name bytes already, which is the wire order.
  std::string out;
  for (const auto& [name, value] : data) {
    if (!out.empty()) out += '&';
    appendEscaped(out, name);
    out += '=';
    appendEscaped(out, value);
  }
  return out;
}

MaybeError sendToRESTAPIForm(const FormData& data) {
  std::string endpoint;
  {
    std::shared_lock lock(configMutex);
    endpoint = config.RestAPIEndpoint;
  }
  // Adjacent lines of one step go out in one console write; the log call prints its
  // own copy afterwards, so nothing is merged across it.
  const std::string sending = fmt::format("Sending data to REST API: {}\n", formatMap(data));
  consoleWrite(fmt::format("REST API Endpoint: {}\n{}", endpoint, sending));
  logInfo(sending);

  auto reply = httpRequest(HttpRequest{
      .method = "POST",
      .url = endpoint,
      .contentType = "application/x-www-form-urlencoded",
      .body = encodeForm(data),
  });
  if (!reply) {
    if (reply.error().duringBody) logError(fmt::format("Error reading body: {}\n", reply.error().error.message));
    return reply.error().error;
  }
  consoleWrite(fmt::format("Response Headers: {}\nResponse Status: {}\nResponse Body: {}\n", formatHeaders(reply->headers),
                           reply->status, reply->body));
  return std::nullopt;
}
