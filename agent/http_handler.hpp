#pragma once
// The phone number endpoint on TCP port 5119.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

inline constexpr std::uint16_t kHTTPPort = 5119;
inline constexpr std::string_view kUpdatePhonePath = "/update-phone";

// Limits the server puts on every client so that slow, silent or greedy ones cannot
// lock the others out or hold memory for long.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // request line + headers
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024;     // larger bodies get 413
inline constexpr unsigned kMaxConnections = 64;       // more wait in the listen queue
inline constexpr unsigned kMaxConnectionsPerIP = 8;   // more are closed unanswered
// A request must arrive whole (request line, headers, body) within this time of the
// connection opening, or of the end of the previous reply on a kept-alive one; else
// the connection is closed. Silence ends the same way.
inline constexpr unsigned kRequestDeadlineSeconds = 10;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of a request the phone number handler looks at.
struct HTTPRequest {
  std::string method;
  std::string rawQuery;     // after '?', still percent-encoded
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;
};

struct HTTPReply {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// A request as it arrives: the target as sent (path and query, still
// percent-encoded), the headers in their order, the body with any chunked framing
// removed.
struct IncomingRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

// Everything the server does with one whole request, without a socket: routing,
// redirects of unclean paths, the header and size checks, and the route's handler,
// which saves an accepted number to ./config.yaml and reloads it. To drive it (a
// test, a fuzz target), chdir to a directory holding a valid config.yaml, call
// loadConfig() once, then call this with any bytes; the reply is what the server
// would send, less its Date and Content-Length headers.
HTTPReply serveRequest(const IncomingRequest& request);

// A plain-text error reply: the message and a newline, marked nosniff.
HTTPReply errorReply(unsigned status, std::string_view message);

// The first value of `key` from, in order: a URL-encoded body (only when the
// content type says so), the query string, a multipart/form-data body. Empty when
// the key is absent or its source cannot be parsed. Body and query values are
// percent-decoded with '+' as space; a pair holding a malformed escape is skipped.
std::string formValue(const HTTPRequest& r, std::string_view key);

// The handler of "/update-phone": checks method and number (13 bytes, "010-" first,
// UTF-8 text without control characters), saves the number with updateConfigFile
// and reloads with loadConfig. Writes nothing to log or console; safe to run on
// several threads at once.
HTTPReply updatePhoneNumberHandler(const HTTPRequest& r);

// Lexical clean of a URL path: collapses "//", drops ".", resolves ".." (never
// above the root), keeps a trailing slash, always starts with "/".
std::string cleanPath(std::string_view path);

// A running server; stopping it closes the listener and its connections and waits
// for its thread.
struct HTTPServer;
struct HTTPServerStop {
  void operator()(HTTPServer* server) const;
};
using HTTPServerHandle = std::unique_ptr<HTTPServer, HTTPServerStop>;

// Listens on `port` on every local address (IPv6 dual-stack, or IPv4 alone where
// IPv6 is missing) and serves the routing table from one thread that waits on all
// connections at once (epoll), so a waiting client costs no thread. Returns once
// listening, or the failure as "bind :5119: <reason>" and the like.
Result<HTTPServerHandle> listenAndServe(std::uint16_t port);

// Starts the listener thread and returns at once. The thread prints "Starting HTTP
// server on :5119"; if listening fails it logs "HTTP server error: %v\n" once and
// ends, and the rest of the agent carries on without the endpoint.
void startHTTPServer(std::uint16_t port = kHTTPPort);
