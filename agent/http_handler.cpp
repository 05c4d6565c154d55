#include "http_handler.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "logging.hpp"
#include "util/console.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Form decoding: '+' is a space, %XX a byte; nothing when an escape is malformed.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// First value of `key` in "a=1&b=2" form. Only '&' separates pairs; a pair whose
// name or value holds a malformed escape is skipped, the others still count.
std::optional<std::string> urlEncodedValue(std::string_view encoded, std::string_view key) {
  while (!encoded.empty()) {
    std::size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = unescapeForm(pair.substr(0, eq));
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

struct MediaType {
  std::string type;                                         // lower case, "type/subtype" or a bare disposition type
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// "type/subtype; name=value; name=\"quoted\"" (also a Content-Disposition value,
// where `needSlash` is false). Nothing when the text does not follow that form.
std::optional<MediaType> parseMediaType(std::string_view text, bool needSlash) {
  MediaType m;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    std::string t(text.substr(start, i - start));
    for (char& c : t) c = asciiLower(c);
    return t;
  };
  skipSpace();
  m.type = token();
  if (m.type.empty()) return std::nullopt;
  if (needSlash) {
    if (i >= text.size() || text[i] != '/') return std::nullopt;
    ++i;
    std::string sub = token();
    if (sub.empty()) return std::nullopt;
    m.type += '/';
    m.type += sub;
  }
  for (;;) {
    skipSpace();
    if (i >= text.size()) return m;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i >= text.size()) return m;  // a trailing ';' is harmless
    std::string name = token();
    if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t start = i;
      while (i < text.size() && isTokenChar(text[i])) ++i;
      if (i == start) return std::nullopt;
      value = text.substr(start, i - start);
    }
    if (m.param(name)) return std::nullopt;  // a repeated parameter is ambiguous
    m.params.emplace_back(std::move(name), std::move(value));
  }
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The text fields of a multipart/form-data body, in order; file parts are left out.
// Nothing when the body is not well formed: a form is taken whole or not at all.
std::optional<FieldList> multipartFields(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);

  // A delimiter line is the dash boundary, optional blanks, then the line end.
  auto restIsLineEnd = [](std::string_view rest) -> std::size_t {
    std::size_t k = 0;
    while (k < rest.size() && isSpace(rest[k])) ++k;
    if (rest.substr(k).starts_with("\r\n")) return k + 2;
    if (rest.substr(k).starts_with("\n")) return k + 1;
    return 0;
  };

  // Skip the preamble up to the first delimiter, which must begin a line.
  std::size_t pos = 0;
  for (;;) {
    if (body.substr(pos).starts_with(dash)) {
      std::string_view rest = body.substr(pos + dash.size());
      if (rest.starts_with("--")) return FieldList{};
      if (std::size_t n = restIsLineEnd(rest)) {
        pos += dash.size() + n;
        break;
      }
    }
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }

  FieldList fields;
  for (;;) {
    // Part headers, up to an empty line.
    std::optional<std::string> disposition;
    for (;;) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      if (isSpace(line.front())) continue;  // folded continuation: ignored
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
      if (!disposition && equalsIgnoringAsciiCase(line.substr(0, colon), "Content-Disposition")) {
        disposition = std::string(value);
      }
    }

    // Content runs to the next line that is a delimiter.
    std::size_t end = pos;
    std::size_t after = 0;
    bool last = false;
    for (;;) {
      end = body.find(dash, end);
      if (end == std::string_view::npos) return std::nullopt;
      if (end > 0 && body[end - 1] == '\n') {
        std::string_view rest = body.substr(end + dash.size());
        if (rest.starts_with("--")) {
          last = true;
          break;
        }
        if (std::size_t n = restIsLineEnd(rest)) {
          after = end + dash.size() + n;
          break;
        }
      }
      end += 1;
    }
    std::size_t contentEnd = end - 1;  // drop the line end before the delimiter
    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
    if (contentEnd < pos) contentEnd = pos;
    std::string_view content = body.substr(pos, contentEnd - pos);

    if (disposition) {
      auto d = parseMediaType(*disposition, false);
      if (d && d->type == "form-data" && !d->param("filename")) {
        const std::string* name = d->param("name");
        if (name && !name->empty()) fields.emplace_back(*name, std::string(content));
      }
    }
    if (last) return fields;
    pos = after;
  }
}

// Text as a phone number must be: valid UTF-8 without control characters, which
// would reach every console line, log line and alarm that carries the number.
bool isPrintableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    const char32_t cp = step.codePoint;
    if (!step.valid || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += step.length;
  }
  return true;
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
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hexDigitValue(path[i + 1]);
      int lo = hexDigitValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

