#include "rest_api.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "config.hpp"
#include "log_budget.hpp"
#include "logging.hpp"
#include "relay_log.hpp"
#include "supervision.hpp"
#include "util/console.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/value_format.hpp"

namespace {
constexpr std::chrono::milliseconds kConsoleFlushInterval{100};

// The server's way of saying that it is not taking the alarm now: its gateway could not
// reach it (502, 504), it is down for maintenance or overloaded (503), or it asks the
// client to slow down (429). Anything else is an answer about the alarm itself.
bool isOutage(long code) { return code == 429 || code == 502 || code == 503 || code == 504; }

// What the receiver's frames and the server's replies may make the log hold. A receiver
// sends alarms as often as it likes: each kind has a budget of lines an hour, the rest are
// counted in one line (log_budget.hpp). A server's refusals are told by the relay as an
// outage, not here.
constexpr auto kHour = std::chrono::hours(1);
// Every alarm's form is logged; a burst of up to this many an hour whole.
LineBudget sentForms({.lines = 120, .window = kHour}, "Sending data to REST API: {} more posts not logged this hour",
                     false);
LineBudget bodyErrors({.lines = 5, .window = kHour}, "Error reading body: {} more not logged this hour", true);

// The error that has the alarm posted again. Not logged here: the relay logs the outage
// it starts (with this text as the reason), not each try.
Error outage(const std::string& shownEndpoint, const std::string& status) {
  return Error{fmt::format("Post \"{}\": server unavailable: {}", shownEndpoint, status)};
}

// Replies marked as errors that still count as delivered: logged once per spell. Only
// the relay, on the main thread, posts.
ReplySpell replySpell;

// A server that answers every other alarm with an error starts and ends a spell with
// each: a budget an hour.
LineBudget spellLines({.lines = 10, .window = kHour},
                      "Management server: {} more lines of error answers not logged this hour", true);

void noteDelivered(long code, std::string_view status) {
  if (auto line = replyDelivered(replySpell, code, status)) spellLines.log(line->text, Clock::now(), line->error);
}
}  // namespace

std::string encodeForm(const FormData& data) {
  // FormData is ordered by name bytes already, which is the wire order.
  std::string out;
  std::size_t longest = 0;  // every byte percent-encoded
  for (const auto& [name, value] : data) longest += 3 * (name.size() + value.size()) + 2;
  out.reserve(longest);
  for (const auto& [name, value] : data) {
    if (!out.empty()) out += '&';
    appendPercentEncoded(out, name, SpaceAs::Plus);
    out += '=';
    appendPercentEncoded(out, value, SpaceAs::Plus);
  }
  return out;
}

MaybeError sendToRESTAPIForm(const FormData& data, HttpWatch* watch) {
  const std::string endpoint = readSetting(&Config::RestAPIEndpoint);
  const std::string shownEndpoint = maskUrl(endpoint);
  // One message a line: the console's way out keeps line feeds only at a message's ends.
  const std::string sending = fmt::format(FMT_COMPILE("Sending data to REST API: {}\n"), formatMap(data));
  consoleWrite(fmt::format(FMT_COMPILE("REST API Endpoint: {}\n"), shownEndpoint));
  consoleWrite(sending);
  sentForms.log(sending);
  // The server may take its time: show what is being sent first, unless the console was
  // written only a moment ago, in a burst (then these lines leave with the next ones, in
  // order, and a burst pays one console write for many alarms).
  consoleFlushAtMostEvery(kConsoleFlushInterval);

  auto reply = httpRequest(HttpRequest{
      .method = "POST",
      .url = endpoint,
      .body = encodeForm(data),
      .keepBodyBytes = kMaxAlarmReplyBody,
      .watch = watch,
  });
  if (!reply) {
    if (!reply.error().duringBody) return reply.error().error;
    // The server has answered: the alarm is delivered whatever its body does, and is
    // not posted again, unless the answer was that it is unavailable.
    bodyErrors.log(fmt::format("Error reading body: {}\n", reply.error().error.message));
    const long code = reply.error().code;
    const std::string status = fmt::format("{} {}", code, standardReasonPhrase(code));
    if (isOutage(code)) return outage(shownEndpoint, status);
    noteDelivered(code, status);
    return std::nullopt;
  }
  reportReplyStatus(reply->status);
  consoleWrite(fmt::format(FMT_COMPILE("Response Headers: {}\n"), formatHeaders(reply->headers)));
  consoleWrite(fmt::format(FMT_COMPILE("Response Status: {}\n"), reply->status));
  consoleWrite(fmt::format(FMT_COMPILE("Response Body: {}\n"), reply->body));
  if (reply->bodyBytesLeftOut > 0) {
    consoleWrite(fmt::format(FMT_COMPILE("Response body too long: {} more bytes left out\n"), reply->bodyBytesLeftOut));
  }
  if (isOutage(reply->code)) return outage(shownEndpoint, reply->status);
  noteDelivered(reply->code, reply->status);
  return std::nullopt;
}

void resetUploadLogBudgetsForTests() {
  sentForms.resetForTests();
  bodyErrors.resetForTests();
  spellLines.resetForTests();
}
