#include "http_handler.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "config.hpp"
#include "form.hpp"
#include "http_host.hpp"
#include "log_budget.hpp"
#include "logging.hpp"
#include "refusal_log.hpp"
#include "status_page.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Each accepted change rewrites config.yaml on flash: a few a minute are plenty for a
// person, more would be a peer driving the flash.
constexpr LineLimit kPhoneChanges{.lines = kPhoneChangesPerMinute, .window = std::chrono::minutes(1)};
std::mutex phoneChangesMutex;
LineWindow phoneChanges;  // under phoneChangesMutex
// What a peer can repeat at will is logged within a budget.
constexpr LineLimit kPeerRepeats{.lines = 1, .window = std::chrono::minutes(10)};
LineBudget sameNumberLines(kPeerRepeats, "Phone endpoint: {} more requests that set the number already set not logged",
                           false);
LineBudget tooManyChangesLines(kPeerRepeats, "Phone endpoint: {} more phone number changes refused, not logged", true);

bool admitPhoneChange() {
  std::lock_guard lock(phoneChangesMutex);
  return admitLine(phoneChanges, kPhoneChanges, Clock::now()).log;
}

// Text as a phone number must be: valid UTF-8 without control characters, which
// would reach every console line, log line and alarm that carries the number.
bool isPrintableText(std::string_view text) {
  return allCodePoints(text, [](char32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F); });
}

// Percent-encodes what may not stand bare in a Location header, so a decoded path
// can never smuggle a line break or a space into the reply head.
std::string escapeForLocation(std::string_view s, bool isPath) {
  static constexpr std::string_view kSafe = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kSafe.find(static_cast<char>(c)) != std::string_view::npos ||
                (!isPath && c > 0x20 && c < 0x7F && c != '#');
    if (bare) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Percent-decodes a request path: %XX is a byte, anything else stays as sent.
std::string decodePath(std::string_view path) { return *percentDecode(path, SpaceAs::Percent, BadEscape::KeepAsSent); }

using RouteHandler = HTTPReply (*)(const HTTPRequest&);

struct Route {
  std::string_view path;
  RouteHandler handler;
};

// The process-wide routing table: exact paths only.
constexpr Route kRoutes[] = {
    {kUpdatePhonePath, &updatePhoneNumberHandler},
    {kStatusPath, &statusPageHandler},
    {kStatusJsonPath, &statusJsonHandler},
};

RouteHandler findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return r.handler;
  }
  return nullptr;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view rawQueryOf(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// The values of every header called `name`, in order.
std::vector<std::string_view> headerValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringAsciiCase(n, name)) values.push_back(v);
  }
  return values;
}

// Checked ahead of routing, so every route has them. The endpoint changes what
// the board registers under and what its alarms carry: only its own network may
// ask, and a browser there only from a page of the endpoint's own origin.
std::optional<HTTPReply> refuseSender(const IncomingRequest& request) {
  const std::string peer = request.peer ? formatIPAddress(*request.peer) : "an unknown address";
  if (request.peer && !isOnBoardNetwork(*request.peer, boardInterfaceAddresses())) {
    logRefusal(RefusalKind::OutsideNetwork,
               fmt::format("Phone endpoint: refused a request from {}: not on the board's network", peer));
    return errorReply(403, kOutsideNetworkMessage);
  }
  if (auto mark = crossSiteMark(request.headers)) {
    logRefusal(RefusalKind::CrossSite,
               fmt::format("Phone endpoint: refused a cross-site request from {} ({})", peer, logSafe(*mark)));
    return errorReply(403, kCrossSiteMessage);
  }
  return std::nullopt;
}

// The one place a misdirected request is logged: within the refusal log's limits.
void logMisdirected(std::string line) { logRefusal(RefusalKind::WrongHost, std::move(line)); }

// A request whose Host names something other than the board came through a name
// that may have been rebound to the board's address: a page of that name must not
// read or change anything here. A request without a Host (HTTP/1.0) names nothing.
std::optional<HTTPReply> refuseMisdirected(const IncomingRequest& request) {
  const std::string ownName = boardHostName();
  for (std::string_view host : headerValues(request.headers, "Host")) {
    if (hostNamesBoard(host, ownName)) continue;
    const std::string peer = request.peer ? formatIPAddress(*request.peer) : "an unknown address";
    logMisdirected(fmt::format("Phone endpoint: refused a request from {} for host {}: not a name of the board", peer,
                               logSafe(host)));
    return errorReply(421, kMisdirectedMessage);
  }
  return std::nullopt;
}

}  // namespace