using RouteHandler = HTTPReply (*)(const HTTPRequest&);

struct Route {
  std::string_view path;
  RouteHandler handler;
};

// The process-wide routing table: exact paths only.
constexpr Route kRoutes[] = {
    {kUpdatePhonePath, &updatePhoneNumberHandler},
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

// Answers what can be decided from the request head alone: redirects, unknown
// paths, an ambiguous or too large body length. Nothing when the body is wanted.
std::optional<HTTPReply> replyToHead(const IncomingRequest& request) {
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

// ----- server glue -----

// One request on a connection: made when its request line arrives, freed when MHD
// reports it completed.
struct PendingRequest {
  IncomingRequest request;
  bool headersSeen = false;
};

// A connection being served and the time by which its current request must be in.
struct Tracked {
  MHD_socket fd;
  Clock::time_point deadline;
  bool closing = false;  // shut down, waiting for MHD to notice and close it
};

}  // namespace

struct HTTPServer {
  MHD_Daemon* daemon = nullptr;
  int epollFd = -1;   // MHD's, holding the listener and every connection
  int listenFd = -1;  // owned by MHD
  Fd wake;  // an eventfd: written to stop the loop
  std::thread loop;
  // Touched only from MHD's callbacks and the loop, which all run on the loop's
  // thread (and, once it has ended, on the thread that stops the daemon).
  std::map<MHD_Connection*, Tracked> connections;
};

namespace {

Clock::time_point nextDeadline() { return Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds); }

void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<HTTPServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) server.connections[connection] = Tracked{info->connect_fd, nextDeadline()};
  } else {
    // MHD closes the socket only after this returns, and on this same thread, so a
    // deadline never shuts down an fd that has since been given to someone else.
    server.connections.erase(connection);
  }
}

void* onRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* req = new PendingRequest;
  req->request.target = uri ? uri : "";
  return req;
}

void onCompleted(void* cls, MHD_Connection* connection, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*reqCls);
  *reqCls = nullptr;
  // The reply is out: a kept-alive connection gets a fresh time for its next request.
  auto& server = *static_cast<HTTPServer*>(cls);
  auto it = server.connections.find(connection);
  if (it != server.connections.end() && !it->second.closing) it->second.deadline = nextDeadline();
}

MHD_Result sendReply(MHD_Connection* connection, const HTTPReply& reply) {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* name, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(name, value ? value : "");
  return MHD_YES;
}

MHD_Result onAccess(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                    const char* uploadData, size_t* uploadSize, void** reqCls) {
  auto* req = static_cast<PendingRequest*>(*reqCls);
  if (!req) return MHD_NO;  // the request-line callback always runs first
  IncomingRequest& request = req->request;
  if (!req->headersSeen) {
    req->headersSeen = true;
    request.method = method;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    if (auto early = replyToHead(request)) return sendReply(connection, *early);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    // A body without a length that outgrows the limit: MHD cannot answer in the
    // middle of a body, and reading on would let a client stream forever, so the
    // connection is dropped without a reply.
    if (request.body.size() + *uploadSize > kMaxBodyBytes) return MHD_NO;
    request.body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  return sendReply(connection, serveRequest(request));
}

// Shuts down the sockets of connections past their deadline; MHD sees the end of
// the stream on its next run and closes them. Returns the earliest deadline left.
std::optional<Clock::time_point> enforceDeadlines(HTTPServer& server) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> earliest;
  for (auto& [connection, tracked] : server.connections) {
    if (tracked.closing) continue;
    if (tracked.deadline <= now) {
      ::shutdown(tracked.fd, SHUT_RDWR);
      tracked.closing = true;
    } else if (!earliest || tracked.deadline < *earliest) {
      earliest = tracked.deadline;
    }
  }
  return earliest;
}

