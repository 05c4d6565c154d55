#pragma once
// The process-wide HTTP client (libcurl), shared by the registration lookup and the
// alarm upload so that requests reuse one keep-alive connection.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string contentType;     // sent when the body is (POST)
  std::string body;
  std::size_t maxBodyBytes = 0;  // 0: no bound on the reply body
};

struct HttpReply {
  long code = 0;
  std::string status;  // "200 OK": code and reason as sent, or the standard reason
  std::vector<std::pair<std::string, std::string>> headers;  // last reply's, in order received
  std::string body;
};

struct HttpFailure {
  Error error;
  // True when the reply's head had arrived and reading the body failed.
  bool duringBody = false;
};

// Sends the request, follows up to 10 redirects (301/302/303 turn into GET without
// the body, 307/308 repeat the request), and reads the whole last reply.
std::expected<HttpReply, HttpFailure> httpRequest(const HttpRequest& request);

// Header names grouped case-insensitively in canonical form ("Content-Type"), values
// in the order received, rendered as the console's map form.
std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