bool admitConnection(const sockaddr* address) {
  const auto peer = ipAddressOf(address);
  if (peer && isOnBoardNetwork(*peer, boardInterfaceAddresses())) return true;
  logRefusal(RefusalKind::OutsideNetwork,
             fmt::format("Phone endpoint: refused a connection from {}: not on the board's network",
                         peer ? formatIPAddress(*peer) : std::string("an unknown address")));
  return false;
}

std::optional<HTTPReply> replyToHead(const IncomingRequest& request) {
  if (auto refused = refuseSender(request)) return refused;
  if (auto misdirected = refuseMisdirected(request)) return misdirected;
  const std::string path = decodePath(pathOf(request.target));
  std::string clean = cleanPath(path);
  if (clean != path) {
    HTTPReply reply = errorReply(301, "Moved Permanently");
    std::string location = escapeForLocation(clean, true);
    std::string_view query = rawQueryOf(request.target);
    if (!query.empty()) location += "?" + escapeForLocation(query, false);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  if (!findRoute(path)) return errorReply(404, "404 page not found");
  // Lengths that disagree leave the body's end to guesswork, and a proxy in front
  // may guess otherwise: refuse rather than pick one.
  const auto lengths = headerValues(request.headers, "Content-Length");
  for (std::string_view length : lengths) {
    if (length != lengths.front()) return errorReply(400, "Conflicting Content-Length headers");
  }
  if (!lengths.empty()) {
    const std::string first(lengths.front());
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(first.c_str(), &end, 10);
    if (errno == 0 && end != first.c_str() && n > kMaxBodyBytes) return errorReply(413, "Request body too large");
  }
  return std::nullopt;
}

HTTPReply errorReply(unsigned status, std::string_view message) {
  HTTPReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::string(kPlainText)}, {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::string(message) + "\n";
  return reply;
}

std::string formValue(const HTTPRequest& r, std::string_view key) {
  return formValue(r.contentType, r.rawQuery, r.body, key);
}

HTTPReply updatePhoneNumberHandler(const HTTPRequest& r) {
  if (r.method != "POST") return errorReply(405, "Only POST method is allowed");
  std::string newPhoneNumber = formValue(r, "phone_number");
  if (newPhoneNumber.empty()) return errorReply(400, "Phone number is required");
  if (!newPhoneNumber.starts_with("010-") || newPhoneNumber.size() != 13 || !isPrintableText(newPhoneNumber)) {
    return errorReply(400, "Invalid phone number format");
  }
  const std::string peer = r.peer ? formatIPAddress(*r.peer) : std::string("an unknown address");
  const std::string previous = configSnapshot().CallNo;
  if (newPhoneNumber != previous && !admitPhoneChange()) {
    tooManyChangesLines.log(fmt::format("Phone endpoint: refused a phone number change from {}: more than {} a minute",
                                        peer, kPhoneChanges.lines));
    HTTPReply reply = errorReply(429, "Too many phone number changes; try again in a minute");
    reply.headers.emplace_back("Retry-After", "60");
    return reply;
  }
  bool written = false;
  if (auto err = updateConfigFile(newPhoneNumber, &written)) {
    return errorReply(500, "Failed to update config: " + err->message);
  }
  // A file written by hand in another form is rewritten once for the same number: that
  // is no change of the number.
  if (written && newPhoneNumber != previous) {
    logInfo(fmt::format("Phone endpoint: phone number changed from {} to {} by {}", previous, newPhoneNumber, peer));
  } else {
    sameNumberLines.log(
        fmt::format("Phone endpoint: {} set the phone number {} that was already set", peer, newPhoneNumber));
  }
  if (auto err = loadConfig()) return errorReply(500, "Failed to reload config: " + err->message);
  HTTPReply reply;
  reply.body = "Phone number updated successfully to " + newPhoneNumber;
  // What a content sniffer makes of this body: the number holds no control byte,
  // so nothing in it can mark the body as binary.
  reply.headers = {{"Content-Type", std::string(kPlainText)}};
  return reply;
}

HTTPReply serveRequest(const IncomingRequest& request) {
  if (auto early = replyToHead(request)) return *early;
  if (request.body.size() > kMaxBodyBytes) return errorReply(413, "Request body too large");
  HTTPRequest r;
  r.method = request.method;
  r.rawQuery = rawQueryOf(request.target);
  const auto types = headerValues(request.headers, "Content-Type");
  if (!types.empty()) r.contentType = types.front();
  r.body = request.body;
  r.peer = request.peer;
  return findRoute(decodePath(pathOf(request.target)))(r);
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

void resetPhoneChangesForTests() {
  {
    std::lock_guard lock(phoneChangesMutex);
    phoneChanges = {};
  }
  sameNumberLines.resetForTests();
  tooManyChangesLines.resetForTests();
}