// The server's one thread: waits on MHD's epoll set, runs MHD, enforces deadlines.
void serve(HTTPServer& server) {
  for (;;) {
    MHD_run(server.daemon);
    const std::optional<Clock::time_point> deadline = enforceDeadlines(server);
    int waitMs = -1;
    MHD_UNSIGNED_LONG_LONG mhdMs = 0;
    if (MHD_get_timeout(server.daemon, &mhdMs) == MHD_YES) {
      waitMs = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhdMs, 60'000));
    }
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      const int deadlineMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      waitMs = waitMs < 0 ? deadlineMs : std::min(waitMs, deadlineMs);
    }
    // At the connection limit MHD takes the listener out of its epoll set, and puts
    // it back only when it next runs: a slot freed during this run would go unseen
    // while a client waits. Below the limit the listener is watched here as well.
    const MHD_DaemonInfo* open = MHD_get_daemon_info(server.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    const bool belowLimit = !open || open->num_connections < kMaxConnections;
    pollfd fds[3] = {{server.wake.get(), POLLIN, 0},
                     {server.epollFd, POLLIN, 0},
                     {belowLimit ? server.listenFd : -1, POLLIN, 0}};
    if (::poll(fds, 3, waitMs) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
  }
}

Result<Fd> openListener(std::uint16_t port) {
  const std::string address = fmt::format(":{}", port);
  // One dual-stack IPv6 socket covers both families; a kernel without IPv6 gets IPv4.
  bool v6 = true;
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    v6 = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return std::unexpected(systemError("socket", address, errno));
  int on = 1;
  int off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (bound != 0) return std::unexpected(systemError("bind", address, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(systemError("listen", address, errno));
  return fd;
}

}  // namespace

void HTTPServerStop::operator()(HTTPServer* server) const {
  if (!server) return;
  if (server->loop.joinable()) {
    const std::uint64_t one = 1;
    writeAll(server->wake.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
    server->loop.join();
  }
  if (server->daemon) MHD_stop_daemon(server->daemon);
  delete server;
}

HTTPReply errorReply(unsigned status, std::string_view message) {
  HTTPReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::string(kPlainText)}, {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::string(message) + "\n";
  return reply;
}

std::string formValue(const HTTPRequest& r, std::string_view key) {
  auto type = parseMediaType(r.contentType, true);
  if (type && type->type == "application/x-www-form-urlencoded") {
    if (auto v = urlEncodedValue(r.body, key)) return *v;
  }
  if (auto v = urlEncodedValue(r.rawQuery, key)) return *v;
  if (type && type->type == "multipart/form-data") {
    const std::string* boundary = type->param("boundary");
    if (boundary) {
      if (auto fields = multipartFields(r.body, *boundary)) {
        for (const auto& [name, value] : *fields) {
          if (name == key) return value;
        }
      }
    }
  }
  return {};
}

HTTPReply updatePhoneNumberHandler(const HTTPRequest& r) {
  if (r.method != "POST") return errorReply(405, "Only POST method is allowed");
  std::string newPhoneNumber = formValue(r, "phone_number");
  if (newPhoneNumber.empty()) return errorReply(400, "Phone number is required");
  if (!newPhoneNumber.starts_with("010-") || newPhoneNumber.size() != 13 || !isPrintableText(newPhoneNumber)) {
    return errorReply(400, "Invalid phone number format");
  }
  if (auto err = updateConfigFile(newPhoneNumber)) {
    return errorReply(500, "Failed to update config: " + err->message);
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

Result<HTTPServerHandle> listenAndServe(std::uint16_t port) {
  auto listener = openListener(port);
  if (!listener) return std::unexpected(listener.error());
  HTTPServerHandle server(new HTTPServer);
  server->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake) return std::unexpected(systemError("eventfd", fmt::format(":{}", port), errno));
  // One epoll set for every connection, run from our own thread, so the deadlines
  // are enforced on the thread where MHD opens and closes the sockets. MHD sends
  // with MSG_NOSIGNAL, so SIGPIPE stays out of its way. The daemon owns the
  // listening socket from here on: it closes it when stopped, and also when it
  // fails to start.
  server->listenFd = listener->get();
  // clang-format off
  server->daemon = MHD_start_daemon(
      MHD_USE_EPOLL, 0, nullptr, nullptr, &onAccess, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener->release()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kMaxHeaderBytes),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerIP,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, server.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, server.get(),
      MHD_OPTION_END);
  // clang-format on
  if (!server->daemon) return fail(fmt::format("start :{}: the HTTP daemon could not be started", port));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) return fail(fmt::format("start :{}: the HTTP daemon has no epoll set", port));
  server->epollFd = info->epoll_fd;
  try {
    // Inherits the caller's signal mask, so SIGINT and SIGTERM stay with the waiter.
    server->loop = std::thread(serve, std::ref(*server));
  } catch (const std::system_error& e) {
    return fail(fmt::format("start :{}: {}", port, e.what()));
  }
  return server;
}

void startHTTPServer(std::uint16_t port) {
  auto run = [port] {
    consoleWrite(fmt::format("Starting HTTP server on :{}\n", port));
    auto server = listenAndServe(port);
    if (!server) {
      logError(fmt::format("HTTP server error: {}\n", server.error().message));
      return;
    }
    // Serves for the rest of the process from the server's own thread, so this one
    // has nothing left. Nothing is to stop the server, not even at exit.
    (void)server->release();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error& e) {
    logError(fmt::format("HTTP server error: {}\n", e.what()));
  }
}
