#include "util/http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "build_time.hpp"
#include "util/text.hpp"

namespace {

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_OK;

// One easy handle for the whole process: its connection cache keeps the keep-alive
// connection and its session cache the TLS session between requests. curl handles
// are not for concurrent use, so requests take turns.
std::mutex clientMutex;
CURL* sharedHandle = nullptr;
// Requests run on this multi handle, whose connection cache keeps the live connection,
// so that a caller can watch descriptors of its own while one waits.
CURLM* sharedMulti = nullptr;

std::atomic<long> connectTimeoutMs{kHttpConnectTimeout.count()};
std::atomic<long> requestTimeoutMs{kHttpRequestTimeout.count()};

// Owned by the shared handle and guarded by clientMutex like it.
char curlErrorText[CURL_ERROR_SIZE] = {};
// "Expect:" keeps curl from sending "Expect: 100-continue" with larger bodies: servers
// that ignore it would cost a second per alarm. Lives as long as the process.
curl_slist* noExpectHeader = nullptr;
long appliedConnectTimeoutMs = 0;
long appliedRequestTimeoutMs = 0;
using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
// The last URL that passed parseUrl and its parsed form, which requests use directly:
// libcurl then neither parses nor prints the URL again for every alarm.
std::optional<std::string> checkedUrl;
ParsedUrl checkedUrlParsed(nullptr, curl_url_cleanup);
// libcurl makes its own socket pair (to wake its poll) with the first request; it is
// marked close-on-exec once, as that request opens its first connection (or after it).
bool internalFdsMarked = false;

// What the certificate check compares with: the system clock, and the time this agent
// was built, which no correct clock can be earlier than.
std::atomic<std::time_t> clockOverride{0};
std::atomic<std::time_t> buildTimeOverride{0};
thread_local std::optional<std::string> unsetClockNote;

}  // namespace

std::string_view standardReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks collect while curl works through the replies of one request.
struct Transfer {
  HttpReply reply;
  bool headDone = false;  // the blank line after a final (non-1xx) status line came
  std::size_t maxBodyBytes = 0;
  std::size_t keepBodyBytes = 0;
  bool bodyTooLarge = false;
};

// "HTTP/1.1 200 OK", "HTTP/1.1 200", "HTTP/2 200 ": code and reason, or the standard one.
void takeStatusLine(std::string_view line, Transfer& t) {
  t.reply = HttpReply{};
  t.headDone = false;
  auto space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  long code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc()) end = rest.data();
  std::string_view reason = trimSpace(rest.substr(static_cast<std::size_t>(end - rest.data())));
  if (reason.empty()) reason = standardReasonPhrase(code);
  t.reply.code = code;
  // A reason phrase is the server's own text and may be any length: it is shown and cut
  // here, so neither the console, the log nor the status page carries more of it.
  t.reply.status =
      reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, shownText(reason, kOutsideTextLimit));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view raw(data, length);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  // Each new status line starts a reply of its own (an interim 100, a redirect, a
  // proxy's CONNECT answer): only the last reply's head is kept.
  if (line.starts_with("HTTP/")) {
    takeStatusLine(line, t);
  } else if (line.empty()) {
    if (t.reply.code >= 200) t.headDone = true;
  } else if (t.headDone) {
    // Trailer fields after a chunked body are not part of the head.
  } else if ((line.front() == ' ' || line.front() == '\t') && !t.reply.headers.empty()) {
    auto& value = t.reply.headers.back().second;  // obsolete line folding
    value += ' ';
    value += trimSpace(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.reply.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.keepBodyBytes != 0) {
    const size_t keep = std::min(length, t.keepBodyBytes - std::min(t.keepBodyBytes, t.reply.body.size()));
    t.reply.body.append(data, keep);
    t.reply.bodyBytesLeftOut += length - keep;
    return length;
  }
  if (t.maxBodyBytes != 0 && t.reply.body.size() + length > t.maxBodyBytes) {
    t.bodyTooLarge = true;
    return 0;  // any count other than `length` makes curl fail the transfer
  }
  t.reply.body.append(data, length);
  return length;
}

// Whether curl goes on to the Location of this reply instead of ending with it.
bool isFollowedRedirect(const HttpReply& reply) {
  if (reply.code < 300 || reply.code > 399 || reply.code == 304) return false;
  return std::ranges::any_of(reply.headers,
                             [](const auto& header) { return equalsIgnoringAsciiCase(header.first, "Location"); });
}

// "Post" for "POST", the way the error texts name the request.
std::string methodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i)
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  return word;
}

