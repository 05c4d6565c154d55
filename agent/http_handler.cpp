#include "http_handler.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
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

// What a content sniffer makes of the success body: it starts with plain text, so
// only a byte that marks binary data can change the verdict.
std::string sniffContentType(std::string_view body) {
  for (unsigned char c : body.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return std::string(kPlainText);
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

// ----- server glue -----

// One request on a connection: made when its request line arrives, freed when MHD
// reports it completed.
struct PendingRequest {
  std::string target;  // the request target as sent, query included
  bool headersSeen = false;
  std::string body;
};

void* onRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* req = new PendingRequest;
  req->target = uri ? uri : "";
  return req;
}

void onCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*reqCls);
  *reqCls = nullptr;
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

std::string_view rawQueryOf(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Answers what can be decided from the request head alone: redirects, unknown
// paths and bodies announced too large. Nothing when the body is wanted.
std::optional<HTTPReply> replyBeforeBody(MHD_Connection* connection, const PendingRequest& req, std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean != path) {
    HTTPReply reply = errorReply(301, "Moved Permanently");
    std::string location = escapeForLocation(clean, true);
    std::string_view query = rawQueryOf(req.target);
    if (!query.empty()) location += "?" + escapeForLocation(query, false);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  if (!findRoute(path)) return errorReply(404, "404 page not found");
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length) {
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(length, &end, 10);
    if (errno == 0 && end != length && n > kMaxBodyBytes) return errorReply(413, "Request body too large");
  }
  return std::nullopt;
}

MHD_Result onAccess(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char* uploadData, size_t* uploadSize, void** reqCls) {
  auto* req = static_cast<PendingRequest*>(*reqCls);
  if (!req) {  // the request-line callback always runs first; this is only a guard
    req = new PendingRequest;
    req->target = url;
    *reqCls = req;
  }
  if (!req->headersSeen) {
    req->headersSeen = true;
    if (auto early = replyBeforeBody(connection, *req, url)) return sendReply(connection, *early);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    // A body without a length that outgrows the limit: MHD cannot answer in the
    // middle of a body, and reading on would let a client stream forever, so the
    // connection is dropped without a reply.
    if (req->body.size() + *uploadSize > kMaxBodyBytes) return MHD_NO;
    req->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  HTTPRequest request;
  request.method = method;
  request.rawQuery = rawQueryOf(req->target);
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type) request.contentType = type;
  request.body = std::move(req->body);
  return sendReply(connection, findRoute(url)(request));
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

struct HTTPServer {
  MHD_Daemon* daemon = nullptr;
};

void HTTPServerStop::operator()(HTTPServer* server) const {
  if (!server) return;
  MHD_stop_daemon(server->daemon);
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
  if (!newPhoneNumber.starts_with("010-") || newPhoneNumber.size() != 13) {
    return errorReply(400, "Invalid phone number format");
  }
  if (auto err = updateConfigFile(newPhoneNumber)) {
    return errorReply(500, "Failed to update config: " + err->message);
  }
  if (auto err = loadConfig()) return errorReply(500, "Failed to reload config: " + err->message);
  HTTPReply reply;
  reply.body = "Phone number updated successfully to " + newPhoneNumber;
  reply.headers = {{"Content-Type", sniffContentType(reply.body)}};
  return reply;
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
  // MHD's own threads stay out of SIGPIPE's way (it sends with MSG_NOSIGNAL) and
  // inherit our signal mask, so SIGINT and SIGTERM stay with the signal waiter.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // The daemon owns the socket from here on: it closes it when stopped, and also
  // when it fails to start.
  // clang-format off
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &onAccess, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener->release()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kMaxHeaderBytes),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerIP,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
      MHD_OPTION_END);
  // clang-format on
  if (!daemon) return fail(fmt::format("start :{}: the HTTP daemon could not be started", port));
  return HTTPServerHandle(new HTTPServer{daemon});
}

void startHTTPServer(std::uint16_t port) {
  auto run = [port] {
    consoleWrite(fmt::format("Starting HTTP server on :{}\n", port));
    auto server = listenAndServe(port);
    if (!server) {
      logError(fmt::format("HTTP server error: {}\n", server.error().message));
      return;
    }
    // Serves for the rest of the process: from here on MHD's polling thread accepts
    // and each connection has a thread of its own, so this thread has nothing left.
    // Only the handle goes; nothing is to stop the daemon, not even at exit.
    delete server->release();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error& e) {
    logError(fmt::format("HTTP server error: {}\n", e.what()));
  }
}
