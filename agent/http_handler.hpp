#pragma once
// The phone number endpoint's requests and replies: routing, the header and size
// checks, and the handler of "/update-phone". The server around it is http_server.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_sender.hpp"
#include "util/error.hpp"

inline constexpr std::string_view kUpdatePhonePath = "/update-phone";

// The 403 replies of the sender checks.
inline constexpr std::string_view kOutsideNetworkMessage = "Only clients on the board's network may use this endpoint";
inline constexpr std::string_view kCrossSiteMessage = "Cross-site requests are not accepted";

// A larger body gets 413 (also the server's limit on what it reads).
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of a request the phone number handler looks at.
struct HTTPRequest {
  std::string method;
  std::string rawQuery;     // after '?', still percent-encoded
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;
  std::optional<IPAddress> peer{};  // the client's address, when there is a socket
};

struct HTTPReply {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// A request as it arrives: the target as sent (path and query, still
// percent-encoded), the headers in their order, the body with any chunked framing
// removed, and the client's address (absent only where there is no socket: tests
// and fuzzing of what follows the sender check).
struct IncomingRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::optional<IPAddress> peer{};
};

// Everything the server does with one whole request, without a socket: routing,
// redirects of unclean paths, the header and size checks, and the route's handler,
// which saves an accepted number to ./config.yaml and reloads it. To drive it (a
// test, a fuzz target), chdir to a directory holding a valid config.yaml, call
// loadConfig() once, then call this with any bytes; the reply is what the server
// would send, less its Date and Content-Length headers.
HTTPReply serveRequest(const IncomingRequest& request);

// Whether a connection from `address` may be served at all: only from the board's
// network (logged, within the refusal log's limits, when not). Asked as the
// connection is accepted, so an outsider never takes one of the server's slots.
bool admitConnection(const sockaddr* address);

// What can be decided from the request head alone, before any route: 403 for a
// client outside the board's network or a request a browser marks as sent by
// another site (each logged with the client's address), 421 for a Host that is not
// a name of the board (http_host.hpp; logged too), a redirect of an unclean path,
// 404 for an unknown one, 400 for conflicting Content-Length headers, 413 for a
// declared body over kMaxBodyBytes. Nothing when the body is wanted.
std::optional<HTTPReply> replyToHead(const IncomingRequest& request);

// A plain-text error reply: the message and a newline, marked nosniff.
HTTPReply errorReply(unsigned status, std::string_view message);

// The first value of `key` from, in order: a URL-encoded body (only when the
// content type says so), the query string, a multipart/form-data body. Empty when
// the key is absent or its source cannot be parsed. Body and query values are
// percent-decoded with '+' as space; a pair holding a malformed escape is skipped.
// (form.hpp holds the decoders.)
std::string formValue(const HTTPRequest& r, std::string_view key);

// The handler of "/update-phone": checks method and number (13 bytes, "010-" first,
// UTF-8 text without control characters), saves the number with updateConfigFile
// and reloads with loadConfig. Each change is logged (old and new number, the peer);
// a number already set writes nothing and is logged within a budget; past
// kPhoneChangesPerMinute changes a minute the reply is 429. Safe to run on several
// threads at once.
inline constexpr unsigned kPhoneChangesPerMinute = 3;
HTTPReply updatePhoneNumberHandler(const HTTPRequest& r);

// For tests only: forgets the changes counted against the limit.
void resetPhoneChangesForTests();

// Lexical clean of a URL path: collapses "//", drops ".", resolves ".." (never
// above the root), keeps a trailing slash, always starts with "/".
std::string cleanPath(std::string_view path);