// curl would guess "http" for a URL without a scheme; a configured URL must name one.
std::expected<ParsedUrl, std::string> parseUrl(const std::string& url) {
  ParsedUrl parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), clientUrlFlags()); rc != CURLUE_OK) {
    if (url.find("://") == std::string::npos) return std::unexpected("unsupported protocol scheme \"\"");
    return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected("unsupported protocol scheme \"\"");
  }
  std::string name(scheme);
  curl_free(scheme);
  if (name != "http" && name != "https")
    return std::unexpected(fmt::format("unsupported protocol scheme \"{}\"", name));
  return parsed;
}

// curl's text for the code, then its detail with the system's reason, e.g. "Couldn't
// connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused".
std::string describeFailure(CURL* h, CURLcode rc, const char* errorText) {
  const std::string_view summary = curl_easy_strerror(rc);
  std::string detail(trimSpace(errorText));
  // curl 7.88 ends some details with the summary again instead of the system's reason.
  if (std::string suffix = fmt::format(": {}", summary); detail.ends_with(suffix))
    detail.resize(detail.size() - suffix.size());
  long osErrno = 0;
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0 &&
      !detail.empty()) {
    const std::string reason = std::strerror(static_cast<int>(osErrno));
    if (detail.find(reason) == std::string::npos) detail = fmt::format("{}: {}", detail, reason);
  }
  if (detail.empty() || detail == summary) return std::string(summary);
  return fmt::format("{}: {}", summary, detail);
}

