#pragma once
// The phone number endpoint's HTTP server on TCP port 5119: libmicrohttpd on one
// thread, with deadlines and per-address limits; each whole request goes to
// serveRequest (http_handler.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http_handler.hpp"
#include "util/error.hpp"

inline constexpr std::uint16_t kHTTPPort = 5119;

// Limits the server puts on every client so that slow, silent or greedy ones cannot
// lock the others out or hold memory for long (and kMaxBodyBytes).
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // request line + headers
inline constexpr unsigned kMaxConnections = 64;            // more wait in the listen queue
inline constexpr unsigned kMaxConnectionsPerIP = 8;        // more are closed unanswered
// A request must arrive whole (request line, headers, body) within this time of the
// connection opening, or of the end of the previous reply on a kept-alive one; else
// the connection is closed. Silence ends the same way.
inline constexpr unsigned kRequestDeadlineSeconds = 10;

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
// server on :5119"; if listening fails it logs "HTTP server error: <reason>" once and
// ends, and the rest of the agent carries on without the endpoint.
void startHTTPServer(std::uint16_t port = kHTTPPort);
