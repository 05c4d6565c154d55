#pragma once
// The process-wide HTTP client (libcurl), shared by the registration lookup and the
// alarm upload so that requests reuse one keep-alive connection (and TLS session).
#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

// A management server that accepts the connection and never answers must not hold
// provisioning or the relay for ever: these bound every request.
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{10'000};  // TCP + TLS set-up
inline constexpr std::chrono::milliseconds kHttpRequestTimeout{30'000};  // whole request, redirects included
inline constexpr long kHttpMaxRedirects = 10;                            // one more fails the request

// What a caller watches while its request waits on the network, on the same thread: a
// descriptor of its own that becomes readable runs `onReadable` with it. The callback
// may change `fds` (-1: not watched) and must not make a request itself.
struct HttpWatch {
  std::array<int, 2> fds{-1, -1};
  std::function<void(int fd)> onReadable;
};

struct HttpRequest {
  std::string method = "GET";    // "GET" or "POST"
  std::string url;               // http:// or https:// only
  std::string shownUrl{};        // the URL as error texts name it; empty: maskUrl(url)
  std::string body;              // POST only: a form, sent as application/x-www-form-urlencoded
  std::size_t maxBodyBytes = 0;  // 0: no bound on the reply body; past it the request fails
  // 0: keep the whole body; else keep this many bytes and only count the rest, so a
  // huge or endless reply costs no memory (maxBodyBytes is not used then).
  std::size_t keepBodyBytes = 0;
  HttpWatch* watch = nullptr;  // none: the request only waits on the network
};

struct HttpReply {
  long code = 0;
  std::string status;  // "200 OK": code and reason as sent, or the standard reason
  std::vector<std::pair<std::string, std::string>> headers;  // last reply's, in order received
  std::string body;
  std::size_t bodyBytesLeftOut = 0;  // read but not kept (keepBodyBytes)
};

struct HttpFailure {
  Error error;  // "Post \"<url>\": <reason>", the URL masked (util/text.hpp)
  // True when the reply's head had arrived and reading the body failed.
  bool duringBody = false;
  long code = 0;  // that reply's status code (duringBody only)
};

// Sends the request, follows up to 10 redirects (301/302/303 turn into GET without
// the body, 307/308 repeat the request), and reads the whole last reply. Requests
// from different threads take turns on the one connection handle.
std::expected<HttpReply, HttpFailure> httpRequest(const HttpRequest& request);

// Why a request to `url` would fail before anything is sent (no scheme, a scheme other
// than http or https, a malformed URL such as one with a space), in the request's own
// words; nothing when the client can use it. Sends nothing.
std::optional<std::string> httpUrlProblem(const std::string& url);

// Header names grouped case-insensitively in canonical form ("Content-Type"), values
// in the order received, rendered as the console's map form.
std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

// The usual reason phrase of a status code ("Not Found" for 404), or "" if unknown.
std::string_view standardReasonPhrase(long code);

// "Content-Type" for "content-TYPE": upper case at the start and after each '-'.
std::string canonicalHeaderName(std::string_view name);

// After a request of this thread whose certificate check failed while the system clock
// read earlier than this agent's build: a line that says the clock is probably not set and
// what it reads. Empty otherwise; each note is returned once.
std::optional<std::string> takeUnsetClockNote();

// Replaces the clock and the build time that the note above compares (0: the real ones).
void setClockForTests(std::time_t now, std::time_t builtAt);

// Shorter limits so that tests of a silent server take a second, not half a minute.
void setHttpTimeoutsForTests(std::chrono::milliseconds connect, std::chrono::milliseconds total);