// The descriptors open now that are not close-on-exec.
std::set<int> inheritableFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    if (fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// libcurl's own sockets that no option reaches (the pair its poll is woken by, made with
// the handle's first request): whatever became inheritable during that request is
// marked. Everything else in the process opens its descriptors close-on-exec anyway.
void markNewFdsCloseOnExec(const std::set<int>& before) {
  for (const int fd : inheritableFds()) {
    if (before.contains(fd)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Descriptors that were inheritable before the handle's first request; guarded by
// clientMutex.
std::set<int> fdsBeforeFirstRequest;

void markLibcurlFds() {
  if (internalFdsMarked) return;
  markNewFdsCloseOnExec(fdsBeforeFirstRequest);
  internalFdsMarked = true;
}

// Every connection socket is close-on-exec, so the shell and `ip` children that the agent
// starts never hold a connection to the management server open. libcurl has made its
// socket pair by the time it opens the first connection: it is marked here, before any
// connection exists, and again after the first request if no connection was opened.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  markLibcurlFds();
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::time_t clockNow() {
  const std::time_t forced = clockOverride.load();
  return forced != 0 ? forced : std::time(nullptr);
}

std::time_t buildTime() {
  const std::time_t forced = buildTimeOverride.load();
  return forced != 0 ? forced : static_cast<std::time_t>(kBuildTime);
}

std::string utcStamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The options that are the same for every request, set once on the shared handle.
CURL* createHandle() {
  if (!noExpectHeader) {
    noExpectHeader = curl_slist_append(nullptr, "Expect:");
    if (!noExpectHeader) return nullptr;
  }
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlErrorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM tricks in a threaded process
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  // CURLOPT_POSTREDIR stays 0: a 301/302/303 turns the POST into a GET without the
  // body, while 307/308 repeat it with the body.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  // Behind a proxy only the server's own reply counts: the proxy's answer to CONNECT
  // ("200 Connection established", or its 502) never reaches onHeader.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  appliedConnectTimeoutMs = connectTimeoutMs.load();
  appliedRequestTimeoutMs = requestTimeoutMs.load();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, appliedConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, appliedRequestTimeoutMs);
  return h;
}

// curl_easy_perform, but on the shared multi handle, with the caller's descriptors
// watched beside the transfer's own.
CURLcode perform(CURL* h, HttpWatch* watch) {
  if (const CURLMcode mc = curl_multi_add_handle(sharedMulti, h); mc != CURLM_OK) {
    std::snprintf(curlErrorText, sizeof curlErrorText, "%s", curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(sharedMulti, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(sharedMulti, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    std::array<curl_waitfd, 2> extra{};
    unsigned watched = 0;
    if (watch) {
      for (const int fd : watch->fds) {
        if (fd >= 0) extra[watched++] = curl_waitfd{fd, CURL_WAIT_POLLIN, 0};
      }
    }
    // libcurl shortens the wait to its own next timeout.
    if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(sharedMulti, extra.data(), watched, 1000, nullptr);
    if (mc != CURLM_OK || running == 0) {
      std::snprintf(curlErrorText, sizeof curlErrorText, "%s",
                    mc != CURLM_OK ? curl_multi_strerror(mc) : "transfer ended without a result");
      result = CURLE_FAILED_INIT;
      break;
    }
    for (unsigned i = 0; i < watched; ++i) {
      if (extra[i].revents != 0) watch->onReadable(extra[i].fd);
    }
  }
  curl_multi_remove_handle(sharedMulti, h);
  return result;
}

}  // namespace

std::optional<std::string> takeUnsetClockNote() { return std::exchange(unsetClockNote, std::nullopt); }

void setClockForTests(std::time_t now, std::time_t builtAt) {
  clockOverride = now;
  buildTimeOverride = builtAt;
}

void setHttpTimeoutsForTests(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connectTimeoutMs = static_cast<long>(connect.count());
  requestTimeoutMs = static_cast<long>(total.count());
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> httpUrlProblem(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The console's map form with all values of a name in one pair of brackets, without
  // a map of vectors per reply: a stable sort by canonical name keeps each name's
  // values in the order received.
  std::vector<std::pair<std::string, const std::string*>> named;
  named.reserve(headers.size());
  for (const auto& [name, value] : headers) named.emplace_back(canonicalHeaderName(name), &value);
  std::ranges::stable_sort(named, {}, &std::pair<std::string, const std::string*>::first);

  std::string out = "map[";
  for (size_t i = 0; i < named.size(); ++i) {
    if (i == 0 || named[i].first != named[i - 1].first) {
      if (i != 0) out += "] ";
      out += named[i].first;
      out += ":[";
    } else {
      out += ' ';
    }
    out += *named[i].second;
  }
  if (!named.empty()) out += ']';
  out += ']';
  return out;
}

std::expected<HttpReply, HttpFailure> httpRequest(const HttpRequest& request) {
  auto failure = [&](std::string_view detail, bool duringBody = false) {
    return std::unexpected(
        HttpFailure{Error{fmt::format("{} \"{}\": {}", methodWord(request.method),
                                      request.shownUrl.empty() ? maskUrl(request.url) : request.shownUrl, detail)},
                    duringBody});
  };
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") return failure("unsupported method");

  std::lock_guard lock(clientMutex);
  // The alarm endpoint hardly ever changes: parse a URL once, not on every post.
  if (request.url != checkedUrl) {
    auto parsed = parseUrl(request.url);
    if (!parsed) return failure(parsed.error());
    checkedUrl = request.url;
    checkedUrlParsed = std::move(*parsed);
  }
  std::call_once(globalInitOnce, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInitResult != CURLE_OK) return failure(curl_easy_strerror(globalInitResult));
  if (!internalFdsMarked) fdsBeforeFirstRequest = inheritableFds();
  if (!sharedHandle) {
    sharedHandle = createHandle();
    if (!sharedHandle) return failure("cannot create the HTTP client");
  }
  if (!sharedMulti) {
    sharedMulti = curl_multi_init();
    if (!sharedMulti) return failure("cannot create the HTTP client");
  }
  CURL* h = sharedHandle;
  // Only what differs between requests is set here; the handle keeps the rest, its
  // live connection and its TLS session cache from one request to the next.
  if (const long connect = connectTimeoutMs.load(); connect != appliedConnectTimeoutMs) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect);
    appliedConnectTimeoutMs = connect;
  }
  if (const long total = requestTimeoutMs.load(); total != appliedRequestTimeoutMs) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
    appliedRequestTimeoutMs = total;
  }

  Transfer transfer;
  transfer.maxBodyBytes = request.maxBodyBytes;
  transfer.keepBodyBytes = request.keepBodyBytes;
  curlErrorText[0] = '\0';

  // libcurl only reads the parsed URL; redirects work on a copy of their own.
  curl_easy_setopt(h, CURLOPT_CURLU, checkedUrlParsed.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl sends the form type by itself, and only on requests that carry the body,
    // so a redirect that turns into a GET goes without it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, noExpectHeader);
  } else {
    // HTTPGET drops the method and body of an earlier POST.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  unsetClockNote.reset();
  CURLcode rc = perform(h, request.watch);
  markLibcurlFds();
  // The options point into this frame; leave nothing dangling in the shared handle.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (post) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  }

  if (rc != CURLE_OK) {
    std::string detail = transfer.bodyTooLarge ? fmt::format("reply body larger than {} bytes", request.maxBodyBytes)
                                               : describeFailure(h, rc, curlErrorText);
    const bool duringBody = transfer.headDone && rc != CURLE_TOO_MANY_REDIRECTS && !isFollowedRedirect(transfer.reply);
    // A board without a battery-backed clock starts in 1970 (or at its image's date),
    // and every certificate then looks "not yet valid" until the time is synchronised.
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      if (const std::time_t now = clockNow(); now < buildTime()) {
        unsetClockNote = fmt::format(
            "The system clock is probably not set: it reads {}, earlier than this agent was built ({}); "
            "certificates cannot be checked until the time is synchronised",
            utcStamp(now), utcStamp(buildTime()));
      }
    }
    auto failed = failure(detail, duringBody);
    failed.error().code = duringBody ? transfer.reply.code : 0;
    return failed;
  }
  return std::move(transfer.reply);
}
